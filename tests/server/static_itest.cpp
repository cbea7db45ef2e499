// Static files through the real server: streamed bodies, ranges, HEAD and
// bounded memory for a file far larger than a chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

// The bytes are the low bytes of a 32-bit xorshift generator with a fixed seed, so each call gives
// the same sequence and a shorter result is a prefix of a longer one. A chunk that is lost,
// repeated or swapped shows in a comparison, which a constant fill would hide. The seed has to
// stay non-zero, since xorshift maps zero to zero.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Walks /proc/<pid>/status line by line and returns the VmRSS figure, which Linux gives in kB. The
// result is -1 when the file can't be opened or has no such line, as after the process has ended.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // The rest of the line may hold several words, so it is dropped whole; otherwise the next read
    // would take a value for a key.
    in.ignore(4096, '\n');
  }
  return -1;
}

// Drops the file's pages from the page cache, so reads go through the pool.
void evict(const std::string& path) {
  // POSIX_FADV_DONTNEED leaves dirty pages in place, so the data is written out before the advice
  // is given. Offset 0 with length 0 covers the whole file.
  int fd = ::open(path.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

TEST(StaticOverTheWire, LargeFileStreamsWholeAndInRanges) {
  RunningServer s;
  // 3 MiB + 17 is 3145745 bytes, an odd number, so the last piece is a short one for any even
  // chunk size.
  const std::string content = pattern_bytes(3 * 1024 * 1024 + 17);
  s.dir.write("site/pkg/big.wasm", content);
  // The first pass finds the pages that the write has just left in the page cache; the second
  // drops them before it asks.
  for (bool cold : {false, true}) {
    if (cold) evict(s.dir.path() + "/site/pkg/big.wasm");
    Client c(s.port);
    c.send("GET /pkg/big.wasm HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read_response();
    // An incomplete answer has to end the test, because the requests below reuse this connection
    // and would read its leftovers.
    ASSERT_TRUE(r.complete) << (cold ? "cold" : "warm");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/wasm");
    EXPECT_EQ(r.header("content-length"), std::to_string(content.size()));
    // Compared as a bool, so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(r.body == content) << "bytes differ, " << (cold ? "cold" : "warm");
    // Across a chunk boundary, then HEAD on the same connection.
    c.send("GET /pkg/big.wasm HTTP/1.1\r\nHost: t\r\nRange: bytes=65530-65545\r\n\r\n");
    auto part = c.read_response();
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 65530-65545/" + std::to_string(content.size()));
    // Both ends of the range are inclusive: 65545 - 65530 + 1 = 16 bytes, six before offset 65536
    // and ten from it on.
    EXPECT_EQ(part.body, content.substr(65530, 16));
    c.send("HEAD /pkg/big.wasm HTTP/1.1\r\nHost: t\r\n\r\n");
    // A HEAD answer states the length of the whole file but carries no body, so the reader can't
    // go by Content-Length here.
    auto head = c.read_response(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(head.header("etag"), r.header("etag"));
    // Body bytes sent after the HEAD answer would stand in front of this one and spoil its
    // parsing.
    c.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.read_response().body, "body { margin: 0; }\n") << "HEAD sent no body bytes";
  }
}

// A resumed download names the version it holds; once the file has been
// rewritten, the part would belong to another version, so the whole file answers.
TEST(StaticOverTheWire, IfRangeOfAnOlderVersionGetsTheWholeFile) {
  RunningServer s;
  s.dir.write("site/pkg/app.wasm", "version one, the old bytes");
  auto old = fetch(s.port, "GET /pkg/app.wasm HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string old_tag = old.header("etag"), old_date = old.header("last-modified");
  ASSERT_FALSE(old_tag.empty());
  auto resume = [&](const std::string& validator) {
    return fetch(s.port,
                 "GET /pkg/app.wasm HTTP/1.1\r\nHost: t\r\nRange: bytes=8-\r\nIf-Range: " + validator + "\r\n\r\n");
  };
  auto part = resume(old_tag);
  EXPECT_EQ(part.status, 206);
  // The range starts at offset 8, just after "version ", and has no end, so it runs to the last
  // byte.
  EXPECT_EQ(part.body, "one, the old bytes");
  EXPECT_EQ(resume(old_date).status, 206);

  // Both texts are 26 bytes long, so the tag has to change through something other than the size.
  s.dir.write("site/pkg/app.wasm", "version two: all new bytes");
  // The old date is not among the stale validators: HTTP dates count whole seconds, so two
  // versions written moments apart may share one.
  for (const std::string& stale : {old_tag, "W/" + old_tag}) {
    auto whole = resume(stale);
    EXPECT_EQ(whole.status, 200) << stale;
    EXPECT_EQ(whole.body, "version two: all new bytes") << stale;
    EXPECT_EQ(whole.header("content-range"), "") << stale;
  }
}

TEST(StaticOverTheWire, ConditionalAnswersOverTheWire) {
  RunningServer s;
  // The length is given because the literal starts with a NUL, where a plain conversion would stop
  // and give an empty string.
  s.dir.write("site/favicon.ico", std::string("\0\0\1\0", 4));
  auto first = fetch(s.port, "GET /favicon.ico HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "image/x-icon");
  std::string etag = first.header("etag");
  ASSERT_FALSE(etag.empty());
  auto second = fetch(s.port, "GET /favicon.ico HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + etag + "\r\n\r\n");
  EXPECT_EQ(second.status, 304);
  EXPECT_EQ(second.header("etag"), etag);
  EXPECT_EQ(second.header("content-length"), "");
}

// Only regular files are files: a FIFO, a device or a socket below the site
// root is answered as a path with nothing there, never as an empty 200 that
// a cache would keep, and looking at a FIFO never stalls the worker.
TEST(StaticOverTheWire, SpecialFilesAreAnsweredAsNothingThere) {
  RunningServer s;
  const std::string site = s.dir.path() + "/site/";
  s.dir.write("site/pkg/swap.js", "export const v = 1;\n");
  ASSERT_EQ(::mkfifo((site + "pkg/pipe.js").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((site + "favicon.ico").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (site + "zero.bin").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (site + "pkg/null.wasm").c_str()), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string socket_path = site + "sock.css";
  ASSERT_LT(socket_path.size(), sizeof at.sun_path);
  socket_path.copy(at.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listening, 4), 0);

  Client c(s.port);
  auto get = [&](const std::string& path) {
    c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.read_response(false, 3s);
  };
  EXPECT_EQ(get("/pkg/swap.js").status, 200);  // kept open by the worker from here on
  ASSERT_EQ(::unlink((site + "pkg/swap.js").c_str()), 0);
  ASSERT_EQ(::mkfifo((site + "pkg/swap.js").c_str(), 0644), 0);
  for (const char* path : {"/pkg/pipe.js", "/assets/pkg/pipe.js", "/assets/zero.bin", "/pkg/null.wasm",
                           "/assets/sock.css", "/pkg/swap.js"}) {
    auto r = get(path);
    ASSERT_TRUE(r.complete) << path;
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("etag"), "") << path;
  }
  // The favicon's answer for nothing there.
  auto favicon = get("/favicon.ico");
  EXPECT_EQ(favicon.status, 404);
  EXPECT_EQ(favicon.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(favicon.body, "No such file or directory (os error 2)");
  ::close(listening);
}

TEST(StaticOverTheWire, TwoGibFileStreamsInBoundedMemory) {
  RunningServer s;
  // 2^31 bytes is one more than a signed 32-bit integer can hold, so a length or offset kept in
  // one would overflow.
  const std::uint64_t size = 2ull << 30;
  std::string path = s.dir.path() + "/site/pkg/huge.bin";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: reads as zeros
    ::close(fd);
  }
  long before = resident_kib(s.process->pid());
  Client c(s.port);
  c.send("GET /pkg/huge.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = c.read_some(5s);
    ASSERT_FALSE(more.empty());
    head += more;
  }
  // The read that completed the head may have brought body bytes too; what follows the blank line
  // counts as received.
  std::uint64_t received = head.size() - (head.find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  long peak = before;
  auto end = std::chrono::steady_clock::now() + 60s;
  // The body is counted and thrown away. An early close, a silent peer or the 60 second limit ends
  // the loop with too small a count, which the check below reports.
  while (received < size && std::chrono::steady_clock::now() < end) {
    std::string more = c.read_some(5s);
    if (more.empty()) break;
    received += more.size();
    // Samples memory only while the total lies in a MiB whose number divides by 256: at 256.5 MiB
    // it reads the status file, at 300 MiB it doesn't. Reading it after each receive would slow
    // the transfer.
    if ((received >> 20) % 256 == 0) peak = std::max(peak, resident_kib(s.process->pid()));
  }
  EXPECT_EQ(received, size);
  // The bound is 64 MiB in KiB, a thirty-second of the file, so a server that gathered the body in
  // memory would go far past it.
  EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

TEST(StaticOverTheWire, ClientThatGoesAwayEndsTheStream) {
  RunningServer s;
  s.dir.write("site/pkg/mid.bin", pattern_bytes(8 << 20));
  for (int i = 0; i < 20; ++i) {
    Client c(s.port);
    c.send("GET /pkg/mid.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    // Waits for the first bytes, so that the answer is under way when the client closes.
    c.read_some(2s);
  }  // each closes with most of the body unread
  auto r = fetch(s.port, "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 200);
}

// Pipelined answers of every kind (pages, small files sent with their head in
// one call, ranges that start mid-page), to a client that reads nothing at
// first: each arrives whole and in order once it does read.
TEST(StaticOverTheWire, PipelinedFilesToASlowReaderArriveWholeAndInOrder) {
  RunningServer s;
  const std::string css = pattern_bytes(100 * 1024);
  const std::string blob = pattern_bytes(230 * 1024 + 3);
  const std::string mid = pattern_bytes(40 * 1024 + 5);  // within one read batch
  s.dir.write("site/pkg/site.css", css);
  s.dir.write("site/pkg/blob.bin", blob);
  s.dir.write("site/pkg/mid.bin", mid);
  fetch(s.port, "GET /pkg/site.css HTTP/1.1\r\nHost: t\r\n\r\n");  // in the page cache from here on
  fetch(s.port, "GET /pkg/blob.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  fetch(s.port, "GET /pkg/mid.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string page = fetch(s.port, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").body;
  ASSERT_FALSE(page.empty());
  struct Expect {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Expect> round = {
      {"GET /pkg/site.css HTTP/1.1\r\nHost: t\r\n\r\n", 200, css},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 200, page},
      {"GET /pkg/blob.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=4097-\r\n\r\n", 206, blob.substr(4097)},
      {"GET /pkg/site.css HTTP/1.1\r\nHost: t\r\nRange: bytes=1-10\r\n\r\n", 206, css.substr(1, 10)},
      {"GET /pkg/blob.bin HTTP/1.1\r\nHost: t\r\n\r\n", 200, blob},
      {"GET /pkg/mid.bin HTTP/1.1\r\nHost: t\r\n\r\n", 200, mid},
      {"GET /pkg/mid.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=5000-\r\n\r\n", 206, mid.substr(5000)},
  };
  Client c(s.port);
  std::string all;
  for (int i = 0; i < 8; ++i)
    for (const Expect& e : round) all += e.request;
  ASSERT_TRUE(c.send(all));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 8; ++i)
    for (const Expect& e : round) {
      auto r = c.read_response();
      ASSERT_TRUE(r.complete) << "round " << i << ": " << e.request;
      EXPECT_EQ(r.status, e.status) << e.request;
      EXPECT_TRUE(r.body == e.body) << "round " << i << ", bytes differ: " << e.request;
    }
}

}  // namespace
}  // namespace tessel::testing
