#include "server/splice_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessel {

namespace {
constexpr std::size_t page = 4096;
// A socket takes a pipe's contents in sends of at most this many page slots.
constexpr std::uint64_t slots_per_send = 16;

// The front takes a slot per page it fills, the body one per page it touches.
std::uint64_t front_slots(std::size_t front) { return (front + page - 1) / page; }
std::uint64_t slots_of(std::size_t front, std::uint64_t offset, std::uint64_t length) {
  return front_slots(front) + (offset + length + page - 1) / page - offset / page;
}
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
  return length != 0 && slots_of(front, offset, length) <= capacity_ / page;
}

// Every send but the last is marked as having more to follow, so a segment it
// leaves part-filled waits for the next one. But an acknowledgement that comes
// in between two sends pushes that segment out short, and the answer's last
// segment, short as well, then waits until the peer acknowledges it, which
// the peer delays by some 40 ms. Nothing of the answer is in flight between
// two sends when the first one fills no segment, so: one send, or two of
// which the first is shorter than a segment.
bool SplicePipe::keeps_segments_whole(std::size_t front, std::uint64_t offset, std::uint64_t length, int segment) {
  std::uint64_t slots = slots_of(front, offset, length);
  if (slots <= slots_per_send) return true;
  if (slots > 2 * slots_per_send || segment <= 0) return false;
  std::uint64_t first = std::min<std::uint64_t>(front, slots_per_send * page);
  if (std::uint64_t taken = front_slots(front); taken < slots_per_send) {
    std::uint64_t first_body_slot = page - offset % page;
    first += std::min<std::uint64_t>(length, first_body_slot + (slots_per_send - taken - 1) * page);
  }
  return first < static_cast<std::uint64_t>(segment);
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
