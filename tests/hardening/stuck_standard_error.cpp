// Standard error a pipe that no one reads (a stuck log collector) while every
// page fails and says why there: the workers never wait on it. Static files
// are still answered, the lines that could not be written are dropped and
// counted, and a stop signal still ends the process.
// TESSEL_TEST_BINARY runs this against another build of the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Whole lines read from `fd` up to and with the first that holds `last`; a
// note in place of that line when none came within `limit`.
std::vector<std::string> read_lines_until(int fd, const std::string& last, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string pending;
  const auto end = steady::now() + limit;
  for (;;) {
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      if (lines.back().find(last) != std::string::npos) return lines;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  lines.push_back("(no line with '" + last + "' came)");
  return lines;
}

TEST(StuckStandardError, FailingPagesNeverHoldUpTheServer) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int err_read = ends[0];
  const int err_write = ::fcntl(ends[1], F_DUPFD, 10);  // without close-on-exec: the server inherits it
  ASSERT_GE(err_write, 0);
  ::close(ends[1]);

  TempDir dir;
  const unsigned short port = free_port();
  // A directory where the hash file should be: every page fails.
  ASSERT_EQ(::mkdir((dir.path() + "/hash").c_str(), 0755), 0);
  write_settings(dir, port, "hash-files = true\nhash-file = \"" + dir.path() + "/hash\"\n");
  dir.write("site/pkg/tessel.js", "export default function init() {}\n");
  dir.write("site/website.css", "body { margin: 0; }\n");
  const std::string fd = std::to_string(err_write);
  std::optional<ServerProcess> started;
  {
    ChildLimits one_worker(0, true);  // one processor: every request shares the one worker
    started.emplace(dir.path(), std::vector<std::string>{},
                    std::vector<std::string>{"/bin/bash", "-c", "exec \"$0\" 2>&" + fd + " " + fd + ">&-"});
  }
  ServerProcess& server = *started;
  ::close(err_write);
  ASSERT_TRUE(server.wait_listening(port));

  // A failing page closes its connection without an answer. The pipe holds
  // about a thousand of their lines, the queue before it as many; many more than that are sent.
  int pages = 0, held = 0;
  const auto end = steady::now() + 20s;
  for (; pages < 6000 && held < 5 && steady::now() < end; ++pages) {
    Client c(port);
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    held += !c.closed_within(1s);
  }
  int answered = 0;
  for (int i = 0; i < 4; ++i) {
    Client c(port);
    c.send("GET /pkg/tessel.js HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read_response(false, 3s);
    answered += r.complete && r.status == 200;
  }
  print_figures("stuck_standard_error",
                {{"failing_pages", pages}, {"pages_held", held}, {"files_answered_of_4", answered}});
  EXPECT_EQ(held, 0) << "a failing page held its connection: a worker waits on standard error";
  EXPECT_EQ(pages, 6000);
  EXPECT_EQ(answered, 4);

  // Once the pipe is read again, every line is whole and the next one that
  // goes through counts those that were lost.
  if (held == 0) {
    // No line holds a newline: this reads until 300 ms pass without one (the log's queue is out).
    auto lines = read_lines_until(err_read, "\n", 300ms);
    lines.pop_back();
    Client c(port);
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.closed_within(3s));
    for (std::string& line : read_lines_until(err_read, "earlier lines dropped)", 5s)) lines.push_back(line);
    for (const std::string& line : lines) ASSERT_EQ(line.rfind("failed to read hash file: ", 0), 0u) << line;
    EXPECT_GT(lines.size(), 1000u);
    EXPECT_LT(lines.size(), 6000u);
  }

  const auto stop_sent = steady::now();
  server.signal(SIGTERM);
  auto out = server.wait_exit(10s);
  ::close(err_read);
  ASSERT_TRUE(out.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(out->exit_status, 0);
  print_figures(
      "stuck_standard_error_stop",
      {{"stop_ms", std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - stop_sent).count()}});
}

}  // namespace
}  // namespace tessel::testing
