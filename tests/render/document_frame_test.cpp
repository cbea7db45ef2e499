// The document frame: head metadata, head text variants, the
// reload script and the hash file.
#include "render/document_frame.hpp"
#include "render/head_tail_cache.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "render/hot_reload_patch.hpp"
#include "render/hydration_key.hpp"
#include "render/page_expectations.hpp"
#include "render/render_arena.hpp"
#include "render/request_context.hpp"
#include "render/scoped_env.hpp"

namespace tessel::render {
namespace {

using testing::expected_head_text;
using testing::HeadTextValues;
using testing::join_lines;

// What a writer function writes.
template <class Write>
std::string written(Write&& write) {
  // The text is returned by value, so it stays usable after the Registrations object that the
  // writer read from is gone.
  std::string out;
  write_to_string(out, write);
  return out;
}

// Registers what App registers, in a context of its own.
class Registrations {
 public:
  // The scope is entered in the initializer list, so the context is current before the body runs.
  // The reset starts the hydration keys at 0-0-0-0 again; without it the `data-hk` values would
  // depend on the tests and cases that ran before.
  Registrations() : scope_(context_) {
    reset_hydration_keys();
    reset_render_arena();
    context_.head_metadata = &metadata_;
  }
  HeadMetadata& metadata() { return metadata_; }
  // Every link registration takes two keys and writes the second. The two keys taken here first
  // are 0 and 1, so the bundle stylesheet takes 2 and 3 and shows 0-0-0-3, and the other takes 4
  // and 5 and shows 0-0-0-5. Changing the number or order of these calls changes the expected
  // tags.
  void register_app_tags() {
    take_next_hydration_key();
    take_next_hydration_key();
    register_stylesheet("/pkg/tessel.css", "bundle");
    register_stylesheet("/assets/website.css");
    set_title("Welcome to My Website");
  }

 private:
  // The order of these members matters. They are destroyed from the last to the first, so the
  // scope ends while the context still exists, and the metadata outlives the context that points
  // to it.
  HeadMetadata metadata_;
  RequestContext context_;
  RequestContextScope scope_;
};

// The reload script's 27 lines for the given protocol literal and port, as
// the development reload channel's clients are written against: every line
// but the third, which is the hot-reload patch script, is fixed byte for byte.
std::vector<std::pair<int, std::string>> reload_script_lines(std::string_view protocol, std::string_view port) {
  return {
      {0, ""},
      {16, R"(<script crossorigin="">(function () {)"},
      {20, std::string(hot_reload_patch_script)},
      {20, "let host = window.location.hostname;"},
      {20, "let ws = new WebSocket(" + std::string(protocol) + " + host + ':" + std::string(port) + "/live_reload');"},
      {20, "ws.onmessage = (ev) => {"},
      {24, "let msg = JSON.parse(ev.data);"},
      {24, "if (msg.all) window.location.reload();"},
      {24, "if (msg.css) {"},
      {28, "let found = false;"},
      {28, R"(document.querySelectorAll("link").forEach((link) => {)"},
      {32, "if (link.getAttribute('href').includes(msg.css)) {"},
      {36, "let newHref = '/' + msg.css + '?version=' + new Date().getMilliseconds();"},
      {36, "link.setAttribute('href', newHref);"},
      {36, "found = true;"},
      {32, "}"},
      {28, "});"},
      {28, R"(if (!found) console.warn(`CSS hot-reload: Could not find a <link href=/\"${msg.css}\"> element`);)"},
      {24, "};"},
      {24, "if(msg.view) {"},
      {28, "patch(msg.view);"},
      {24, "}"},
      {20, "};"},
      {20, "ws.onclose = () => console.warn('Live-reload stopped. Manual reload necessary.');"},
      {16, "})()"},
      {16, "</script>"},
      {16, ""},
  };
}

std::string expected_reload_script(std::string_view protocol, std::string_view port) {
  return join_lines(reload_script_lines(protocol, port));
}

TEST(DocumentFrame, HeadTextVariants) {
  SiteSettings defaults = testing::site_settings();
  SiteSettings external_wss = defaults;
  external_wss.reload_external_port = 8080;
  external_wss.reload_ws_protocol = ReloadWsProtocol::WSS;
  SiteSettings other_pkg_dir = defaults;
  other_pkg_dir.site_pkg_dir = "bundle/out";

  // The default values describe what the default settings give; each variant copies them and
  // changes only what its case should affect, so an unwanted change elsewhere in the head also
  // fails the comparison.
  HeadTextValues standard;
  HeadTextValues cdn = standard;
  cdn.js = "/static/tessel.js";  // the bundle stylesheet's href in the head tags is unchanged
  cdn.wasm = "/static/tessel.wasm";
  // An empty CDN path still counts as given: the prefix is empty and the result is `/tessel.js`,
  // not the `/pkg/tessel.js` of an absent one.
  HeadTextValues empty_cdn = standard;
  empty_cdn.js = "/tessel.js";
  empty_cdn.wasm = "/tessel.wasm";
  HeadTextValues hashed = standard;
  hashed.js = "/pkg/tessel.1a2b.js";
  hashed.wasm = "/pkg/tessel.3c4d.wasm";
  // Only the bundle stylesheet gets the css hash, turning `/pkg/tessel.css` into
  // `/pkg/tessel.5e6f.css`. The site's own stylesheet keeps its href, and ids and keys stay as
  // they are without hashes.
  hashed.head_tags = R"(<title>Welcome to My Website</title>)"
                     R"(<link id="bundle" href="/pkg/tessel.5e6f.css" rel="stylesheet" data-hk="0-0-0-3"/>)"
                     R"(<link id="tessel-link-2" href="/assets/website.css" rel="stylesheet" data-hk="0-0-0-5"/>)";
  HeadTextValues reload_default = standard;
  reload_default.reload = expected_reload_script("'ws://'", "3001");
  HeadTextValues reload_external = standard;
  reload_external.reload = expected_reload_script("'wss://'", "8080");
  HeadTextValues moved_pkg = standard;
  moved_pkg.js = "/bundle/out/tessel.js";
  moved_pkg.wasm = "/bundle/out/tessel.wasm";

  // The blanks around the colons differ on purpose: all three spellings must give a hash without
  // whitespace.
  constexpr std::string_view hash_text = "js: 1a2b\nwasm:3c4d\ncss :5e6f";
  struct Case {
    const char* what;
    // The settings and expected values are held by reference, so the locals above must outlive the
    // table.
    const SiteSettings& settings;
    FrameInputs inputs;
    const HeadTextValues& expected;
  } cases[] = {
      {"defaults", defaults, {}, standard},
      {"CDN_PKG_PATH=/static", defaults, {.cdn_pkg_path = "/static"}, cdn},
      {"CDN_PKG_PATH empty", defaults, {.cdn_pkg_path = ""}, empty_cdn},
      {"hash file", defaults, {.hashes = parse_hash_file(hash_text)}, hashed},
      {"watch, defaults", defaults, {.watch = true}, reload_default},
      {"watch, external port and WSS", external_wss, {.watch = true}, reload_external},
      {"site-pkg-dir", other_pkg_dir, {}, moved_pkg},
  };
  for (const Case& c : cases) {
    // A new object for each case restarts the keys and empties the metadata; with a shared one the
    // second case would show later keys than 0-0-0-3 and 0-0-0-5.
    Registrations registrations;
    registrations.register_app_tags();
    std::string head =
        written([&](MarkupWriter& out) { append_head_text(out, c.settings, registrations.metadata(), c.inputs); });
    EXPECT_EQ(head, expected_head_text(c.expected)) << c.what;
  }
}

// One cache fed inputs that each differ from the previous ones in one value
// gives what writing the text afresh gives, every time.
TEST(DocumentFrame, HeadTailCacheFollowsEveryInput) {
  SiteSettings defaults = testing::site_settings();  // site-pkg-dir "pkg"
  SiteSettings renamed = defaults;
  renamed.output_name = "other";
  SiteSettings moved = defaults;
  moved.site_pkg_dir = "bundle";
  SiteSettings wss = defaults;
  wss.reload_ws_protocol = ReloadWsProtocol::WSS;
  // Copied from `wss` and not from the defaults, so that the step from "WSS" to "external port"
  // changes the port alone.
  SiteSettings external = wss;
  external.reload_external_port = 8080;

  constexpr std::string_view hashes = "js: 1a2b\nwasm: 3c4d";
  // Only the wasm hash differs from the text above, so a cache that compared just the js hash
  // would return the old text.
  constexpr std::string_view other_hashes = "js: 1a2b\nwasm: 9f9f";
  // The order of the steps is part of the test, because a stale text shows only when the step
  // before it gave a different one. "again" repeats its inputs to read the text back unchanged. A
  // CDN path of "pkg" equals the site-pkg-dir as a string but gives `pkg/tessel.js` instead of
  // `/pkg/tessel.js`, so the cache must also know which of the two a value came from.
  struct Step {
    const char* what;
    const SiteSettings& settings;
    FrameInputs inputs;
  } steps[] = {
      {"defaults", defaults, {}},
      {"again", defaults, {}},
      {"CDN path equal to site-pkg-dir", defaults, {.cdn_pkg_path = "pkg"}},
      {"CDN path", defaults, {.cdn_pkg_path = "/static"}},
      {"CDN path empty", defaults, {.cdn_pkg_path = ""}},
      {"no CDN path", defaults, {}},
      {"site-pkg-dir", moved, {}},
      {"output name", renamed, {}},
      {"hashes", defaults, {.hashes = parse_hash_file(hashes)}},
      {"wasm hash", defaults, {.hashes = parse_hash_file(other_hashes)}},
      {"no hashes", defaults, {}},
      {"watch", defaults, {.watch = true}},
      {"WSS", wss, {.watch = true}},
      {"external port", external, {.watch = true}},
      {"no watch", external, {}},
  };
  // One cache serves all steps; a new one for each step would have nothing stale to return.
  HeadTailCache cache;
  for (const Step& step : steps) {
    std::string fresh =
        written([&](MarkupWriter& out) { append_head_text_after_tags(out, step.settings, step.inputs); });
    EXPECT_EQ(cache.text(step.settings, step.inputs), fresh) << step.what;
  }
}

// Gives one line more than there are newlines: "a\n" becomes "a" and "", and an empty text becomes
// one empty line. The end of the script after its last newline is therefore compared too.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0;;) {
    std::size_t end = text.find('\n', from);
    // On the last line `end` is npos; the count is then far too large, and substr cuts it to what
    // is left.
    lines.emplace_back(text.substr(from, end - from));
    if (end == std::string_view::npos) return lines;
    from = end + 1;
  }
}

// Line by line against the fixed lines, for each protocol and port the
// settings can choose: lines 1-2 open the script, lines 4-27 close it, and
// what lies between is line 3, the patch script, and nothing else.
TEST(DocumentFrame, ReloadScriptShape) {
  SiteSettings defaults = testing::site_settings();
  SiteSettings wss = defaults;
  wss.reload_ws_protocol = ReloadWsProtocol::WSS;
  SiteSettings other_port = defaults;
  other_port.reload_port = 4000;
  SiteSettings external = defaults;
  external.reload_external_port = 8080;
  // Both ports are set, to 4000 and 443, and 443 is expected: the external port wins under WSS as
  // well.
  SiteSettings external_wss = wss;
  external_wss.reload_port = 4000;
  external_wss.reload_external_port = 443;
  struct Case {
    const char* what;
    const SiteSettings& settings;
    std::string_view protocol, port;
  } cases[] = {
      {"defaults", defaults, "'ws://'", "3001"},
      {"WSS", wss, "'wss://'", "3001"},
      {"reload-port", other_port, "'ws://'", "4000"},
      {"reload-external-port over reload-port", external, "'ws://'", "8080"},
      {"WSS, both ports", external_wss, "'wss://'", "443"},
  };
  // The patch script itself has several lines or one, so its length is counted here and not
  // written down as a number.
  const std::size_t patch_lines = split_lines(hot_reload_patch_script).size();
  for (const Case& c : cases) {
    std::vector<std::string> got =
        split_lines(written([&](MarkupWriter& out) { append_reload_script(out, c.settings); }));
    std::vector<std::string> fixed;
    for (const auto& [indent, text] : reload_script_lines(c.protocol, c.port))
      fixed.push_back(std::string(static_cast<std::size_t>(indent), ' ') + text);
    // Two lines before the patch script and 24 after it are indexed below, so a shorter result has
    // to stop the test here.
    ASSERT_GE(got.size(), 2 + 24u) << c.what;
    for (std::size_t line = 0; line < 2; ++line) EXPECT_EQ(got[line], fixed[line]) << c.what << ", line " << line + 1;
    for (std::size_t back = 1; back <= 24; ++back) {
      EXPECT_EQ(got[got.size() - back], fixed[fixed.size() - back]) << c.what << ", line " << 28 - back;
    }
    std::string line_3;
    // Joins again what lies between the first 2 and the last 24 lines, with a newline before each
    // piece but the first. The result has to equal the patch script with its 20 spaces of indent
    // in front.
    for (std::size_t at = 2; at + 24 < got.size(); ++at) line_3 += (at > 2 ? "\n" : "") + got[at];
    EXPECT_EQ(got.size(), 2 + patch_lines + 24) << c.what;
    EXPECT_EQ(line_3, fixed[2]) << c.what << ": line 3 is the patch script alone";
  }
}

TEST(DocumentFrame, EnvironmentVariables) {
  struct Case {
    const char* what;
    // No value means the variable is not set, which differs from an empty one: an empty
    // TESSEL_WATCH still turns the reload script on. Bytes that are not valid UTF-8 count as not
    // set.
    std::optional<std::string> cdn, watch;
    std::string js;
    bool reload;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, "/pkg/tessel.js", false},
      {"CDN set", "https://cdn.example/p", std::nullopt, "https://cdn.example/p/tessel.js", false},
      {"CDN empty", "", std::nullopt, "/tessel.js", false},
      {"CDN not UTF-8: absent", "/\xff", std::nullopt, "/pkg/tessel.js", false},
      {"watch empty", std::nullopt, "", "/pkg/tessel.js", true},
      {"watch set", std::nullopt, "1", "/pkg/tessel.js", true},
      {"watch not UTF-8: absent", std::nullopt, "\xc0\xaf", "/pkg/tessel.js", false},
  };
  // Names that share a prefix with the two are other variables.
  testing::ScopedEnv longer("CDN_PKG_PATHS", "/wrong");
  testing::ScopedEnv shorter("TESSEL_WATC", "1");
  for (const Case& c : cases) {
    // Both variables have to be in place before build_document_frame, which takes no FrameInputs
    // and so finds them in the environment. They are scoped to one round of the loop, so no case
    // sees the values of another.
    testing::ScopedEnv cdn("CDN_PKG_PATH", c.cdn);
    testing::ScopedEnv watch("TESSEL_WATCH", c.watch);
    Registrations registrations;
    std::string head;
    ASSERT_TRUE(build_document_frame(testing::site_settings(), registrations.metadata(), head).ok());
    EXPECT_NE(head.find("<link rel=\"modulepreload\" href=\"" + c.js + "\">"), std::string::npos) << c.what;
    // `live_reload` is part of the script's WebSocket address, so finding it stands for the whole
    // script being there.
    EXPECT_EQ(head.find("live_reload") != std::string::npos, c.reload) << c.what;
  }
}

// Five registrations take ten keys, 0 to 9, and each link shows the second of its pair. The later
// "x" is the third registration, so it shows key 5 although it stands first. Generated ids count
// registrations and not elements: the fourth is `tessel-link-4` even though only three links exist
// by then.
TEST(HeadMetadata, Registrations) {
  Registrations registrations;
  register_stylesheet("/a.css", "x");
  register_link({.id = "y", .href = "/y.css", .rel = "stylesheet"});
  register_stylesheet("/b.css", "x");  // same id: first position, later element
  register_link(
      {.attributes = std::vector<Attribute>{{"data-a", "1"}}, .disabled = true, .href = "/q\".css", .rel = "preload"});
  // `disabled = false` writes no attribute, just as an absent `rel` writes none.
  register_link({.disabled = false, .href = "/r.css"});
  std::string head =
      written([&](MarkupWriter& out) { append_head_tags_text(out, registrations.metadata(), "tessel", std::nullopt); });
  EXPECT_EQ(head,
            R"(<link id="x" href="/b.css" rel="stylesheet" data-hk="0-0-0-5"/>)"
            R"(<link id="y" href="/y.css" rel="stylesheet" data-hk="0-0-0-3"/>)"
            R"(<link data-a="1" id="tessel-link-4" disabled href="/q&quot;.css" rel="preload" data-hk="0-0-0-7"/>)"
            R"(<link id="tessel-link-5" href="/r.css" data-hk="0-0-0-9"/>)");
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-10");  // writing the head tags changed nothing
}

// register_stylesheet is register_link with rel "stylesheet", the href and the id.
TEST(HeadMetadata, StylesheetIsALinkRegistration) {
  // Registers twice, so that the numbering is compared as well: without an id the two calls give
  // two links with generated ids, and with the id "main" the second replaces the first. Each call
  // of the lambda has its own Registrations, so both sides start from the same key.
  auto head_of = [](auto register_it) {
    Registrations registrations;
    register_it();
    register_it();
    return written(
        [&](MarkupWriter& out) { append_head_tags_text(out, registrations.metadata(), "tessel", std::nullopt); });
  };
  EXPECT_EQ(head_of([] { register_stylesheet("/s.css"); }),
            head_of([] { register_link({.href = "/s.css", .rel = "stylesheet"}); }));
  EXPECT_EQ(head_of([] { register_stylesheet("/s.css", "main"); }),
            head_of([] { register_link({.id = "main", .href = "/s.css", .rel = "stylesheet"}); }));
}

// An empty formatter leaves the title as it is. The text goes into the element unescaped, so
// whoever sets a title from outside data has to take care of `<` and `&`.
TEST(HeadMetadata, Title) {
  struct Case {
    std::optional<std::string> title;
    TitleFormatter formatter;
    std::string expected;
  } cases[] = {
      {std::nullopt, {}, ""},                                   // no title element
      {"Tom & Jerry <3", {}, "<title>Tom & Jerry <3</title>"},  // not escaped
      {"Page", [](std::string t) { return t + " | Site"; }, "<title>Page | Site</title>"},
  };
  for (const Case& c : cases) {
    Registrations registrations;
    if (c.title) set_title(*c.title, c.formatter);
    std::string head = written(
        [&](MarkupWriter& out) { append_head_tags_text(out, registrations.metadata(), "tessel", std::nullopt); });
    EXPECT_EQ(head, c.expected);
  }
  Registrations registrations;
  // A title can also be given as a function; what it returns is written.
  set_title(TitleText([] { return std::string("produced"); }));
  std::string head =
      written([&](MarkupWriter& out) { append_head_tags_text(out, registrations.metadata(), "tessel", std::nullopt); });
  EXPECT_EQ(head, "<title>produced</title>");
}

// These writers get the metadata as an argument, so no request context is set up. The lambdas hold
// `metadata` by reference, so the second round of calls sees the values set in between.
TEST(HeadMetadata, AttributeTexts) {
  HeadMetadata metadata;
  auto html = [&] { return written([&](MarkupWriter& out) { append_html_attribute_text(out, metadata.html); }); };
  auto body = [&] { return written([&](MarkupWriter& out) { append_body_opening_tag(out, metadata); }); };
  EXPECT_EQ(html(), "");
  EXPECT_EQ(body(), "<body>");
  metadata.html.lang = "en";
  metadata.html.class_name = "a\"b";
  metadata.html.extra = {{"data-x", "1"}};
  metadata.body.id = "top";
  // The text begins with a space so that it can follow the tag name directly, and it is empty when
  // nothing is set. `class_name` is written as `class`, and the extra attributes come last.
  EXPECT_EQ(html(), R"( lang="en" class="a&quot;b" data-x="1")");
  EXPECT_EQ(body(), R"(<body id="top">)");
}

// Unlike Registrations, this context is given no metadata, so the first call has to create it. The
// second must keep the same object, or tags registered in between would be lost.
TEST(HeadMetadata, EnsureCreatesOnlyWhenAbsent) {
  RequestContext context;
  RequestContextScope scope(context);
  ensure_head_metadata();
  HeadMetadata* created = context.head_metadata;
  ASSERT_NE(created, nullptr);
  ensure_head_metadata();
  EXPECT_EQ(context.head_metadata, created);
}

TEST(HashFile, Parse) {
  // An absent hash and an empty one are different results: "js:" gives "" while a missing line
  // gives no value. The fields not named in a text are checked too, so a hash that lands in the
  // wrong one is noticed.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> js, wasm, css;
  } cases[] = {
      {"js: 1a2b\nwasm:3c4d\ncss :5e6f", "1a2b", "3c4d", "5e6f"},     // the three-line example
      {"js:1\r\nwasm:2\r\n", "1", "2", std::nullopt},                 // CR before LF removed
      {"js:a\njs:b\n", "b", std::nullopt, std::nullopt},              // the later line wins
      {"no colon\n\n   \njs:x", "x", std::nullopt, std::nullopt},     // ignored lines
      {"  js  :  x y  ", "x y", std::nullopt, std::nullopt},          // whitespace stripped around both
      {"js:", "", std::nullopt, std::nullopt},                        // empty hash: suffix "."
      {"\xe3\x80\x80js:1\xc2\xa0", "1", std::nullopt, std::nullopt},  // Unicode whitespace
      {"other:1\nJS:2", std::nullopt, std::nullopt, std::nullopt},    // other kinds, case-sensitive
      {"css:a:b", std::nullopt, std::nullopt, "a:b"},                 // split at the first ":"
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HashSuffixes suffixes = parse_hash_file(c.text);
    EXPECT_EQ(suffixes.js, c.js) << c.text;
    EXPECT_EQ(suffixes.wasm, c.wasm) << c.text;
    EXPECT_EQ(suffixes.css, c.css) << c.text;
  }
  // The suffix is a dot followed by the hash, so an empty hash leaves the dot alone.
  EXPECT_EQ(written([](MarkupWriter& out) { append_suffix(out, std::string_view("")); }), ".");
}

TEST(HashFile, Path) {
  EXPECT_EQ(hash_file_path("/srv/bin", "hash.txt"), "/srv/bin/hash.txt");
  EXPECT_EQ(hash_file_path("/srv/bin/", "hash.txt"), "/srv/bin/hash.txt");
  EXPECT_EQ(hash_file_path("/srv/bin", "/etc/hash.txt"), "/etc/hash.txt");  // absolute replaces
  EXPECT_EQ(hash_file_path("", "hash.txt"), "hash.txt");                    // unknown executable
  EXPECT_EQ(hash_file_path("/", "hash.txt"), "/hash.txt");
  // Checks only that the running test finds its own directory, since the path itself depends on
  // the build.
  EXPECT_FALSE(executable_directory().empty());
}

TEST(HashFile, Read) {
  // The process id keeps test runs at the same time apart. mkdir fails on a directory that already
  // exists, so the test does not start among files left from before.
  std::string dir = ::testing::TempDir() + "tessel-hash-read-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The unnamed stream is closed at the end of the statement, so the content is in the file before
  // anything reads it.
  std::ofstream(dir + "/good.txt") << "js:1\n";
  std::ofstream(dir + "/bad.txt") << "js:\xff\n";
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  // Whatever stands at the path, the read returns at once and takes in a bounded amount.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: a blocking open would never return
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/endless").c_str()), 0);
  // The hash line is padded with spaces to exactly max_hash_file_size. The padding is a line
  // without a colon and is ignored, so the hash is still "1". The other file has one byte more and
  // must be refused.
  std::string at_limit = "js:1\n";
  at_limit.resize(max_hash_file_size, ' ');
  std::ofstream(dir + "/at-limit.txt") << at_limit;
  std::ofstream(dir + "/over-limit.txt") << at_limit << ' ';

  struct Case {
    const char* name;
    bool hash_files;
    bool ok;
    std::optional<std::string_view> js;
    std::string error_start;
  } cases[] = {
      {"good.txt", true, true, "1", ""},
      {"good.txt", false, true, std::nullopt, ""},    // hash-files false: not read
      {"missing.txt", true, true, std::nullopt, ""},  // nothing there: no suffixes
      {"bad.txt", true, false, std::nullopt, "failed to read hash file: stream did not contain valid UTF-8"},
      {"folder", true, false, std::nullopt, "failed to read hash file: it is a directory"},
      {"fifo", true, false, std::nullopt, "failed to read hash file: it is a FIFO, not a regular file"},
      {"endless", true, false, std::nullopt, "failed to read hash file: it is a character device"},
      {"at-limit.txt", true, true, "1", ""},
      {"over-limit.txt", true, false, std::nullopt, "failed to read hash file: it is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SiteSettings settings = testing::site_settings();
    settings.hash_files = c.hash_files;
    // The names are relative, so they are looked up in `dir`, which takes the place of the
    // executable's directory.
    settings.hash_file = c.name;
    std::string text;
    HashSuffixes suffixes;
    Status<std::string> read = read_hash_suffixes(settings, dir, text, suffixes);
    // The error is asked for only when the read failed.
    const std::string error = read ? std::string() : read.error();
    EXPECT_EQ(read.ok(), c.ok) << c.name;
    EXPECT_EQ(suffixes.js, c.js) << c.name;
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    // An empty `error_start` matches any message, so this check is what ties success to no message
    // and failure to some message.
    EXPECT_EQ(error.empty(), c.ok) << c.name;
  }
  // rmdir removes only empty directories, so the files go first and `dir` last. Removing
  // "/endless" deletes the link, not the device it points to.
  std::remove((dir + "/good.txt").c_str());
  std::remove((dir + "/bad.txt").c_str());
  for (const char* name : {"/fifo", "/endless", "/at-limit.txt", "/over-limit.txt"}) std::remove((dir + name).c_str());
  ::rmdir((dir + "/folder").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tessel::render
