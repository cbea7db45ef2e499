#include "server/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessel {

namespace {
constexpr std::size_t page = 4096;
}  // namespace

std::optional<SplicePipe> SplicePipe::open(std::size_t wanted) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // A larger pipe is asked for; a system that allows less leaves the default.
  if (::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(wanted)) < 0 && errno != EPERM && errno != EBUSY)
    return std::nullopt;
  int size = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  if (size <= 0) return std::nullopt;
  UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // without it, bytes are read out instead
  return SplicePipe(std::move(read_end), std::move(write_end), std::move(sink), static_cast<std::size_t>(size));
}

bool SplicePipe::fits(std::size_t front, std::uint64_t offset, std::uint64_t length) const {
  if (length == 0) return false;
  std::uint64_t slots = (front + page - 1) / page;
  slots += (offset + length + page - 1) / page - offset / page;
  return slots <= capacity_ / page;
}

SpliceResult SplicePipe::send(int socket, std::string_view front, int file, std::uint64_t offset,
                              std::uint64_t length) {
  held_ = 0;
  while (held_ < front.size()) {
    ssize_t n = ::write(write_.get(), front.data() + held_, front.size() - held_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      discard();
      return {SpliceOutcome::failed};
    }
    held_ += static_cast<std::size_t>(n);
  }
  loff_t at = static_cast<loff_t>(offset);
  std::uint64_t moved = 0;
  while (moved < length) {
    ssize_t n = ::splice(file, &at, write_.get(), nullptr, length - moved, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && held_ > 0)
      break;  // the pipe is full: what it holds goes now, the rest of the body next time
    if (n <= 0) {
      discard();
      return {n == 0 ? SpliceOutcome::file_short : SpliceOutcome::failed};
    }
    moved += static_cast<std::uint64_t>(n);
    held_ += static_cast<std::size_t>(n);
  }
  std::size_t sent = 0;
  while (held_ > 0) {
    ssize_t n = ::splice(read_.get(), nullptr, socket, nullptr, held_, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      discard();
      return {SpliceOutcome::socket_full, sent};
    }
    if (n <= 0) {
      discard();
      return {SpliceOutcome::failed, sent};
    }
    held_ -= static_cast<std::size_t>(n);
    sent += static_cast<std::size_t>(n);
  }
  return {SpliceOutcome::sent, sent};
}

void SplicePipe::discard() {
  while (held_ > 0 && sink_) {
    ssize_t n = ::splice(read_.get(), nullptr, sink_.get(), nullptr, held_, SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held_ -= static_cast<std::size_t>(n);
  }
  char scratch[page];
  while (held_ > 0) {
    ssize_t n = ::read(read_.get(), scratch, std::min(held_, sizeof scratch));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;  // bytes may be left behind: the worker replaces the pipe
      break;
    }
    held_ -= static_cast<std::size_t>(n);
  }
  held_ = 0;
}

}  // namespace tessel
