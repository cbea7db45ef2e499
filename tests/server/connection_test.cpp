// The connection's state machine in this process: a real worker (its own
// thread, epoll loop and application) is handed one end of a socket pair and
// the test is the client at the other, with time-outs in milliseconds. Each
// row of the time-out table is shown running out in its state, no sooner
// than its time and not much later, and progress renewing the ones it renews.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/exchange.hpp"
#include "http/response_writer.hpp"
#include "server/application.hpp"
#include "server/worker.hpp"
#include "support/server_process.hpp"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr ms tick = 5ms;
constexpr ms head_after = 200ms, keep_alive_after = 200ms, body_after = 250ms, body_at_most = 1000ms,
             output_after = 300ms, closing_after = 150ms;
// How late a time-out may run out on a busy machine; none may run out early.
constexpr ms slack = 1500ms;
constexpr std::size_t big_file = 8u << 20;

ServerLimits short_limits() {
  ServerLimits limits;
  limits.timer_tick = tick;
  limits.timeouts.head.after = head_after;
  limits.timeouts.keep_alive.after = keep_alive_after;
  limits.timeouts.body.after = body_after;
  limits.timeouts.body.at_most = body_at_most;
  limits.timeouts.output.after = output_after;
  limits.timeouts.closing.after = closing_after;
  return limits;
}

void page(const Request& request, const PageRouteMatch&, Exchange& exchange) {
  write_response(request, {.status = 200, .body = BodyKind::bytes, .bytes = "page"}, exchange);
}

// The cases' actions run on threads of their own and use the fixture's helpers.
class ConnectionStates : public ::testing::Test {
 public:
  void SetUp() override {
    site_.write("pkg/small.css", "body { margin: 0; }\n");
    site_.write("pkg/big.bin", "");
    ASSERT_EQ(::truncate((site_.path() + "/pkg/big.bin").c_str(), big_file), 0);
    SiteSettings settings;
    settings.site_root = site_.path();
    RouteListing listing{RouteEntry{"/", "/", RenderMode::OutOfOrder, {HttpMethod::GET, HttpMethod::POST}}};
    worker_ = std::make_unique<Worker>(
        0, [settings, listing] { return make_application(settings, listing, page); }, 2, WorkerEvents{},
        short_limits());
    ASSERT_TRUE(worker_->start());
  }

  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    worker_->stop(false);
    worker_->join();
  }

  // A new connection on the worker; the test holds the client end.
  void connect() {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    client_ = ends[0];
    worker_->connection_count.fetch_add(1);  // as the accept thread counts it
    started_ = steady::now();
    ASSERT_TRUE(worker_->hand_off(ends[1]));
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // What arrives until `until` says stop (or `limit` passes).
  std::string read_until(const std::function<bool(const std::string&)>& until, ms limit = 3s) {
    std::string got;
    char part[65536];
    for (auto end = steady::now() + limit; !until(got) && steady::now() < end;) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(client_, part, sizeof part, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(part, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string read_answer() {
    return read_until([](const std::string& got) { return got.find("\r\n\r\npage") != std::string::npos; });
  }

  ms since_start() const { return std::chrono::duration_cast<ms>(steady::now() - started_); }

  // How long after connect() the worker let the connection go (it closed it
  // and holds nothing of it), or nothing within `limit`.
  std::optional<ms> closed_after(ms limit) {
    for (auto end = steady::now() + limit;; std::this_thread::sleep_for(1ms)) {
      if (worker_->connection_count.load() == 0) return since_start();
      if (steady::now() >= end) return std::nullopt;
    }
  }

  void expect_closed_between(ms low, ms high) {
    auto closed = closed_after(high + slack);
    ASSERT_TRUE(closed.has_value()) << "still open " << (high + slack).count() << " ms after it started";
    EXPECT_GE(*closed, low);
    EXPECT_LE(*closed, high + slack);
  }

  testing::TempDir site_;
  std::unique_ptr<Worker> worker_;
  int client_ = -1;
  steady::time_point started_;
};

// A head that does not arrive whole in time is answered 408, however it
// trickles in: progress does not renew this time-out.
TEST_F(ConnectionStates, HeadTimeOutAnswers408) {
  struct Case {
    const char* what;
    std::function<void(ConnectionStates&)> act;
  };
  const Case cases[] = {
      {"silence", [](ConnectionStates&) {}},
      {"a partial head", [](ConnectionStates& t) { t.send("GET / HTTP/1.1\r\nHo"); }},
      {"a head a byte every 20 ms",
       [](ConnectionStates& t) {
         for (char c : std::string("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ") + std::string(40, 'x')) {
           if (t.closed_after(0ms)) break;
           ::send(t.client_, &c, 1, MSG_NOSIGNAL);
           std::this_thread::sleep_for(20ms);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    std::thread acting([&] { c.act(*this); });
    std::string got = read_until([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    acting.join();
    EXPECT_EQ(got.substr(0, 29), "HTTP/1.1 408 Request Timeout\r");
    // The 408 shuts our end; the closing time-out follows it.
    expect_closed_between(head_after + closing_after, head_after + closing_after);
    ::close(client_);
    client_ = -1;
  }
}

// After an answer the connection waits for the next request, then closes
// without a word.
TEST_F(ConnectionStates, KeepAliveTimeOutClosesSilently) {
  connect();
  send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(read_answer().find("200 OK"), std::string::npos);
  // It starts between the request and the answer's arrival.
  expect_closed_between(keep_alive_after, since_start() + keep_alive_after);
  EXPECT_EQ(read_until([](const std::string&) { return false; }, 100ms), "");
}

// A body skipped after its answer: a stalled one ends after the body
// time-out; a trickled one is renewed by each byte, but only up to the
// bound in all. Both framings: a declared length, and a chunk extension
// that never ends.
TEST_F(ConnectionStates, BodyTimeOutAndItsBoundInAll) {
  const char* heads[] = {
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;",
  };
  for (const char* head : heads) {
    for (bool trickled : {false, true}) {
      SCOPED_TRACE(std::string(head) + (trickled ? " trickled" : " stalled"));
      connect();
      send(head);
      ASSERT_NE(read_answer().find("200 OK"), std::string::npos);
      // The body's wait starts between the request and the answer's arrival.
      ms answered = since_start();
      std::atomic<bool> done{false};
      std::thread trickle([&] {
        while (trickled && !done && !closed_after(0ms)) {
          ::send(client_, "x", 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(25ms);
        }
      });
      if (trickled)
        expect_closed_between(body_at_most - body_after, answered + body_at_most);
      else
        expect_closed_between(body_after, answered + body_after);
      done = true;
      trickle.join();
      ::close(client_);
      client_ = -1;
    }
  }
}

// A client that does not read its answer is let go after the output
// time-out; one that reads, however slowly, is not, and gets every byte.
TEST_F(ConnectionStates, OutputTimeOutEndsOnlyAStalledReader) {
  const std::string request = "GET /pkg/big.bin HTTP/1.1\r\nHost: t\r\n\r\n";
  connect();
  send(request);
  expect_closed_between(output_after, output_after);

  connect();
  send(request);
  std::size_t got = 0;
  char part[65536];
  // Slowly for four output time-outs, then at full speed.
  for (auto slow_until = steady::now() + 4 * output_after; got < big_file;) {
    pollfd p{client_, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 3000), 0) << "nothing more after " << got << " bytes";
    ssize_t n = ::recv(client_, part, sizeof part, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "closed after " << got << " bytes";
    got += static_cast<std::size_t>(n);
    if (steady::now() < slow_until) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(got, big_file);
  EXPECT_EQ(worker_->connection_count.load(), 1u);
}

// A socket that refuses TCP options (this pair is not TCP: the segment size
// and TCP_NODELAY cannot be asked or set) still gets every file body whole,
// in order: one in the page cache up to one read batch is copied in behind
// its head, a larger one goes by sendfile after its head.
TEST_F(ConnectionStates, FileBodiesReachASocketThatRefusesTcpOptions) {
  std::string mid(40 * 1024 + 7, '\0'), large(300 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>(i * 7 + i / 4096);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 4096);
  site_.write("pkg/mid.bin", mid);
  site_.write("pkg/large.bin", large);
  connect();
  for (const auto* file : {&mid, &large, &mid, &large}) {
    const char* name = file == &mid ? "mid" : "large";
    send(std::string("GET /pkg/") + name + ".bin HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got = read_until([&](const std::string& got) {
      std::size_t end = got.find("\r\n\r\n");
      return end != std::string::npos && got.size() >= end + 4 + file->size();
    });
    std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << name;
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << name;
    EXPECT_TRUE(got.substr(end + 4) == *file) << name << ": " << got.size() - end - 4 << " body bytes, bytes differ";
  }
  EXPECT_EQ(worker_->connection_count.load(), 1u);
}

// A refused request shuts our end at once, then waits for the peer to finish
// for the closing time-out.
TEST_F(ConnectionStates, ClosingTimeOutEndsAConnectionWhosePeerDoesNotFinish) {
  connect();
  send("GET / HTTP/9.9\r\nHost: t\r\n\r\n");
  std::string got = read_until([](const std::string&) { return false; }, 3s);  // until our end is shut
  EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 400 Bad Request");
  expect_closed_between(closing_after, since_start() + closing_after);
}

}  // namespace
}  // namespace tessel
