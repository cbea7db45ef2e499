// The server started with few file descriptors: more clients connect than it
// can take. Accepting pauses instead of failing, every client is served once
// descriptors are free again, files that cannot be opened meanwhile are the
// server's error and not "not found", and nothing is printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

TEST(Hardening, DescriptorsExhaustedPausesAcceptingAndRecovers) {
  TempDir dir;
  unsigned short port = free_port();
  write_settings(dir, port);
  dir.write("site/website.css", "body { margin: 0; }\n");
  std::optional<ServerProcess> server;
  {
    ChildLimits limits(48, true);
    server.emplace(dir.path());
  }
  ASSERT_TRUE(server->wait_listening(port));
  const int base_fds = open_descriptors(server->pid());

  // Far more clients than descriptors; each asks for a page on a persistent
  // connection and keeps it open.
  constexpr int clients = 120;
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < clients; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->connected()) << "the kernel's backlog takes the connection " << i;
    held.back()->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  std::vector<bool> answered(clients, false);
  int first_wave = 0;
  // One short window for all (well inside the keep-alive time-out, which
  // would free descriptors by itself).
  const auto window_end = std::chrono::steady_clock::now() + 1500ms;
  for (int i = 0; i < clients; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window_end - std::chrono::steady_clock::now());
    auto r = held[i]->read_response(false, std::max(left, std::chrono::milliseconds(1)));
    answered[i] = r.status == 200 && r.complete;
    first_wave += answered[i];
  }
  const int peak_fds = open_descriptors(server->pid());
  EXPECT_GT(first_wave, 0);
  EXPECT_LT(first_wave, clients) << "the limit should have stopped the server from taking everyone";

  // Free the server's descriptors: the answered clients leave, the rest are
  // accepted after the pause and answered.
  for (int i = 0; i < clients; ++i)
    if (answered[i]) held[i].reset();
  int second_wave = 0, unanswered = 0;
  for (int i = 0; i < clients; ++i) {
    if (answered[i]) continue;
    auto r = held[i]->read_response(false, 10s);
    if (r.status == 200 && r.complete) {
      ++second_wave;
      held[i].reset();  // and leave, making room for the next
    } else {
      ++unanswered;
    }
  }
  EXPECT_EQ(unanswered, 0);

  // Serving as before, static files included (they need a descriptor each).
  auto css = fetch(port, "GET /assets/website.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { margin: 0; }\n");

  print_figures("descriptors_exhausted", {{"descriptor_limit", 48},
                                          {"clients", clients},
                                          {"answered_at_once", first_wave},
                                          {"answered_after_pause", second_wave},
                                          {"unanswered", unanswered},
                                          {"server_fds_idle", base_fds},
                                          {"server_fds_peak", peak_fds}});
  EXPECT_EQ(server->read_stderr(), "") << "nothing is printed";
  EXPECT_EQ(server->read_stdout(), "listening on http://127.0.0.1:" + std::to_string(port) + "\n");
  server->signal(SIGTERM);
  auto out = server->wait_exit(10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_status, 0);
}

// At the limit a file that exists cannot be opened. That is the server's own
// failure, answered as the favicon answers one (500 with the system's
// message), never with the 404 that tells browsers, crawlers and caches the
// file does not exist; a path with nothing there is still the empty 404. Once
// descriptors are free the same files are served.
TEST(Hardening, AFileAtTheDescriptorLimitIsAServerErrorNotMissing) {
  TempDir dir;
  const unsigned short port = free_port();
  write_settings(dir, port);
  dir.write("site/pkg/tessel.js", "export default function init() {}\n");
  dir.write("site/website.css", "body { margin: 0; }\n");
  dir.write("site/favicon.ico", std::string("\0\0\1\0", 4));
  constexpr int descriptor_limit = 48;
  std::optional<ServerProcess> server;
  {
    ChildLimits limits(descriptor_limit, true);
    server.emplace(dir.path());
  }
  ASSERT_TRUE(server->wait_listening(port));
  Client asking(port);
  auto get = [&](const std::string& path) {
    asking.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return asking.read_response(false, 3s);
  };
  ASSERT_EQ(get("/pkg/missing.js").status, 404);  // taken by the server

  // Idle connections take every descriptor left; the rest wait in the backlog.
  std::vector<std::unique_ptr<Client>> filling;
  for (int i = 0; i < 2 * descriptor_limit; ++i) filling.push_back(std::make_unique<Client>(port));
  // Every number below the limit in use (an inherited descriptor above it
  // does not count).
  auto full = [&] {
    for (int fd = 0; fd < descriptor_limit; ++fd)
      if (::access(("/proc/" + std::to_string(server->pid()) + "/fd/" + std::to_string(fd)).c_str(), F_OK) != 0)
        return false;
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 3s;
  while (!full() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(full());

  for (const char* path : {"/pkg/tessel.js", "/assets/website.css", "/favicon.ico"}) {
    auto r = get(path);
    ASSERT_TRUE(r.complete) << path;
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.body, "Too many open files (os error 24)") << path;
  }
  auto missing = get("/pkg/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  filling.clear();
  asking.shutdown_write();  // so that the stop does not wait for it
  auto js = fetch(port, "GET /pkg/tessel.js HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "export default function init() {}\n");
  EXPECT_EQ(server->read_stderr(), "") << "nothing is printed";
  server->signal(SIGTERM);
  auto out = server->wait_exit(10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_status, 0);
}

}  // namespace
}  // namespace tessel::testing
