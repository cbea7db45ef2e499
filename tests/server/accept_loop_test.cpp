// The accept thread takes every connection that waits in the listener's
// queue, whether the listener says how many wait (TCP, which the accept
// thread asks after each counted batch) or not (a Unix listener, read until
// accept4 finds it empty): bursts that are queued before the thread looks,
// and connections that arrive while it accepts, are all served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.hpp"
#include "http/response_writer.hpp"
#include "server/accept_loop.hpp"
#include "server/application.hpp"
#include "server/worker.hpp"
#include "support/server_process.hpp"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

void page(const Request& request, const PageRouteMatch&, Exchange& exchange) {
  write_response(request, {.status = 200, .body = BodyKind::bytes, .bytes = "page"}, exchange);
}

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

struct Listener {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
};

Listener tcp_listener() {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  l.length = sizeof in;
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  EXPECT_EQ(::listen(l.fd, 1024), 0);
  EXPECT_EQ(::getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.address), &l.length), 0);
  return l;
}

Listener unix_listener(const std::string& path) {
  Listener l;
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  std::memcpy(&l.address, &un, sizeof un);
  l.length = sizeof un;
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  EXPECT_EQ(::listen(l.fd, 1024), 0);
  return l;
}

int connect_and_ask(const Listener& l) {
  int client = ::socket(l.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&l.address), l.length), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return client;
}

void serves_every_queued_connection(const Listener& listener) {
  testing::TempDir site;
  SiteSettings settings;
  settings.site_root = site.path();
  RouteListing listing{RouteEntry{"/", "/", RenderMode::OutOfOrder, {HttpMethod::GET}}};
  ServerLimits limits;
  auto factory = [settings, listing] { return make_application(settings, listing, page); };
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t i = 0; i < 2; ++i) {
    workers.push_back(std::make_unique<Worker>(i, factory, 1, WorkerEvents{}, limits));
    ASSERT_TRUE(workers.back()->start());
  }
  // A burst already queued when the accept thread first looks.
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(connect_and_ask(listener));
  AcceptLoop loop(listener.fd, {workers[0].get(), workers[1].get()}, limits, nullptr);
  ASSERT_TRUE(loop.start());
  // Then bursts of 1 to 7 while it accepts and after it has gone back to waiting.
  for (int burst = 1; burst < 8; ++burst) {
    for (int i = 0; i < burst; ++i) clients.push_back(connect_and_ask(listener));
    if (burst % 2 == 0) std::this_thread::sleep_for(5ms);
  }
  auto limit = steady::now() + 5s;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(answered(clients[i], limit)) << "connection " << i << " of " << clients.size();
    ::close(clients[i]);
  }
  loop.stop();
  loop.join();
  for (auto& worker : workers) {
    worker->stop(false);
    worker->join();
  }
}

TEST(AcceptLoop, TakesEveryQueuedConnectionTheListenerCounts) { serves_every_queued_connection(tcp_listener()); }

TEST(AcceptLoop, TakesEveryQueuedConnectionOfAListenerThatDoesNotCount) {
  testing::TempDir dir;
  serves_every_queued_connection(unix_listener(dir.path() + "/listener"));
}

}  // namespace
}  // namespace tessel
