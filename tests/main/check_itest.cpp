// tessel-check as a real process in a scratch directory: settings failures
// reported as tessel reports them, each bad site refused with its line, and
// a good site accepted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

// Runs tessel-check on sites built in temporary directories and compares exit status, standard
// output and standard error with fixed texts. A test writes tessel.toml and the site files it
// needs, then calls run_check, which starts the checker through a shell inside ServerProcess. The
// exit status tells the outcomes apart: 101 for settings that fail to load, 1 for a refused site,
// 2 for arguments, 0 for a good site. Some tests also start the server in the same directory, to
// hold the checker's verdict against what the server does. The checker is expected beside the
// server binary.
std::string check_binary() { return std::filesystem::path(TESSEL_BINARY).parent_path() / "tessel-check"; }

// Binary mode keeps the module's bytes as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Read once, before the tests run. If the committed module is absent this is empty, and the
// failure shows only later, in the cases that need its key table.
const std::string good_module = read_file(std::string(TESSEL_SOURCE_DIR) + "/site/pkg/tessel.wasm");

// The bundle as web/build writes it; the module is the committed one, which
// holds the table of the pages this tessel renders.
void write_bundle(const TempDir& dir, const std::string& directory, const std::string& stem = "tessel") {
  // The three files share one stem, which has to equal output-name for the site to be accepted
  // while hash-files is off.
  dir.write(directory + "/" + stem + ".js", "export default function init() {}\n");
  dir.write(directory + "/" + stem + ".wasm", good_module);
  dir.write(directory + "/" + stem + ".css", "body { margin: 0; }\n");
}

// Ends inside the [site] table with a newline, so a case can append further keys of that table
// directly.
const std::string settings_head = "[site]\noutput-name = \"tessel\"\nsite-root = \"site\"\n";

// Runs the check in `dir` (as user nobody when `unprivileged` and the test
// runs as root). The shell runs the check; the server's path, which
// ServerProcess adds last, is left unused.
ProcessOutput run_check(const TempDir& dir, bool unprivileged = false, std::vector<std::string> args = {}) {
  // In the launcher below, "sh" becomes $0 and the checker $1. The exec replaces the shell, so the
  // exit status seen is the checker's own.
  std::string command = "exec \"$1\"";
  // Root passes permission checks whatever a directory's mode, so the case of an unreadable site
  // needs another user. A test not run as root keeps its own user, which the mode already stops.
  if (unprivileged && ::geteuid() == 0) command = "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\"";
  // The first argument is $2. With {"/etc/tessel"} the command becomes exec "$1" "$2", and the
  // server's path lands in $3, which nothing reads. The quotes keep an argument with spaces whole.
  for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
  std::vector<std::string> launcher = {"/bin/sh", "-c", command, "sh", check_binary()};
  launcher.insert(launcher.end(), args.begin(), args.end());
  ServerProcess p(dir.path(), {}, launcher);
  // A checker that hangs is reported here without ending the test; the caller then compares a
  // default ProcessOutput.
  auto out = p.wait_exit(20s);
  EXPECT_TRUE(out.has_value()) << "still running";
  return out.value_or(ProcessOutput{});
}

// The checker names paths with links resolved, so expected texts need the resolved directory too.
// A path that cannot be resolved comes back unchanged.
std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : path;
}

// Runs checker and server in the same directory for each broken settings file and requires the
// same standard error from both, so the wording is not repeated here.
TEST(Check, SettingsFailuresAreReportedAsTesselReportsThem) {
  const char* files[] = {
      nullptr,                                          // no settings file
      "output-name = \"x\"\n",                          // no table header
      "[site]\noutput-name = \n",                       // TOML error
      "[site]\nsite-root = \"site\"\n",                 // no output name
      "[site]\noutput-name = \"x\"\nhash-files = 1\n",  // a value that does not convert
  };
  for (const char* file : files) {
    TempDir dir;
    if (file) dir.write("tessel.toml", file);
    ProcessOutput checked = run_check(dir);
    ProcessOutput served = [&] {
      ServerProcess p(dir.path());
      return p.wait_exit(10s).value_or(ProcessOutput{});
    }();
    // The check that the text is not empty matters: without it two silent failures would compare
    // equal.
    EXPECT_EQ(checked.exit_status, 101) << (file ? file : "no file");
    EXPECT_EQ(served.exit_status, 101);
    EXPECT_FALSE(checked.err.empty());
    EXPECT_EQ(checked.err, served.err);
    EXPECT_EQ(checked.out, "");
  }
}

// Each case makes one bad site and lists the complaints it must cause. An expected line may stop
// early, but it has to match from just after the "tessel-check: " prefix.
TEST(Check, EachBadSiteIsRefusedWithALineNamingThePath) {
  struct Case {
    const char* why;
    std::string settings;                      // the whole settings file
    std::function<void(const TempDir&)> site;  // makes the site
    std::vector<std::string> lines;            // expected on standard error, <dir> for the directory
    bool unprivileged = false;
  };
  const auto bundle = [](const TempDir& d) { write_bundle(d, "site/pkg"); };
  // The common end of the complaints about an absent bundle file; a case puts the file's path in
  // front.
  const std::string no_bundle_file = ": No such file or directory: put the bundle built with this tessel into "
                                     "<dir>/site/pkg/ (output-name is \"tessel\").";
  const Case cases[] = {
      {"a misspelt key, the site root then being the working directory",
       "[site]\noutput-name = \"tessel\"\nsite_root = \"site\"\n",
       [](const TempDir& d) { write_bundle(d, "pkg"); },
       {"<dir>/tessel.toml: `site_root` is no setting of tessel, which ignores it: did you mean `site-root`? Rename "
        "or remove it.",
        "site root <dir>: holds the settings file <dir>/tessel.toml, which tessel would serve to anyone as "
        "/assets/tessel.toml: keep the site in a directory of its own and set site-root to it."}},
      {"another unknown key",
       settings_head + "hash_file = \"h.txt\"\n",
       bundle,
       {"<dir>/tessel.toml: `hash_file` is no setting of tessel, which ignores it: did you mean `hash-file`? Rename "
        "or remove it."}},
      {"a site root that does not exist",
       settings_head,
       [](const TempDir&) {},
       {"site root <dir>/site: No such file or directory: set site-root in <dir>/tessel.toml to the site's "
        "directory."}},
      {"a site root that is a file",
       settings_head,
       [](const TempDir& d) { d.write("site", "not a directory"); },
       {"site root <dir>/site: not a directory: set site-root in <dir>/tessel.toml to the site's directory."}},
      {"an empty site root",
       "[site]\noutput-name = \"tessel\"\nsite-root = \"\"\n",
       [](const TempDir&) {},
       {"<dir>/tessel.toml: site-root is empty: set it to the site's directory."}},
      {"a site root the user cannot read",
       settings_head,
       [](const TempDir& d) {
         // The bundle is written before the site is closed, as a user other than root could not
         // write into it afterwards. The parent gets 0755 so that the other user can still reach
         // it, leaving site as the only obstacle. The expected line stops before the user, who
         // depends on who runs the test.
         write_bundle(d, "site/pkg");
         ::chmod(d.path().c_str(), 0755);
         ::chmod((d.path() + "/site").c_str(), 0);
       },
       {"site root <dir>/site: cannot be read by user "},
       true},
      {"a site root that links to the settings file's directory",
       settings_head,
       [](const TempDir& d) {
         // The bundle goes to pkg because site links to the directory itself, so site/pkg leads
         // there. With the bundle found, the exposed settings file is the only complaint.
         write_bundle(d, "pkg");
         // A failed assertion leaves only this lambda; the loop below still runs the checker for
         // the case.
         ASSERT_EQ(::symlink(".", (d.path() + "/site").c_str()), 0);
       },
       {"site root <dir>/site: holds the settings file <dir>/tessel.toml, which tessel would serve to anyone as "
        "/assets/tessel.toml: keep the site in a directory of its own and set site-root to it."}},
      {"no bundle at all",
       settings_head,
       [](const TempDir& d) { d.write("site/website.css", ""); },
       {"bundle file <dir>/site/pkg/tessel.js" + no_bundle_file,
        "bundle file <dir>/site/pkg/tessel.wasm" + no_bundle_file,
        "bundle file <dir>/site/pkg/tessel.css" + no_bundle_file}},
      {"another output name than the bundle's",
       "[site]\noutput-name = \"blog\"\nsite-root = \"site\"\n",
       bundle,
       {"bundle file <dir>/site/pkg/blog.js: No such file or directory: put the bundle built with this tessel into "
        "<dir>/site/pkg/ (output-name is \"blog\").",
        "bundle file <dir>/site/pkg/blog.wasm: No such", "bundle file <dir>/site/pkg/blog.css: No such"}},
      {"a directory in place of the stylesheet",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // The file has to go first, since the next write needs a directory of the same name.
         std::filesystem::remove(d.path() + "/site/pkg/tessel.css");
         d.write("site/pkg/tessel.css/inside", "");
       },
       {"bundle file <dir>/site/pkg/tessel.css: not a regular file: put the bundle built with this tessel into "}},
      {"a module without the key table",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // The explicit length is needed because the text starts with a zero byte, at which a
         // plain string conversion would stop. These eight bytes are a bare WebAssembly header
         // with no sections, so there is no table to find.
         d.write("site/pkg/tessel.wasm", std::string("\0asm\1\0\0\0", 8));
       },
       {"bundle file <dir>/site/pkg/tessel.wasm: was built for other pages than this tessel renders (its key table "
        "differs, so pages would fail to hydrate): put the bundle built with this tessel into <dir>/site/pkg/ "
        "(output-name is \"tessel\")."}},
      {"a module whose table has one key more",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // Works on a copy, as the other cases share good_module.
         std::string module = good_module;
         std::size_t table = module.find("tslkeys1");
         ASSERT_NE(table, std::string::npos);
         // The marker is 8 bytes long, so offset 12 is the fifth byte after it. Raising one byte
         // keeps the module's size and leaves the table in place but different.
         module[table + 12] = static_cast<char>(module[table + 12] + 1);  // the key limit
         d.write("site/pkg/tessel.wasm", module);
       },
       {"bundle file <dir>/site/pkg/tessel.wasm: was built for other pages than this tessel renders"}},
      {"hash files on, no hash file",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       bundle,
       {"hash file <dir>/hash.txt: No such file or directory, and hash-files is on: write it with tessel-hash-bundle, "
        "or set hash-files = false."}},
      {"hash files on, a directory in place of the hash file",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // Writing a file below hash.txt makes hash.txt a directory.
         d.write("hash.txt/inside", "");
       },
       {"hash file <dir>/hash.txt: not a regular file: make it a regular file readable by the user tessel runs as, "
        "or set hash-files = false."}},
      {"hash files on, hashed names missing",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // Only js gets a hash, and only the js file is expected to be missing: the plain wasm and
         // css names from write_bundle still satisfy the checker.
         d.write("hash.txt", "js: 0123abcd\n");
       },
       {"bundle file <dir>/site/pkg/tessel.0123abcd.js" + no_bundle_file}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string at = real(dir.path());
    auto placed = [&](std::string text) {
      // Replaces every occurrence, since a line may name the directory twice, as the absent bundle
      // files do.
      for (std::size_t p; (p = text.find("<dir>")) != std::string::npos;) text.replace(p, 5, at);
      return text;
    };
    dir.write("tessel.toml", placed(c.settings));
    c.site(dir);
    ProcessOutput out = run_check(dir, c.unprivileged);
    EXPECT_EQ(out.exit_status, 1) << c.why << "\n" << out.err;
    EXPECT_EQ(out.out, "") << c.why;
    // One complaint is one line. The equal count rules out extra complaints, and the search below
    // finds each expected one; their order is not checked.
    std::size_t lines = 0;
    for (char ch : out.err) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines.size()) << c.why << "\n" << out.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(out.err.find("tessel-check: " + placed(line)), std::string::npos)
          << c.why << ": expected\n  " << placed(line) << "\ngot\n"
          << out.err;
    ::chmod((dir.path() + "/site").c_str(), 0755);
  }
}

// Accepts each site with the checker, then starts the server on the same files to show that the
// acceptance holds.
TEST(Check, AGoodSiteIsAcceptedAndServed) {
  struct Case {
    const char* why;
    std::string extra_settings;
    std::function<void(const TempDir&)> site;
  };
  const Case cases[] = {
      {"plain bundle names", "", [](const TempDir& d) { write_bundle(d, "site/pkg"); }},
      {"hashed bundle names", "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         // Only the hashed names exist here, so acceptance shows that the names were taken from
         // the hash file.
         d.write("hash.txt", "js: 0123abcd\nwasm: 4567cdef\ncss: 89ab0123\n");
         d.write("site/pkg/tessel.0123abcd.js", "export default function init() {}\n");
         d.write("site/pkg/tessel.4567cdef.wasm", good_module);
         d.write("site/pkg/tessel.89ab0123.css", "body { margin: 0; }\n");
       }},
      {"a table below the settings table", "[site.notes]\nwritten = \"by hand\"\n",
       [](const TempDir& d) { write_bundle(d, "site/pkg"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string extra = c.extra_settings;
    // One replacement is enough, as no case here names the directory more than once.
    if (auto p = extra.find("<dir>"); p != std::string::npos) extra.replace(p, 5, real(dir.path()));
    const unsigned short port = free_port();
    write_settings(dir, port, extra);
    c.site(dir);
    ProcessOutput out = run_check(dir);
    EXPECT_EQ(out.exit_status, 0) << c.why << "\n" << out.err;
    // Silence on standard error also shows that the nested [site.notes] table is not reported as
    // an unknown key.
    EXPECT_EQ(out.err, "") << c.why;
    EXPECT_EQ(out.out, "tessel-check: " + real(dir.path()) +
                           "/tessel.toml: tessel would serve its site (site-root \"site\") with the bundle \"tessel\", "
                           "which matches this tessel\n")
        << c.why;

    ServerProcess server(dir.path());
    ASSERT_TRUE(server.wait_listening(port)) << c.why;
    Client::Response page = fetch(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200) << c.why;
    server.signal(SIGTERM);
    EXPECT_TRUE(server.wait_exit(10s)) << c.why;
  }
}

TEST(Check, ArgumentsAreRefused) {
  TempDir dir;
  // The directory has no tessel.toml, which alone would give 101. Status 2 therefore shows that
  // arguments are refused before the settings are read.
  ProcessOutput out = run_check(dir, false, {"/etc/tessel"});
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_EQ(out.err, "tessel-check takes no arguments: run it in the directory of tessel.toml, with the environment "
                     "tessel gets\n");
}

}  // namespace
}  // namespace tessel::testing
