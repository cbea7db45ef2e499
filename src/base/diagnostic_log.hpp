// Lines for standard error from threads that must never wait on it. A worker
// hands its line to a bounded queue and goes on; one writer thread of the log
// writes the queue out with ordinary blocking writes. When standard error is
// not drained (a stuck log collector, a full pipe, a terminal on hold), only
// that writer waits: lines that do not fit the queue are dropped and counted,
// and the next line that fits says how many went before it.
//
// Why a writer thread rather than a write that cannot block: O_NONBLOCK
// belongs to the open file description, which standard error shares with
// every process holding it (the service manager's journal stream, a shell's
// terminal), so setting it changes their writes too. send(MSG_DONTWAIT) works
// on sockets only, and may take part of a line, leaving it torn for the next.
// poll() with no time-out and then a write of at most PIPE_BUF bytes is
// atomic on a pipe, but another process writing to the same pipe can fill it
// between the two calls, and the write then blocks; a terminal stopped by
// flow control blocks the same way. The queue makes no assumption about the
// descriptor, and a worker's cost is a lock, a copy and a wake-up.
//
// The writer holds its own duplicate of the descriptor and ends when its log
// does and the queue is empty; it is never waited for, so a writer stuck in a
// write does not hold up the process's exit.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tessel {

class DiagnosticLog {
 public:
  // Lines go to (a duplicate of) `fd`; at most `capacity` bytes of them wait.
  DiagnosticLog(int fd, std::size_t capacity);
  // Lines still queued are written if the writer gets to them.
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // Queues `line` with a newline, cut to `longest_line` bytes; never waits
  // for the descriptor. False when the line was dropped (the queue full, or
  // no writer could be started) and counted.
  bool write(std::string_view line) noexcept;

  static constexpr std::size_t longest_line = 4096;

 private:
  struct Shared;
  static void write_out(const std::shared_ptr<Shared>& shared, int fd);
  bool start_writer();

  std::shared_ptr<Shared> shared_;
};

// The process's standard error, 64 KiB of lines at most waiting.
void log_diagnostic(std::string_view line) noexcept;

}  // namespace tessel
