// The runtime's threads against the real binary: the accept thread handing
// connections to workers, the workers' blocking pools streaming files to
// several connections at once, and the stop signals. Built with
// ThreadSanitizer, the server reports any data race on its standard error;
// every test fails on such a report and on an unclean exit.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* race_report = "WARNING: ThreadSanitizer";

// Larger than one 64 KiB read, so a response takes several trips through the pool.
std::string large_content() {
  std::string s;
  s.reserve(300 * 1024);
  for (int i = 0; s.size() < 300 * 1024; ++i) s += "line " + std::to_string(i) + " of the large file\n";
  return s;
}

struct Site {
  std::string large = large_content();
  RunningServer server;
  Site() : server("", {}, true) { server.dir.write("site/pkg/large.txt", large); }
  unsigned short port() const { return server.port; }
  ServerProcess& process() { return *server.process; }
};

// Stops the server with `signo` and checks that it exits 0 within `limit`
// with nothing from the thread checker on standard error.
void expect_clean_stop(ServerProcess& process, int signo, std::chrono::milliseconds limit) {
  process.signal(signo);
  std::optional<ProcessOutput> out = process.wait_exit(limit);
  ASSERT_TRUE(out.has_value()) << "no exit within " << limit.count() << " ms";
  EXPECT_EQ(out->exit_status, 0) << out->err;
  EXPECT_EQ(out->err.find(race_report), std::string::npos) << out->err;
}

TEST(Threads, AcceptThreadSpreadsConnectionsOverWorkers) {
  Site site;
  ASSERT_TRUE(site.server.process.has_value());
  constexpr int clients = 8, rounds = 6;
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // A new connection each round, with a page and a static file on it.
        Client c(site.port());
        c.send("GET /" + std::string(t % 2 ? "ostrel" : "") +
               " HTTP/1.1\r\nHost: t\r\n\r\n"
               "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
        auto page = c.read_response(false, 20s);
        auto css = c.read_response(false, 20s);
        (page.status == 200 && page.complete && css.status == 200 && css.body == "body { margin: 0; }\n" ? good
                                                                                                         : bad)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), clients * rounds);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(site.process().read_stderr().find(race_report), std::string::npos) << site.process().read_stderr();
  expect_clean_stop(site.process(), SIGTERM, 10s);
}

TEST(Threads, BlockingPoolsStreamALargeFileToSeveralConnections) {
  Site site;
  constexpr int clients = 6;
  std::vector<Client::Response> responses(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client c(site.port());
      // Two full copies and a range that starts past the first read.
      c.send("GET /pkg/large.txt HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /pkg/large.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=70000-\r\n\r\n");
      responses[i] = c.read_response(false, 30s);
      Client::Response ranged = c.read_response(false, 30s);
      if (ranged.status != 206 || ranged.body != site.large.substr(70000)) responses[i].status = -206;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : responses) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == site.large) << "body of " << r.body.size() << " bytes";
  }
  expect_clean_stop(site.process(), SIGTERM, 10s);
}

TEST(Threads, GracefulStopDeliversTheResponseInFlight) {
  Site site;
  Client idle(site.port());
  idle.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(idle.read_response().status, 200);

  // The large answer is left unread in the socket buffers while the stop begins.
  Client streaming(site.port());
  streaming.send("GET /pkg/large.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(streaming.readable_within(10s)) << "the answer has begun before the stop";
  site.process().signal(SIGTERM);
  // Once the listener is closed the stop has begun; only then is SIGINT a later signal.
  ASSERT_TRUE(wait_refused(site.port(), 10s)) << "the listener is closed once the stop begins";
  site.process().signal(SIGINT);  // a later signal is ignored: still a graceful stop

  Client::Response r = streaming.read_response(false, 20s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == site.large) << "body of " << r.body.size() << " bytes";

  // Once both clients go, the next one-second check ends the worker.
  auto closed_at = steady::now();
  idle.shutdown_write();
  streaming.shutdown_write();
  std::optional<ProcessOutput> out = site.process().wait_exit(10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(steady::now() - closed_at, 3s);
  EXPECT_EQ(out->exit_status, 0) << out->err;
  EXPECT_EQ(out->err.find(race_report), std::string::npos) << out->err;
}

TEST(Threads, ImmediateStopCutsOffBusyConnections) {
  for (int signo : {SIGINT, SIGQUIT}) {
    Site site;
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) {
      busy.push_back(std::make_unique<Client>(site.port()));
      busy.back()->send("GET /pkg/large.txt HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    std::this_thread::sleep_for(200ms);
    auto start = steady::now();
    expect_clean_stop(site.process(), signo, 5s);
    EXPECT_LT(steady::now() - start, 2s) << "signal " << signo;
    for (auto& c : busy) EXPECT_TRUE(c->closed_within(2s)) << "signal " << signo;
  }
}

}  // namespace
}  // namespace tessel::testing
