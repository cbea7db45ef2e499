// Thousands of connections held open at once, each making requests: all are
// answered without error, and the server's memory comes back near where it
// started once they are gone. 2,000 by default; TESSEL_HARDENING_CONNECTIONS
// sets another count (the soak run uses 10,000).
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

TEST(Hardening, ManyConcurrentConnectionsAreAllAnswered) {
  const std::size_t target = connection_target(2000);
  // Client and server each hold one descriptor per connection.
  const unsigned long limit = raise_open_files(target + 256);
  ASSERT_GE(limit, target + 64) << "descriptor limit too low for " << target << " connections";

  const std::string css(2048, 'c');
  TempDir dir;
  unsigned short port = free_port();
  write_settings(dir, port);
  dir.write("site/website.css", css);
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.wait_listening(port));
  // Warm every worker up before the baseline: first requests build caches.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(fetch(port, "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  const long baseline = resident_kib(server.pid());
  const int baseline_fds = open_descriptors(server.pid());

  Swarm swarm;
  std::size_t held = swarm.open(port, target, 60s);
  EXPECT_EQ(held, target);
  const std::string request = "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n";
  Swarm::Round first = swarm.request_all(request, 200, css.size(), 60s);
  Swarm::Round second = swarm.request_all(request, 200, css.size(), 60s);
  const long peak = resident_kib(server.pid());
  const int server_fds = open_descriptors(server.pid());
  swarm.close_all();

  // The server notices the closes on its next reads; give it a moment.
  // Near the baseline: at most a quarter of what the connections took, plus
  // 4 MiB for what the allocator keeps.
  auto near_baseline = [&](long rss) { return rss <= baseline + (peak - baseline) / 4 + 4096; };
  long after = peak;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    after = resident_kib(server.pid());
    if (near_baseline(after) && open_descriptors(server.pid()) <= baseline_fds) break;
  }
  print_figures("many_connections", {{"connections_held", static_cast<long>(held)},
                                     {"server_fds_at_peak", server_fds},
                                     {"requests", static_cast<long>(2 * held)},
                                     {"answered", static_cast<long>(first.answered + second.answered)},
                                     {"errors", static_cast<long>(first.failed + second.failed)},
                                     {"unanswered", static_cast<long>(first.pending + second.pending)},
                                     {"rss_kib_before", baseline},
                                     {"rss_kib_peak", peak},
                                     {"rss_kib_after", after}});
  EXPECT_EQ(first.answered, held);
  EXPECT_EQ(second.answered, held);
  EXPECT_EQ(first.failed + second.failed + first.pending + second.pending, 0u);
  if (!sanitized_build()) {
    EXPECT_TRUE(near_baseline(after)) << "memory did not come back";
  }
  EXPECT_LE(open_descriptors(server.pid()), baseline_fds) << "connections still open in the server";
  EXPECT_TRUE(fetch(port, request).status == 200) << "still serving";
  EXPECT_EQ(server.read_stderr(), "");
}

// One worker with far more connections ready at once than one epoll batch
// holds: the rest of the ready list is served too, with no new edge needed.
TEST(Hardening, OneWorkerServesMoreReadyConnectionsThanABatch) {
  const std::size_t target = 1200;
  ASSERT_GE(raise_open_files(target + 256), target + 64);
  TempDir dir;
  unsigned short port = free_port();
  write_settings(dir, port);
  dir.write("site/website.css", std::string(100, 'c'));
  std::optional<ServerProcess> server;
  {
    ChildLimits one_cpu(0, true);
    server.emplace(dir.path());
  }
  ASSERT_TRUE(server->wait_listening(port));
  Swarm swarm;
  ASSERT_EQ(swarm.open(port, target, 30s), target);
  std::this_thread::sleep_for(200ms);  // every connection handed over and idle
  for (int round = 0; round < 3; ++round) {
    Swarm::Round r = swarm.request_all("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n", 200, 100, 20s);
    EXPECT_EQ(r.answered, target) << "round " << round << ": " << r.failed << " failed, " << r.pending << " unanswered";
  }
}

}  // namespace
}  // namespace tessel::testing
