// Clients that do not play along: one resets the connection in the middle of
// a large file or a page, one half-closes after its requests, one never
// reads a 64 MiB file. None of them may disturb the others on the same
// worker (the server runs on one processor, so on one worker), leak a
// descriptor, or make the server hold a whole file in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::size_t big_size = 64u << 20;

class OneWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    write_settings(dir_, port_);
    dir_.write("site/website.css", "body { margin: 0; }\n");
    dir_.write("site/pkg/tessel.js", "export default function init() {}\n");
    // Sparse, so making it is instant; its bytes read as zeros.
    dir_.write("site/pkg/big.bin", "");
    int fd = ::open((dir_.path() + "/site/pkg/big.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, big_size), 0);
    ::close(fd);
    {
      ChildLimits limits(0, true);
      server_.emplace(dir_.path());
    }
    ASSERT_TRUE(server_->wait_listening(port_));
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_EQ(server_->read_stderr(), "");
    server_->signal(SIGTERM);
    auto out = server_->wait_exit(15s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_status, 0);
  }

  // A small request on its own connection, answered completely.
  bool served(const std::string& path = "/assets/website.css") {
    auto r = fetch(port_, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return r.complete && r.status == 200;
  }

  // Waits until the server holds at most `fds` descriptors again.
  int settle_descriptors(int fds) {
    int now = open_descriptors(server_->pid());
    for (int i = 0; i < 40 && now > fds; ++i) {
      std::this_thread::sleep_for(50ms);
      now = open_descriptors(server_->pid());
    }
    return now;
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::optional<ServerProcess> server_;
};

void reset(Client& c) {
  linger l{1, 0};  // close with a reset instead of a FIN
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

TEST_F(OneWorker, ResetsInTheMiddleOfAnAnswer) {
  ASSERT_TRUE(served());
  // The worker keeps the files it serves open; count from when it holds them.
  auto head = fetch(port_, "HEAD /pkg/big.bin HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_EQ(head.status, 200);
  const int base_fds = open_descriptors(server_->pid());
  const char* requests[] = {
      "GET /pkg/big.bin HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\n\r\nGET /ostrel HTTP/1.1\r\nHost: t\r\n\r\nGET /tidepool HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /pkg/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=1000000-\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  int resets = 0;
  for (int round = 0; round < 10; ++round) {
    for (const char* request : requests) {
      Client c(port_);
      c.send(request);
      // Vary the moment: before the first byte, after some, after more.
      if (round % 3) c.read_some(std::chrono::milliseconds(round));
      if (round % 3 == 2) c.read_some(20ms);
      reset(c);
      ++resets;
    }
  }
  EXPECT_TRUE(served());
  EXPECT_TRUE(served("/"));
  const int fds = settle_descriptors(base_fds);
  print_figures("resets", {{"connections_reset", resets}, {"server_fds_before", base_fds}, {"server_fds_after", fds}});
  EXPECT_LE(fds, base_fds) << "a reset connection left a descriptor (socket or file) open";
}

TEST_F(OneWorker, HalfClosedClientGetsEveryAnswer) {
  Client c(port_);
  c.send("GET /pkg/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=0-999999\r\n\r\n"
         "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  c.shutdown_write();
  auto a = c.read_response(false, 20s);
  auto b = c.read_response(false, 10s);
  auto d = c.read_response(false, 10s);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body.size(), 1000000u);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "body { margin: 0; }\n");
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(d.complete);
  EXPECT_TRUE(c.closed_within(3s)) << "closed after the last answer";
  EXPECT_TRUE(served());
}

TEST_F(OneWorker, ClientThatNeverReadsDoesNotHoldUpTheWorker) {
  ASSERT_TRUE(served());
  const long rss_before = resident_kib(server_->pid());
  Client stalled(port_);
  stalled.send("GET /pkg/big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // the socket buffers fill up; the server must wait

  // Everyone else, on the same (only) worker: one persistent connection and fresh ones.
  Client other(port_);
  std::vector<long> latencies_us;
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    auto start = steady::now();
    bool ok;
    if (i % 2) {
      ok = served(i % 4 == 1 ? "/" : "/assets/website.css");
    } else {
      other.send("GET /pkg/tessel.js HTTP/1.1\r\nHost: t\r\n\r\n");
      auto r = other.read_response(false, 2s);
      ok = r.complete && r.status == 200;
    }
    latencies_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - start).count());
    failures += !ok;
  }
  const long rss_stalled = resident_kib(server_->pid());
  std::sort(latencies_us.begin(), latencies_us.end());

  // The stalled client still gets its whole file once it reads.
  std::size_t received = 0;
  bool all_zero = true;
  std::string head_and_more = stalled.read_some(5s);
  std::size_t head_end = head_and_more.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(head_and_more.substr(0, 15), "HTTP/1.1 200 OK");
  received = head_and_more.size() - head_end - 4;
  auto end = steady::now() + 60s;
  while (received < big_size && steady::now() < end) {
    std::string part = stalled.read_some(5s);
    if (part.empty()) break;
    all_zero = all_zero && part.find_first_not_of('\0') == std::string::npos;
    received += part.size();
  }
  print_figures("never_reading_client", {{"requests", static_cast<long>(latencies_us.size())},
                                         {"errors", failures},
                                         {"latency_us_median", latencies_us[latencies_us.size() / 2]},
                                         {"latency_us_max", latencies_us.back()},
                                         {"rss_kib_before", rss_before},
                                         {"rss_kib_stalled", rss_stalled},
                                         {"stalled_bytes_received", static_cast<long>(received)}});
  EXPECT_EQ(failures, 0);
  // A worker blocked by the stalled client would not answer at all; well
  // under a second means it went on serving (the figures show how fast).
  EXPECT_LT(latencies_us.back(), 1000000);
  if (!sanitized_build()) {
    EXPECT_LT(rss_stalled - rss_before, 16 * 1024) << "the file is being buffered";
  }
  EXPECT_EQ(received, big_size);
  EXPECT_TRUE(all_zero);
}

}  // namespace
}  // namespace tessel::testing
