// File bodies on a TCP connection that refuses TCP_NODELAY, its segments
// large (loopback): a worker in this process serves them while this program
// stands in for the system's setsockopt (refusing TCP_NODELAY while a test
// asks it to) and counts the worker's sendfile calls. A body within one read
// batch then goes with its head in one write, copied, never by sendfile,
// whose head sent apart would leave the body's last segment waiting for the
// peer's delayed acknowledgement; a larger one goes by sendfile. Each
// arrives whole. Its own program: the stand-ins apply to the whole process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/response_writer.hpp"
#include "server/application.hpp"
#include "server/worker.hpp"
#include "support/server_process.hpp"

namespace {
std::atomic<bool> refuse_no_delay{false};
std::atomic<int> no_delay_refusals{0};
std::atomic<int> sendfile_calls{0};
}  // namespace

// The system's calls themselves are made through syscall(2).
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
  if (refuse_no_delay.load() && level == IPPROTO_TCP && name == TCP_NODELAY) {
    no_delay_refusals.fetch_add(1);
    errno = ENOPROTOOPT;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, length));
}

extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t count) noexcept {
  sendfile_calls.fetch_add(1);
  return ::syscall(SYS_sendfile, out, in, offset, count);
}

namespace tessel {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

void page(const Request& request, const PageRouteMatch&, Exchange& exchange) {
  write_response(request, {.status = 200, .body = BodyKind::bytes, .bytes = "page"}, exchange);
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 4096);
  return bytes;
}

class NoDelayRefused : public ::testing::Test {
 public:
  void SetUp() override {
    // In the page cache from here on.
    site_.write("pkg/mid.bin", mid_);
    site_.write("pkg/large.bin", large_);
    refuse_no_delay = true;
    SiteSettings settings;
    settings.site_root = site_.path();
    RouteListing listing{RouteEntry{"/", "/", RenderMode::OutOfOrder, {HttpMethod::GET}}};
    worker_ = std::make_unique<Worker>(
        0, [settings, listing] { return make_application(settings, listing, page); }, 2, WorkerEvents{},
        ServerLimits{});
    ASSERT_TRUE(worker_->start());
  }

  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    worker_->stop(false);
    worker_->join();
    refuse_no_delay = false;
  }

  // A TCP connection on loopback: the client end here, the other the worker's.
  void connect() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_, 0);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), length), 0);
    int served = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(served, 0);
    worker_->connection_count.fetch_add(1);  // as the accept thread counts it
    ASSERT_TRUE(worker_->hand_off(served));
  }

  // One answer with a body of `size` bytes: its body, or what came in 5 s.
  std::string fetch(const std::string& path, std::size_t size) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(::send(client_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char part[65536];
    for (auto end = steady::now() + 5s; steady::now() < end;) {
      std::size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && got.size() >= head_end + 4 + size) break;
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(client_, part, sizeof part, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(part, static_cast<std::size_t>(n));
    }
    std::size_t head_end = got.find("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << path;
    EXPECT_NE(got.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << path;
    return head_end == std::string::npos ? std::string() : got.substr(head_end + 4);
  }

  const std::string mid_ = pattern(40 * 1024 + 7, 7);      // within one read batch
  const std::string large_ = pattern(300 * 1024 + 5, 13);  // beyond it
  testing::TempDir site_;
  std::unique_ptr<Worker> worker_;
  int client_ = -1;
};

TEST_F(NoDelayRefused, BodiesWithinABatchLeaveWithTheirHeadAndLargerOnesBySendfile) {
  connect();
  int large_sendfiles = 0;
  bool mid_asked = false;  // a body within a batch reached the choice TCP_NODELAY decides
  for (int round = 0; round < 3; ++round) {
    const int sent_before = sendfile_calls.load(), refused_before = no_delay_refusals.load();
    EXPECT_TRUE(fetch("/pkg/mid.bin", mid_.size()) == mid_) << "round " << round << ": the body differs";
    EXPECT_EQ(sendfile_calls.load(), sent_before) << "a body within one read batch went by sendfile";
    mid_asked = mid_asked || no_delay_refusals.load() > refused_before;
    const int sent_between = sendfile_calls.load();
    EXPECT_TRUE(fetch("/pkg/large.bin", large_.size()) == large_) << "round " << round << ": the body differs";
    large_sendfiles += sendfile_calls.load() - sent_between;
  }
  EXPECT_TRUE(mid_asked) << "the socket's segments were never large enough for the choice";
  EXPECT_GT(large_sendfiles, 0) << "the larger body was copied";
  EXPECT_EQ(worker_->connection_count.load(), 1u);
}

}  // namespace
}  // namespace tessel
