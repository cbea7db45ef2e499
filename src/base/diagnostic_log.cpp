#include "base/diagnostic_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessel {

struct DiagnosticLog::Shared {
  int fd = -1;  // the caller's; the writer writes to its own duplicate
  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::string queued;  // whole lines, `capacity` reserved when the writer starts
  std::size_t queued_lines = 0;
  std::size_t dropped = 0;  // lines lost since the last one queued
  bool writer_started = false;
  bool ended = false;  // the log is gone: the writer ends once the queue is out
};

namespace {

constexpr std::string_view dropped_before = " (";
constexpr std::string_view dropped_after = " earlier lines dropped)";

// Blocking, whole: only the writer thread calls it.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Another holder of the open file description made it non-blocking.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // a closed pipe, a full disk: these lines are lost
  }
  return true;
}

}  // namespace

DiagnosticLog::DiagnosticLog(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  shared_->capacity = capacity;
}

DiagnosticLog::~DiagnosticLog() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
  }
  shared_->wake.notify_one();
}

// Under the lock. The writer takes no signal: stop signals stay with the
// threads that handle them, and a closed pipe fails its write with EPIPE.
bool DiagnosticLog::start_writer() {
  Shared& s = *shared_;
  int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  sigset_t all, before;
  sigfillset(&all);
  bool started = false;
  try {
    s.queued.reserve(s.capacity);
    if (pthread_sigmask(SIG_SETMASK, &all, &before) == 0) {
      try {
        std::thread(write_out, shared_, fd).detach();
        started = true;
      } catch (...) {
      }
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  } catch (...) {
  }
  if (!started) {
    ::close(fd);
    return false;
  }
  s.writer_started = true;
  return true;
}

// The thread keeps its own copy of `shared` for as long as it runs.
void DiagnosticLog::write_out(const std::shared_ptr<Shared>& shared, int fd) {
  Shared& s = *shared;
  try {
    std::string writing;
    writing.reserve(s.capacity);
    for (;;) {
      std::size_t lines = 0;
      {
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.ended || !s.queued.empty(); });
        if (s.queued.empty()) break;
        writing.swap(s.queued);
        lines = s.queued_lines;
        s.queued_lines = 0;
      }
      bool written = write_all(fd, writing);
      writing.clear();
      if (!written) {
        std::lock_guard lock(s.mutex);
        s.dropped += lines;
      }
    }
  } catch (...) {
    // Only a failed allocation or lock: the next line starts another writer.
    std::lock_guard lock(s.mutex);
    s.writer_started = false;
  }
  ::close(fd);
}

bool DiagnosticLog::write(std::string_view line) noexcept {
  Shared& s = *shared_;
  line = line.substr(0, std::min(line.size(), longest_line));
  try {
    std::lock_guard lock(s.mutex);
    if (!s.writer_started && !start_writer()) {
      ++s.dropped;
      return false;
    }
    char count[24];
    std::size_t count_size = 0;
    if (s.dropped > 0)
      count_size = static_cast<std::size_t>(std::to_chars(count, count + sizeof count, s.dropped).ptr - count);
    const std::size_t note_size = count_size > 0 ? dropped_before.size() + count_size + dropped_after.size() : 0;
    if (s.queued.size() + line.size() + note_size + 1 > s.capacity) {
      ++s.dropped;
      return false;
    }
    const std::size_t at = s.queued.size();
    s.queued.append(line);
    std::replace(s.queued.begin() + static_cast<std::ptrdiff_t>(at), s.queued.end(), '\n', ' ');  // one line each
    if (note_size > 0) {
      s.queued.append(dropped_before);
      s.queued.append(count, count_size);
      s.queued.append(dropped_after);
    }
    s.queued.push_back('\n');
    ++s.queued_lines;
    s.dropped = 0;
  } catch (...) {
    return false;  // the lock failed: nothing to count under
  }
  s.wake.notify_one();
  return true;
}

void log_diagnostic(std::string_view line) noexcept {
  // Never destroyed: its writer may still be in a write when the process exits.
  static DiagnosticLog* const log = []() noexcept -> DiagnosticLog* {
    try {
      return new DiagnosticLog(STDERR_FILENO, 65536);
    } catch (...) {
      return nullptr;
    }
  }();
  if (log) log->write(line);
}

}  // namespace tessel
