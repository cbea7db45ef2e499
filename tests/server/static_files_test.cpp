// The mounts and the favicon in-process, over a small site in a temp
// directory: request in, status, header lines and body out.
#include "server/static_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "http/http_date.hpp"
#include "http/limits.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// write() stamps this time on each file it creates, so Last-Modified is known in advance and the
// conditional requests can name the same second or the one before it.
constexpr std::time_t fixture_mtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Not zero, so that the last part of the ETag is tested. HTTP dates have whole seconds:
// If-Modified-Since 22:13:20 must still give 304 although the file is a fraction of a second
// newer.
constexpr long fixture_nsec = 123456789;
// The complete header block of a plain-text error, not just one line of it; RequestTable and
// Favicon compare it with == to show that nothing else is sent.
constexpr std::string_view plain = "Content-Type: text/plain; charset=utf-8\r\n";

// Owns the strings a Request points into.
struct TestRequest {
  // GET is the default, so a case spells out a method only when it tests another one.
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Storage behind the `fields` pointer of the Request that get() returns. It is rebuilt from
  // `headers` on each call.
  std::vector<HeaderField> fields;

  // The result points into this object, so the TestRequest must outlive it and stay unchanged, and
  // a second get() invalidates the fields of the first. Target and path are the same string, since
  // these requests have no query.
  Request get() {
    fields.clear();
    for (auto& [name, value] : headers) fields.push_back({name, value});
    Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.fields = fields.data();
    request.field_count = fields.size();
    return request;
  }
};

// The bytes the connection layer would stream.
std::string body_of(const StaticResponse& response) {
  // Without an open file the answer is text held in memory, possibly empty, and `offset` and
  // `length` play no part.
  if (!response.file) return response.body;
  std::string bytes(response.length, '\0');
  // pread takes its own offset and leaves the descriptor's position alone, so reading one answer
  // cannot disturb another that uses the same open file.
  const ssize_t n = ::pread(response.file.get(), bytes.data(), bytes.size(), static_cast<off_t>(response.offset));
  // Catches a failed read (-1) as well as a file shorter than the promised length, whose missing
  // tail would otherwise stay as zero bytes.
  EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Lower case, without prefix or leading zeros: 255 gives "ff" and 0 gives "0". The ETag is built
// from numbers in this form.
std::string hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// GoogleTest makes a new fixture object for each test, so each starts with its own directory and
// an empty file cache, and changes made by one test do not reach another.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tessel-static-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    base = pattern;
    root = base / "site";
    fs::create_directories(root / "pkg" / "a");
    fs::create_directories(root / "empty-dir");
    write("pkg/tessel.js", "console.log('tessel');\n");
    // The length 8 is given because the bytes contain NULs; converted from the bare literal, the
    // string would end at the first one and be empty.
    write("pkg/tessel.wasm", std::string("\0asm\x01\0\0\0", 8));
    write("pkg/tessel.css", "body{margin:0}\n");
    write("website.css", "main{display:block}\n");
    write("hundred.txt", hundred());
    write("data.bin", "\x01\x02\x03");
    write("caf\xc3\xa9.txt", "menu\n");
    // Lies in `base`, next to the site root. It is reachable only through link-out.txt, and a path
    // that climbs with ".." must not find it.
    write((base / "outside.txt").string(), "outside the root\n", true);
    fs::create_symlink(base / "outside.txt", root / "link-out.txt");
    fs::create_symlink(root / "pkg", root / "pkg-link");
    settings.site_root = root.string();
    // The mounts come after the directories, because make_static_mount resolves the directory when
    // called and a missing one leaves the mount without any.
    pkg = make_static_mount("/pkg", (root / "pkg").string());
    assets = make_static_mount("/assets/", root.string());
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner full access to the root again, so that the removal is not stopped by a mode
    // a test may have set. The error_code overloads report failure instead of throwing out of
    // TearDown.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(base, ignored);
  }

  static std::string hundred() {
    std::string s;
    // The alphabet repeated, so a wrong offset shows in the text. Bytes 0-9 are "abcdefghij";
    // bytes 96-99 have i % 26 from 18 to 21, which is "stuv", the answer expected for bytes=-4.
    for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }

  // Creates the file or truncates an existing one, which keeps its inode. Since the time is always
  // set to the same value, a rewrite of equal size leaves inode, size and modification time as
  // they were.
  void write(const std::string& relative, std::string_view bytes, bool absolute = false) {
    const fs::path path = absolute ? fs::path(relative) : root / relative;
    // The stream is a temporary, closed at the end of this statement. The bytes must be on the
    // file before utimensat runs, as a later flush would set the modification time to now.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const timespec times[2] = {{fixture_mtime, fixture_nsec}, {fixture_mtime, fixture_nsec}};
    // A failed ASSERT returns from write() only; the calling test is marked as failed but
    // continues.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The ETag and Last-Modified lines the file at `relative` must carry.
  std::string validators(const std::string& relative) {
    struct stat info;
    EXPECT_EQ(::stat((root / relative).c_str(), &info), 0);
    // Four hex numbers joined by colons: inode, size, seconds, nanoseconds. For the 23 bytes of
    // pkg/tessel.js the tag ends in ":17:6553f100:75bcd15". The inode differs from run to run,
    // which is why the file is looked up here; the date is fixed, so this holds only for files
    // still carrying the time write() gave them.
    return "ETag: \"" + hex(info.st_ino) + ":" + hex(static_cast<uint64_t>(info.st_size)) + ":" +
           hex(static_cast<uint64_t>(info.st_mtim.tv_sec)) + ":" + hex(static_cast<uint64_t>(info.st_mtim.tv_nsec)) +
           "\"\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
  }

  // Stands where the router would: picks the favicon or a mount from the path. The request is
  // taken by value, so its strings live until the answer is made.
  StaticResponse answer(TestRequest r) {
    const Request request = r.get();
    if (r.path == "/favicon.ico") return answer_favicon(request, settings, files);
    // rfind with position 0 tests for a prefix only, so "/assets/pkg/tessel.js" goes to the assets
    // mount although it contains "/pkg". Whatever is neither the favicon nor under that prefix
    // goes to assets too.
    return r.path.rfind("/pkg", 0) == 0 ? answer_mount(pkg, request, files) : answer_mount(assets, request, files);
  }

  // `base` is the temporary directory that TearDown deletes; `root`, inside it, is the site. The
  // level between them gives the tests a place outside the site.
  fs::path base, root;
  SiteSettings settings;
  StaticMount pkg, assets;
  // Shared by all answers of one test, so an earlier request can leave a file open for a later one
  // and the order of requests matters.
  OpenFileCache files{limits::cached_open_files, limits::open_file_idle_limit};
};

TEST_F(StaticFiles, MountsResolveTheirDirectories) {
  EXPECT_EQ(pkg.mount_path, "/pkg");
  EXPECT_EQ(assets.mount_path, "/assets");  // trailing "/" removed
  EXPECT_EQ(pkg.directory, (root / "pkg").string());
  // Links in the directory are resolved once, up front.
  EXPECT_EQ(make_static_mount("/pkg", (root / "pkg-link").string()).directory, (root / "pkg").string());
  // The mount is still returned, only with no directory in it;
  // MissingMountDirectoryAnswersEmpty404 shows what it then answers.
  EXPECT_FALSE(make_static_mount("/pkg", (root / "no-such-dir").string()).directory);
  EXPECT_FALSE(make_static_mount("/pkg", (root / "website.css").string()).directory);  // not a directory
}

TEST_F(StaticFiles, FullHeadersOfAFile) {
  const StaticResponse r = answer({.path = "/pkg/tessel.js"});
  EXPECT_EQ(r.status, 200);
  // The whole block is compared, so the order of the lines counts and an extra line fails.
  // Content-Length is not among them; the `content_length` flag checked below stands for it.
  EXPECT_EQ(r.headers(), "Content-Type: text/javascript\r\n"
                         "Content-Disposition: inline; filename=\"tessel.js\"\r\n" +
                             validators("pkg/tessel.js") + "Accept-Ranges: bytes\r\n");
  EXPECT_EQ(body_of(r), "console.log('tessel');\n");
  EXPECT_TRUE(r.content_length);
}

TEST_F(StaticFiles, RequestTable) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    TestRequest request;
    uint16_t status;
    std::string body;
    // An empty list means that the case checks no particular line, not that the answer has no
    // headers.
    std::vector<std::string> lines;  // header lines the answer must hold
  } cases[] = {
      {"wasm is inline",
       {.path = "/pkg/tessel.wasm"},
       200,
       std::string("\0asm\x01\0\0\0", 8),
       {"Content-Type: application/wasm\r\n", "Content-Disposition: inline; filename=\"tessel.wasm\"\r\n"}},
      {"css gets the charset",
       {.path = "/pkg/tessel.css"},
       200,
       "body{margin:0}\n",
       {"Content-Type: text/css; charset=utf-8\r\n"}},
      {"the site root through /assets",
       {.path = "/assets/website.css"},
       200,
       "main{display:block}\n",
       {"Content-Type: text/css; charset=utf-8\r\n"}},
      {"the package directory through /assets",
       {.path = "/assets/pkg/tessel.js"},
       200,
       "console.log('tessel');\n",
       {"Content-Type: text/javascript\r\n"}},
      {"a detour through a directory", {.path = "/pkg/a/../tessel.js"}, 200, "console.log('tessel');\n", {}},
      {"encoded name",
       {.path = "/assets/caf%C3%A9.txt"},
       200,
       "menu\n",
       {"Content-Disposition: inline; filename=\"caf\xc3\xa9.txt\"; filename*=UTF-8''caf%C3%A9.txt\r\n"}},
      {"unknown type is an attachment",
       {.path = "/assets/data.bin"},
       200,
       "\x01\x02\x03",
       {"Content-Type: application/octet-stream\r\n", "Content-Disposition: attachment; filename=\"data.bin\"\r\n"}},
      {"a link inside the root is followed out",
       {.path = "/assets/link-out.txt"},
       200,
       "outside the root\n",
       {"Content-Disposition: inline; filename=\"outside.txt\"\r\n"}},
      {"a file through a linked directory",
       {.path = "/assets/pkg-link/tessel.js"},
       200,
       "console.log('tessel');\n",
       {"Content-Type: text/javascript\r\n", "Content-Disposition: inline; filename=\"tessel.js\"\r\n"}},

      {"other method",
       {.method = "POST", .path = "/pkg/tessel.js"},
       405,
       "Request did not meet this resource's requirements.",
       {std::string(plain)}},
      {"the mount itself is a directory",
       {.path = "/pkg"},
       404,
       "unable to render directory without index file",
       {std::string(plain)}},
      {"the mount with a slash", {.path = "/pkg/"}, 404, "unable to render directory without index file", {}},
      {"a directory inside", {.path = "/assets/empty-dir"}, 404, "unable to render directory without index file", {}},
      {"a link to a directory",
       {.path = "/assets/pkg-link/"},
       404,
       "unable to render directory without index file",
       {}},
      {"missing file", {.path = "/pkg/missing.js"}, 404, "", {}},
      {"a file used as a directory", {.path = "/pkg/tessel.js/x"}, 404, "", {}},
      {"dot file",
       {.path = "/pkg/.secret"},
       400,
       "segment started with invalid character: ('.')",
       {std::string(plain)}},
      {"climbing out is held at the root", {.path = "/pkg/../../outside.txt"}, 404, "", {}},
      {"encoded slash", {.path = "/assets/pkg%2Ftessel.js"}, 400, "segment contained invalid character ('/')", {}},
      {"encoded NUL",
       {.path = "/pkg/tessel.js%00.png"},
       400,
       "segment contained invalid character ('\\0')",
       {}},  // the byte escaped, not raw
      {"not UTF-8", {.path = "/pkg/%FF.js"}, 400, "path is not a valid UTF-8 string after percent-decoding", {}},
      {"ends with a colon", {.path = "/pkg/tessel.js:"}, 400, "segment ended with invalid character: (':')", {}},

      {"first ten bytes",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes=0-9"}}},
       206,
       "abcdefghij",
       {"Content-Range: bytes 0-9/100\r\n"}},
      {"suffix range, identity coding when codings are offered",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes=-4"}, {"Accept-Encoding", "gzip"}}},
       206,
       "stuv",
       {"Content-Range: bytes 96-99/100\r\n", "Content-Encoding: identity\r\n"}},
      {"past the end",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes=500-600"}}},
       416,
       "",
       {"Content-Range: bytes */100\r\n"}},
      {"malformed range",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes=9-0"}}},
       416,
       "",
       {"Content-Range: bytes */100\r\n"}},
      {"no range named: the whole file",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes="}}},
       200,
       hundred(),
       {}},
      {"range not visible ASCII",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes=0-9\x01"}}},
       400,
       "",
       {}},
      {"If-Match another tag",
       {.path = "/assets/hundred.txt", .headers = Headers{{"If-Match", "\"nope\""}}},
       412,
       "",
       {"Accept-Ranges: bytes\r\n"}},
      {"If-Unmodified-Since before the change",
       {.path = "/assets/hundred.txt", .headers = Headers{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}},
       412,
       "",
       {}},
      {"If-Modified-Since the change",
       {.path = "/assets/hundred.txt", .headers = Headers{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}},
       304,
       "",
       {"Content-Type: text/plain; charset=utf-8\r\n"}},
      {"If-Modified-Since before the change",
       {.path = "/assets/hundred.txt", .headers = Headers{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}},
       200,
       hundred(),
       {}},
      {"304 keeps the range headers",
       {.path = "/assets/hundred.txt", .headers = Headers{{"Range", "bytes=0-9"}, {"If-None-Match", "*"}}},
       304,
       "",
       {"Content-Range: bytes 0-9/100\r\n"}},
  };
  // The rows run in order against the same file cache, so hundred.txt is asked for many times
  // under different conditions, and no answer may be coloured by the one before.
  for (auto& c : cases) {
    const StaticResponse r = answer(c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(body_of(r), c.body) << c.what;
    for (const auto& line : c.lines) EXPECT_NE(r.headers().find(line), std::string::npos) << c.what << ": " << line;
    // Plain-text errors carry only their type.
    if (!r.file && !r.body.empty()) {
      // A body without a file marks a plain-text error. Empty answers, such as the 404 for a
      // missing file, are not held to this: the 412 and 416 rows expect headers of their own.
      EXPECT_EQ(r.headers(), plain) << c.what;
    }
    // Of the statuses in the table, 304 alone goes without a length; an empty 404 or 416 still
    // reports one.
    EXPECT_EQ(r.content_length, r.status != 304) << c.what;
  }
}

TEST_F(StaticFiles, HeadMatchesGet) {
  // One path for each kind of answer: a file, a directory, a missing file and a refused name.
  for (const char* path : {"/pkg/tessel.js", "/pkg", "/pkg/missing.js", "/pkg/.x"}) {
    const StaticResponse get = answer({.path = path});
    const StaticResponse head = answer({.method = "HEAD", .path = path});
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.headers(), get.headers()) << path;
    EXPECT_EQ(head.body_length(), get.body_length()) << path;  // the Content-Length HEAD reports
  }
}

TEST_F(StaticFiles, RevalidationWithTheEntityTag) {
  const StaticResponse first = answer({.path = "/pkg/tessel.js"});
  const std::size_t at = first.headers().find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  // Skips the six characters of "ETag: " and stops before the line's CRLF. The quotes stay in the
  // tag, because the conditional headers must repeat them.
  const std::string tag = first.headers().substr(at + 6, first.headers().find("\r\n", at) - at - 6);

  const StaticResponse again = answer({.path = "/pkg/tessel.js", .headers = {{"If-None-Match", tag}}});
  EXPECT_EQ(again.status, 304);
  // The 304 repeats the header lines of the 200 exactly, ETag and Last-Modified included.
  EXPECT_EQ(again.headers(), first.headers());
  EXPECT_FALSE(again.file);
  EXPECT_EQ(answer({.path = "/pkg/tessel.js", .headers = {{"If-Match", tag}}}).status, 200);
  // If-Match compares strongly, so the weak form of the very same tag does not match, while the
  // plain tag one line above passes.
  EXPECT_EQ(answer({.path = "/pkg/tessel.js", .headers = {{"If-Match", "W/" + tag}}}).status, 412);

  // A changed file has a new tag: the old one no longer revalidates.
  write("pkg/tessel.js", "console.log('changed');\n");
  // The new text has 24 bytes instead of 23, so the size part of the tag goes from 17 to 18 in
  // hex. Inode and time are unchanged, so the size alone makes the difference here.
  EXPECT_EQ(answer({.path = "/pkg/tessel.js", .headers = {{"If-None-Match", tag}}}).status, 200);
}

// Files stay open in the worker's cache between answers; every change to
// what a path names shows in the very next answer.
TEST_F(StaticFiles, ChangedFilesAreServedAtOnce) {
  // Joins status and body with a space so that one comparison covers both; an empty 404 therefore
  // reads "404 " with the space at the end.
  auto served = [&](const std::string& path) {
    const StaticResponse r = answer({.path = path});
    return std::to_string(r.status) + " " + body_of(r);
  };
  write("style.css", "a { }\n");
  write("other.txt", "other\n");
  struct Change {
    const char* what;
    std::function<void()> apply;
    const char* path;
    const char* expected;
  };
  // The steps build on each other and must stay in this order: the removal needs the renamed file,
  // and the link needs the file that was created again. In the first step inode, size and stamped
  // time all stay the same, so only the bytes tell old from new.
  const std::vector<Change> changes = {
      {"rewritten in place, same size", [&] { write("style.css", "b { }\n"); }, "/assets/style.css", "200 b { }\n"},
      {"replaced by a rename",
       [&] {
         write("style.css.new", "c { color: red }\n");
         // The path now names another inode, while a descriptor opened earlier still refers to the
         // replaced file.
         fs::rename(root / "style.css.new", root / "style.css");
       },
       "/assets/style.css", "200 c { color: red }\n"},
      {"removed", [&] { fs::remove(root / "style.css"); }, "/assets/style.css", "404 "},
      {"created again", [&] { write("style.css", "d { }\n"); }, "/assets/style.css", "200 d { }\n"},
      {"a link to it retargeted",
       [&] {
         fs::create_symlink(root / "style.css", root / "link.css");
         // Asked for before the link is changed, so that the old target has already been answered
         // under this path when the new one is put in place.
         EXPECT_EQ(served("/assets/link.css"), "200 d { }\n");
         // create_symlink fails on a name that exists, so the old link has to go first.
         fs::remove(root / "link.css");
         fs::create_symlink(root / "other.txt", root / "link.css");
       },
       "/assets/link.css", "200 other\n"},
  };
  // Opens the file before the first change; without this the first step would meet a file the
  // cache had never seen.
  EXPECT_EQ(served("/assets/style.css"), "200 a { }\n");
  for (const Change& change : changes) {
    change.apply();
    EXPECT_EQ(served(change.path), change.expected) << change.what;
  }
  // The type follows the link's new target's name.
  EXPECT_NE(answer({.path = "/assets/link.css"}).headers().find("Content-Type: text/plain"), std::string::npos);
}

// Whether a body is known to be in the page cache: a kept file's whole body
// is looked at once between two sweeps of the open files and known without
// looking until the next; a file just opened, a range and a HEAD are left to
// the connection to look at.
TEST_F(StaticFiles, KeptFilesTellWhetherTheirBodyIsInThePageCache) {
  write("pkg/big.bin", std::string(1 << 20, 'b'));
  const std::string path = (root / "pkg/big.bin").string();
  // Each call is a real answer and can change what the cache knows, so the expectations below
  // depend on their order.
  auto known = [&](TestRequest request) { return answer(std::move(request)).in_page_cache; };
  auto evict = [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Pages not yet written to disk are not dropped by POSIX_FADV_DONTNEED, so they are flushed
    // first.
    ASSERT_EQ(::fdatasync(fd), 0);
    // Offset 0 with length 0 covers the file to its end. Cached pages belong to the file and not
    // to a descriptor, so this also affects the one kept by `files`.
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  };
  const TestRequest whole{.path = "/pkg/big.bin"};
  EXPECT_FALSE(known(whole)) << "just opened";
  EXPECT_TRUE(known(whole)) << "kept, and looked at";
  EXPECT_FALSE(known({.path = "/pkg/big.bin", .headers = {{"Range", "bytes=10-20"}}})) << "a range";
  EXPECT_FALSE(known({.method = "HEAD", .path = "/pkg/big.bin"})) << "no body";
  evict();
  EXPECT_TRUE(known(whole)) << "not looked at again before the sweep";
  // Called by hand with the current time, so the test need not wait for a sweep to come due.
  files.sweep(OpenFileCache::Clock::now());
  EXPECT_FALSE(known(whole)) << "looked at again after the sweep";
  // The last look said no, and no sweep runs before the next check expects yes. A negative result
  // is thus not held until the sweep as a positive one is.
  EXPECT_EQ(body_of(answer(whole)), std::string(1 << 20, 'b'));  // read back into the page cache
  EXPECT_TRUE(known(whole));
}

// A request path that led to a kept file is not walked again: answered
// again, and in between by other paths to the same file and by the same rest
// below the other mount, each gets what its own walk gives.
TEST_F(StaticFiles, PathsAnsweredAgainReachWhatTheirWalkGives) {
  // If paths were remembered by their rest alone, without the mount, "tessel.css" would give the
  // same body under /pkg and /assets; the different content makes such a mix-up visible.
  write("tessel.css", "assets{}\n");  // the same rest as /pkg/tessel.css, below the site root
  struct Case {
    const char* path;
    uint16_t status;
    std::string body;
  } cases[] = {
      {"/pkg/tessel.css", 200, "body{margin:0}\n"},
      {"/assets/tessel.css", 200, "assets{}\n"},
      {"/pkg//a/../tessel.css", 200, "body{margin:0}\n"},
      {"/assets/pkg/tessel.css", 200, "body{margin:0}\n"},
      {"/pkg/%74essel.css", 200, "body{margin:0}\n"},
      {"/pkg/.tessel.css", 400, "segment started with invalid character: ('.')"},
      {"/pkg", 404, "unable to render directory without index file"},
      {"/assets/empty-dir", 404, "unable to render directory without index file"},
  };
  // The first round meets each path for the first time and the later ones repeat it after all the
  // others have been asked. The 400 and 404 rows must come out the same each time too.
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      // Adds path and round to each failure below, since the same expectations run 24 times.
      SCOPED_TRACE(std::string(c.path) + ", round " + std::to_string(round));
      const StaticResponse r = answer({.path = c.path});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(body_of(r), c.body);
    }
}

TEST_F(StaticFiles, RangeAcrossChunksOfALargeFile) {
  // Larger than one 64 KiB read, so a range crossing that boundary is served by offset.
  std::string big(200000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so a read that starts at the
  // wrong chunk gives other bytes: position 0 holds 0, position 65536 holds 175.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write("big.bin", big);
  const StaticResponse whole = answer({.path = "/assets/big.bin"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body_length(), big.size());
  EXPECT_EQ(body_of(whole), big);
  // Both ends are included, so this is 16 bytes: six before the boundary at 65536 and ten from it
  // on.
  const StaticResponse part = answer({.path = "/assets/big.bin", .headers = {{"Range", "bytes=65530-65545"}}});
  EXPECT_EQ(part.status, 206);
  // The offset counts from the start of the file, not from the start of a chunk.
  EXPECT_EQ(part.offset, 65530u);
  EXPECT_EQ(body_of(part), big.substr(65530, 16));
  EXPECT_NE(part.headers().find("Content-Range: bytes 65530-65545/200000\r\n"), std::string::npos);
}

TEST_F(StaticFiles, FileDatedBefore1970HasNoValidators) {
  write("old.txt", "old\n");
  // One day before the epoch. It has to be set after write(), which stamps the usual time on the
  // file.
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), times, 0), 0);
  const StaticResponse r = answer({.path = "/assets/old.txt"});
  EXPECT_EQ(r.status, 200);
  // Compared in full to show that both the ETag and the Last-Modified line are absent.
  EXPECT_EQ(r.headers(), "Content-Type: text/plain; charset=utf-8\r\n"
                         "Content-Disposition: inline; filename=\"old.txt\"\r\n"
                         "Accept-Ranges: bytes\r\n");
  EXPECT_EQ(body_of(r), "old\n");
  // "*" matches any existing file, so the 304 does not depend on there being a tag.
  EXPECT_EQ(answer({.path = "/assets/old.txt", .headers = {{"If-None-Match", "*"}}}).status, 304);
}

TEST_F(StaticFiles, MissingMountDirectoryAnswersEmpty404) {
  const StaticMount gone = make_static_mount("/pkg", (root / "no-such-dir").string());
  // POST gets 404 here as well, not the 405 it gets on a working mount: the missing directory
  // decides before the method does.
  for (const char* method : {"GET", "POST"}) {
    // A named variable, because the Request from get() points into it and is used until
    // answer_mount returns.
    TestRequest t{.method = method, .path = "/pkg/tessel.js"};
    // Called directly, since the fixture's answer() knows only its own two mounts.
    const StaticResponse r = answer_mount(gone, t.get(), files);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.headers(), "") << method;
    EXPECT_EQ(body_of(r), "") << method;
  }
}

TEST_F(StaticFiles, Favicon) {
  // Missing.
  StaticResponse r = answer({.path = "/favicon.ico"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers(), plain);
  // Unlike a missing file under a mount, whose 404 is empty, a missing favicon gets the system's
  // error text as its body.
  EXPECT_EQ(r.body, "No such file or directory (os error 2)");

  // A directory in its place opens but cannot be read.
  fs::create_directory(root / "favicon.ico");
  r = answer({.path = "/favicon.ico"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Is a directory (os error 21)");
  // The directory must go before a regular file can be written under the same name.
  fs::remove(root / "favicon.ico");

  // Present: the file answer, then revalidated by its tag.
  write("favicon.ico", "\0\0\1\0", false);
  r = answer({.path = "/favicon.ico"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers(), "Content-Type: image/x-icon\r\n"
                         "Content-Disposition: inline; filename=\"favicon.ico\"\r\n" +
                             validators("favicon.ico") + "Accept-Ranges: bytes\r\n");
  // Here `at` already points past "ETag: ", so the next line cuts from there to the CRLF without a
  // further offset.
  const std::size_t at = r.headers().find("ETag: ") + 6;
  const std::string tag = r.headers().substr(at, r.headers().find("\r\n", at) - at);
  EXPECT_EQ(answer({.path = "/favicon.ico", .headers = {{"If-None-Match", tag}}}).status, 304);
  // And through the /assets mount, the same file.
  EXPECT_EQ(answer({.path = "/assets/favicon.ico"}).headers(), r.headers());
}

// Runs `answer` as an unprivileged user in a child (permission bits do not
// bind root) and reports status and body.
std::optional<std::pair<int, std::string>> as_nobody(const std::function<StaticResponse()>& answer) {
  // Permission bits already apply to a user who is not root, so the answer is made in this
  // process.
  if (::geteuid() != 0) {
    const StaticResponse r = answer();
    return std::pair<int, std::string>{r.status, r.body};
  }
  // A system without this user gives nullopt, which the caller turns into a skipped test, not a
  // failed one.
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The child works on a copy of the fixture, so whatever its answer does to the file cache stays
  // there. Only the bytes sent through the pipe come back.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group is changed first, because after giving up the root user the process may no longer
    // change it. Real, effective and saved ids are all set, so none is left to switch back with.
    if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
      ::_exit(2);
    const StaticResponse r = answer();
    // Status, newline, body: "403\nPermission denied (os error 13)". Only the text body is passed
    // on, not the content of a file.
    const std::string out = std::to_string(r.status) + "\n" + r.body;
    // A short write ends the child with code 3. _exit leaves without running destructors or exit
    // handlers, which belong to the parent's test run.
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // Ends when read returns 0, which needs every write end closed; that is why the parent closes
  // its own copy first, or it would wait here forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The wait comes after the reading: a child whose output did not fit in the pipe would block in
  // write and never exit if the parent waited first.
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  // Covers a child that could not switch user (2), one that could not write its answer (3) and one
  // killed by a signal.
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) return std::nullopt;
  // Splits at the first newline only, so a body may contain more of them; "404\n" gives 404 and an
  // empty body.
  const std::size_t newline = out.find('\n');
  return std::pair<int, std::string>{std::stoi(out.substr(0, newline)), out.substr(newline + 1)};
}

TEST_F(StaticFiles, UnreadableFiles) {
  write("favicon.ico", "icon");
  fs::permissions(root / "favicon.ico", fs::perms::none);
  // Nothing has been requested yet, so the cache cannot hold a descriptor opened while the file
  // was still readable.
  fs::permissions(root / "hundred.txt", fs::perms::none);
  // mkdtemp makes the directory accessible to its owner only. Others need the execute bit to pass
  // through it; without that the refusal would come from the directory and not from the file under
  // test.
  fs::permissions(base, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);

  const auto favicon = as_nobody([&] { return answer({.path = "/favicon.ico"}); });
  // The skip ends the test here, but TearDown still runs and removes the files.
  if (!favicon) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(favicon->first, 403);
  EXPECT_EQ(favicon->second, "Permission denied (os error 13)");

  // Through a mount, an unreadable file is just not there.
  const auto mounted = as_nobody([&] { return answer({.path = "/assets/hundred.txt"}); });
  // An ASSERT, because the value is dereferenced next.
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->first, 404);
  EXPECT_EQ(mounted->second, "");
}

}  // namespace
}  // namespace tessel
