// A pipe that carries one answer at a time from a worker to a socket: the
// bytes in front of a file body are written into it, the body's page-cache
// pages are moved in behind them, and the socket takes the lot in one call,
// so the body is never copied in user memory and head and body share
// packets. Whatever the socket does not take is dropped from the pipe before
// the call returns (the caller sends it again later from the file), so the
// pipe never holds one connection's bytes while another uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/unique_fd.hpp"

namespace tessel {

enum class SpliceOutcome : unsigned char {
  sent,         // everything the pipe held reached the socket
  socket_full,  // the socket took `sent` bytes, perhaps none
  file_short,   // the file ended before the promised length; nothing was sent
  failed,       // the socket (or the pipe) failed
};

struct SpliceResult {
  SpliceOutcome outcome;
  std::size_t sent = 0;  // bytes the socket took, front first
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
  // Whether a socket whose segments are `segment` bytes takes that pass
  // without a short segment in the middle of it: one short segment there makes
  // the answer's last one wait for the peer's delayed acknowledgement.
  static bool keeps_segments_whole(std::size_t front, std::uint64_t offset, std::uint64_t length, int segment);

  // Sends `front`, then `length` bytes of `file` from `offset`, to `socket`:
  // all of them, or as much as the pipe held in one pass when it filled up
  // (`sent` tells how much). The pipe is empty again on every outcome.
  SpliceResult send(int socket, std::string_view front, int file, std::uint64_t offset, std::uint64_t length);

 private:
  SplicePipe(UniqueFd read_end, UniqueFd write_end, UniqueFd sink, std::size_t capacity)
      : read_(std::move(read_end)), write_(std::move(write_end)), sink_(std::move(sink)), capacity_(capacity) {}
  // Drops what the pipe holds: into /dev/null without a copy, or read out.
  void discard();

  UniqueFd read_;
  UniqueFd write_;
  UniqueFd sink_;  // /dev/null, when it can be opened
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;  // bytes in the pipe during a call
  bool broken_ = false;
};

}  // namespace tessel
