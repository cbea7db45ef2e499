#include "server/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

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
  return SplicePipe(std::move(read_end), std::move(write_end), static_cast<std::size_t>(size));
}

bool SplicePipe::fits(std::size_t front, std::uint64_t offset, std::uint64_t length) const {
  if (length == 0) return false;
  std::uint64_t slots = (front + page - 1) / page;
  slots += (offset + length + page - 1) / page - offset / page;
  return slots <= capacity_ / page;
}

SpliceOutcome SplicePipe::send(int socket, std::string_view front, int file, std::uint64_t offset,
                               std::uint64_t length, bool more, std::string& left) {
  held_ = 0;
  while (held_ < front.size()) {
    ssize_t n = ::write(write_.get(), front.data() + held_, front.size() - held_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drain(nullptr);
      return SpliceOutcome::failed;
    }
    held_ += static_cast<std::size_t>(n);
  }
  loff_t at = static_cast<loff_t>(offset);
  std::uint64_t moved = 0;
  while (moved < length) {
    ssize_t n = ::splice(file, &at, write_.get(), nullptr, length - moved, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drain(nullptr);
      return n == 0 ? SpliceOutcome::file_short : SpliceOutcome::failed;
    }
    moved += static_cast<std::uint64_t>(n);
    held_ += static_cast<std::size_t>(n);
  }
  while (held_ > 0) {
    unsigned flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0u);
    ssize_t n = ::splice(read_.get(), nullptr, socket, nullptr, held_, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!drain(&left)) return SpliceOutcome::failed;
      return SpliceOutcome::socket_full;
    }
    if (n <= 0) {
      drain(nullptr);
      return SpliceOutcome::failed;
    }
    held_ -= static_cast<std::size_t>(n);
  }
  return SpliceOutcome::sent;
}

bool SplicePipe::drain(std::string* into) {
  char discard[page];
  bool whole = true;
  while (held_ > 0) {
    std::size_t old = into ? into->size() : 0;
    if (into) into->resize(old + held_);
    char* where = into ? into->data() + old : discard;
    std::size_t want = into ? held_ : std::min(held_, sizeof discard);
    ssize_t n = ::read(read_.get(), where, want);
    if (into) into->resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    held_ -= static_cast<std::size_t>(n);
  }
  held_ = 0;
  if (!whole) broken_ = true;
  return whole;
}

}  // namespace tessel
