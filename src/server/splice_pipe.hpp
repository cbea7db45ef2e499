// A pipe that carries one answer at a time from a worker to a socket: the
// bytes in front of a file body are written into it, the body's page-cache
// pages are moved in behind them, and the socket takes the lot in one call,
// so the body is never copied in user memory and head and body share
// packets. Whoever fills the pipe empties it again before the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace tessel {

enum class SpliceOutcome : unsigned char {
  sent,       // everything reached the socket
  socket_full,  // the socket took part; the rest is in `left`
  file_short,   // the file ended before the promised length
  failed,       // the socket (or the pipe) failed
};

class SplicePipe {
 public:
  // A non-blocking pipe of at least `wanted` bytes, or nothing when the
  // system refuses one; `capacity()` tells what it holds.
  static std::optional<SplicePipe> open(std::size_t wanted);

  std::size_t capacity() const { return capacity_; }
  // After a failure that may have left bytes behind: the pipe must go.
  bool broken() const { return broken_; }
  // Whether `front` bytes and a body of `length` bytes from `offset` fit in
  // one pass: the body takes a page slot for every page it touches.
  bool fits(std::size_t front, std::uint64_t offset, std::uint64_t length) const;

  // Sends `front`, then `length` bytes of `file` from `offset`, to `socket`.
  // `more` tells the socket more of this answer follows. On `socket_full`
  // the bytes the socket did not take are appended to `left`. On every
  // outcome the pipe is empty again.
  SpliceOutcome send(int socket, std::string_view front, int file, std::uint64_t offset, std::uint64_t length,
                     bool more, std::string& left);

 private:
  SplicePipe(UniqueFd read_end, UniqueFd write_end, std::size_t capacity)
      : read_(std::move(read_end)), write_(std::move(write_end)), capacity_(capacity) {}
  // Reads whatever the pipe holds into `into` (or drops it when null).
  bool drain(std::string* into);

  UniqueFd read_;
  UniqueFd write_;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;  // bytes in the pipe during a call
  bool broken_ = false;
};

}  // namespace tessel
