// Hand-offs to a worker: whether the worker is asleep in epoll_wait or busy
// with the connections before, each connection handed over is served at once.
// The worker's tick is long here, so a hand-off that did not wake a sleeping
// worker would wait for the tick and show as a late answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.hpp"
#include "http/response_writer.hpp"
#include "server/application.hpp"
#include "server/worker.hpp"
#include "support/server_process.hpp"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto long_tick = 3s;
// Far below the tick, far above any wait for a processor on a busy machine.
constexpr auto answer_within = 1500ms;

void page(const Request& request, const PageRouteMatch&, Exchange& exchange) {
  write_response(request, {.status = 200, .body = BodyKind::bytes, .bytes = "page"}, exchange);
}

// Reads until the peer closes, or `limit` passes; true when the answer came whole.
bool answered(int client, steady::time_point limit) {
  std::string got;
  char part[4096];
  while (steady::now() < limit) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(client, part, sizeof part, MSG_DONTWAIT);
    if (n < 0) continue;
    if (n == 0) break;
    got.append(part, static_cast<std::size_t>(n));
  }
  return got.find("\r\n\r\npage") != std::string::npos;
}

// A worker serving `page` for "/" over an empty site.
std::unique_ptr<Worker> page_worker(const testing::TempDir& site, const ServerLimits& limits) {
  SiteSettings settings;
  settings.site_root = site.path();
  RouteListing listing{RouteEntry{"/", "/", RenderMode::OutOfOrder, {HttpMethod::GET}}};
  auto factory = [settings, listing] { return make_application(settings, listing, page); };
  return std::make_unique<Worker>(0, factory, 1, WorkerEvents{}, limits);
}

TEST(WorkerHandOff, EveryConnectionIsServedAtOnceWhetherTheWorkerSleepsOrIsBusy) {
  testing::TempDir site;
  ServerLimits limits;
  limits.timer_tick = std::chrono::duration_cast<std::chrono::milliseconds>(long_tick);
  auto owned = page_worker(site, limits);
  Worker& worker = *owned;
  ASSERT_TRUE(worker.start());

  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // Bursts of 1 to 8 connections; after some the worker has gone back to
  // sleep, after others it is still serving the last burst.
  for (int round = 0; round < 60; ++round) {
    std::size_t burst = 1 + static_cast<std::size_t>(round % 8);
    std::vector<int> clients;
    for (std::size_t i = 0; i < burst; ++i) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
      ASSERT_EQ(::send(ends[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      worker.connection_count.fetch_add(1);  // as the accept thread counts it
      ASSERT_TRUE(worker.hand_off(ends[1]));
      clients.push_back(ends[0]);
    }
    auto limit = steady::now() + answer_within;
    for (int client : clients) {
      EXPECT_TRUE(answered(client, limit)) << "round " << round << ": no answer before the tick";
      ::close(client);
    }
    if (round % 3 == 0) std::this_thread::sleep_for(5ms);  // the worker falls asleep
  }
  worker.stop(false);
  worker.join();
  EXPECT_EQ(worker.connection_count.load(), 0u);
}

// A stopped worker refuses hand-offs: the caller keeps the descriptor.
TEST(WorkerHandOff, AStoppedWorkerRefusesTheDescriptor) {
  testing::TempDir site;
  auto owned = page_worker(site, ServerLimits{});
  Worker& worker = *owned;
  ASSERT_TRUE(worker.start());
  worker.stop(false);
  worker.join();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  EXPECT_FALSE(worker.hand_off(ends[1]));
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), FD_CLOEXEC);  // still open, still the caller's
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace tessel
