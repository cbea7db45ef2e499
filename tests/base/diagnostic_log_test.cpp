#include "base/diagnostic_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Whole lines, up to and with the first that starts with `last`; the lines
  // read so far when `limit` passes.
  std::vector<std::string> read_until(const std::string& last, std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        if (lines.back().rfind(last, 0) == 0) return lines;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{read, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (!pending.empty()) lines.push_back(pending + "<torn>");
    return lines;
  }
  std::string pending;
};

// Lines from several threads arrive whole, each thread's in its order, and
// a line is always one line.
TEST(DiagnosticLog, LinesFromManyThreadsArriveWhole) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  std::vector<std::string> lines;
  {
    DiagnosticLog log(pipe.write, 1 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.write("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(log.write("two\nparts"));
    lines = pipe.read_until("two");
  }
  ASSERT_EQ(lines.size(), 801u);
  int next[4] = {};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    int t = line[7] - '0';
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t])) << "out of order or torn";
    ++next[t];
  }
  EXPECT_EQ(lines.back(), "two parts");
}

// The line without its drop note, and the count the note gives (0 without one).
std::pair<std::string, std::size_t> without_note(const std::string& line) {
  const std::string end = " earlier lines dropped)";
  const std::size_t open = line.rfind(" (");
  if (open == std::string::npos || !line.ends_with(end)) return {line, 0};
  return {line.substr(0, open), std::stoul(line.substr(open + 2))};
}

// Nobody reads the pipe: every write returns at once and what does not fit
// is dropped. Once the pipe is read, every line is whole, and the lines that
// went through say, together, how many were lost.
TEST(DiagnosticLog, StuckDescriptorDropsAndCountsLines) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  DiagnosticLog log(pipe.write, 4096);
  const std::string line(99, 'x');  // 100 bytes with its newline
  const int written = 3000;         // 300 KB: well past the pipe and the queue
  auto writes = std::async(std::launch::async, [&] {
    std::size_t refused = 0;
    for (int i = 0; i < written; ++i) refused += !log.write(line);
    return refused;
  });
  ASSERT_EQ(writes.wait_for(10s), std::future_status::ready) << "a write waited on the descriptor";
  const std::size_t refused = writes.get();
  EXPECT_GT(refused, 0u);

  // Lines are written in the order they were queued: those before "after" are all that went through.
  log.write("after");
  auto delivered = pipe.read_until("after");
  ASSERT_FALSE(delivered.empty());
  ASSERT_EQ(without_note(delivered.back()).first, "after");
  std::size_t counted = 0;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    auto [text, dropped] = without_note(delivered[i]);
    if (i + 1 < delivered.size()) {
      ASSERT_EQ(text, line);
    }
    counted += dropped;
  }
  EXPECT_EQ(counted, refused);
  EXPECT_EQ(delivered.size() - 1 + refused, static_cast<std::size_t>(written));
  log.write("again");
  EXPECT_EQ(pipe.read_until("again"), std::vector<std::string>{"again"}) << "each loss is reported once";
}

// Lines longer than the limit are cut; a descriptor that cannot be written
// loses its lines without holding anyone up.
TEST(DiagnosticLog, LongLinesAreCutAndBadDescriptorsRefused) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  {
    DiagnosticLog log(pipe.write, 1 << 16);
    log.write(std::string(DiagnosticLog::longest_line + 100, 'y'));
    EXPECT_EQ(pipe.read_until("y"), std::vector<std::string>{std::string(DiagnosticLog::longest_line, 'y')});
  }
  int closed = ::dup(pipe.write);
  ASSERT_GE(closed, 0);
  ::close(closed);
  DiagnosticLog nowhere(closed, 1 << 16);
  EXPECT_FALSE(nowhere.write("lost"));
}

}  // namespace
}  // namespace tessel
