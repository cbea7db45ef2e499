// A connection's output queue: the bytes it has still to send. While nothing
// has to wait they stay in the worker's shared output buffer, where answers
// are written and bodies read; the connection's own buffer takes only what a
// full socket did not, at its own size, and is freed when the queue empties.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

class OutputQueue {
 public:
  bool empty(const std::string& shared) const { return own_.empty() && shared.empty(); }
  std::size_t unsent(const std::string& shared) const { return own_.size() - sent_ + shared.size(); }

  // The buffer the pending bytes are in, for a write: the worker's while our
  // own is empty, else our own with the worker's bytes moved in behind.
  std::string& pending(std::string& shared) { return own_.empty() ? shared : pending_of_both(shared); }
  // The buffer a body is read into, behind the pending bytes: the worker's,
  // with what waits in our own moved in front.
  std::string& for_reading(std::string& shared);
  // Our own buffer with everything pending in it, for bytes that must
  // outlive the current task (a read by the blocking pool).
  std::string& own(std::string& shared);

  // The bytes of `buffer` (as returned above) not yet sent.
  std::string_view unsent_of(const std::string& buffer) const { return {buffer.data() + sent_, buffer.size() - sent_}; }
  void sent(std::size_t bytes) { sent_ += bytes; }
  // Everything in `buffer` is sent.
  void written(std::string& buffer) {
    buffer.clear();
    sent_ = 0;
  }
  // The socket is full: what is unsent of `buffer` waits in our own buffer.
  void keep(std::string& buffer);
  // Frees our own buffer (the queue is empty, or the connection gone).
  void release();

 private:
  std::string& pending_of_both(std::string& shared);

  std::string own_;
  std::size_t sent_ = 0;  // bytes already sent from the front of the pending buffer
};

}  // namespace tessel
