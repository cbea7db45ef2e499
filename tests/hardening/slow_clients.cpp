// Clients that are slow on purpose, against the real binary: clients whose
// connections have small segments (as on any real link) and never read may
// not hold the server's memory beyond a small bound each. (A body trickled
// after its answer is bounded in time: tests/server/connection_test.cpp.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A loopback connection whose segments are at most `segment` bytes and whose
// receive window is small, as a client on a slow 1500-byte link would have.
// It comes from a loopback address of its own: the kernel keeps what it
// learned of a peer (such as the reordering that load tests on 127.0.0.1
// leave behind) and sizes a new socket's send buffer by it, which would let
// the server's socket take far more of a body than a real link's would.
int small_segment_client(unsigned short port, int segment) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int window = 4096;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes that differ at every offset within a stretch of 251, so a body sent
// from a wrong offset does not match.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + i % 251 % 90);
  return bytes;
}

// Reads one answer off `fd` a little at a time, `got` holding its first
// bytes; its body, or "" when it does not come whole within `limit`.
std::string read_body_slowly(int fd, std::string got, std::chrono::milliseconds limit) {
  char part[2048];
  std::size_t head_end = std::string::npos, length = 0;
  for (auto end = steady::now() + limit; steady::now() < end;) {
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = ::recv(fd, part, sizeof part, 0);
    if (n == 0) break;
    if (n > 0) got.append(part, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      std::size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return "";
      length = std::stoul(got.substr(at + 16));
    }
    if (head_end != std::string::npos && got.size() >= head_end + 4 + length) return got.substr(head_end + 4, length);
  }
  return "";
}

// Resident memory once it has stopped growing (three samples alike), within `limit`.
long settled_resident_kib(pid_t pid, std::chrono::milliseconds limit) {
  long last = resident_kib(pid);
  int same = 0;
  for (auto end = steady::now() + limit; same < 3 && steady::now() < end;) {
    std::this_thread::sleep_for(100ms);
    long now = resident_kib(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

class SlowClients : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::size_t>>& files) {
    port_ = free_port();
    write_settings(dir_, port_);
    for (const auto& [path, size] : files) dir_.write("site/" + path, patterned(size));
    {
      ChildLimits limits(0, true);  // one worker holds every connection
      server_.emplace(dir_.path());
    }
    ASSERT_TRUE(server_->wait_listening(port_));
  }

  void stop() {
    if (!server_) return;
    EXPECT_EQ(server_->read_stderr(), "");
    server_->signal(SIGTERM);
    auto out = server_->wait_exit(15s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_status, 0);
    server_.reset();
  }

  void TearDown() override { stop(); }

  TempDir dir_;
  unsigned short port_ = 0;
  std::optional<ServerProcess> server_;
};

// The server's memory per never-reading client of a body, by body size: one
// within a read batch (sent by sendfile on loopback, copied on small
// segments), the largest such, and one sent by sendfile.
TEST_F(SlowClients, NeverReadingClientsOnSmallSegmentsHoldLittleMemory) {
  if (sanitized_build()) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
  struct Case {
    const char* path;
    std::size_t size;
  };
  const Case cases[] = {{"pkg/style.css", 200 * 1024}, {"pkg/largest.css", 256 * 1024}, {"pkg/large.bin", 1 << 20}};
  constexpr int clients = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A server of its own, so no case reuses the memory another freed.
    stop();
    start({{c.path, c.size}});
    const std::string request = std::string("GET /") + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n";
    // Once read, the file is in the page cache and the worker's buffers are grown.
    auto warm = fetch(port_, request);
    ASSERT_EQ(warm.status, 200);
    ASSERT_EQ(warm.body.size(), c.size);
    const long before = settled_resident_kib(server_->pid(), 2s);
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      int fd = small_segment_client(port_, 1400);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Each reads a little once, so the server writes to it again, then stops.
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> first(clients, std::string(8192, '\0'));
    for (int i = 0; i < clients; ++i) {
      ssize_t n = ::recv(fds[i], first[i].data(), first[i].size(), 0);
      ASSERT_GT(n, 0);
      first[i].resize(static_cast<std::size_t>(n));
    }
    const long stalled = settled_resident_kib(server_->pid(), 5s);
    const long per_client = (stalled - before) * 1024 / clients;
    print_figures(std::string("never_reading_small_segments ") + c.path, {{"clients", clients},
                                                                          {"body_bytes", static_cast<long>(c.size)},
                                                                          {"rss_kib_before", before},
                                                                          {"rss_kib_stalled", stalled},
                                                                          {"bytes_per_client", per_client}});
    // The connection, its head and at most 16 KiB of copied body each.
    EXPECT_LT(per_client, 40 * 1024) << "bodies are being held in the connections' queues";
    // What a full socket did not take comes whole and in order once the client reads.
    for (int i : {0, clients / 2, clients - 1}) EXPECT_EQ(read_body_slowly(fds[i], first[i], 10s), patterned(c.size));
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(fetch(port_, request).body, patterned(c.size));
  }
}

}  // namespace
}  // namespace tessel::testing
