/*
 * Moves pending bytes between the shared buffer and the connection's own, keeping their order and
 * making sent_ count from the front of whichever buffer holds them.
 */
#include "server/output_queue.hpp"

namespace tessel {

std::string& OutputQueue::pending_of_both(std::string& shared) {
  if (!shared.empty()) {
    own_ += shared;
    shared.clear();
  }
  return own_;
}

std::string& OutputQueue::for_reading(std::string& shared) {
  if (!own_.empty()) {
    // Copies only the unsent tail: "abcdef" with sent_ at 2 puts "cdef" in front.
    shared.insert(0, own_, sent_);
    own_.clear();
    sent_ = 0;
  }
  return shared;
}

std::string& OutputQueue::own(std::string& shared) {
  std::string& buffer = pending(shared);
  if (&buffer != &own_) {
    own_.append(buffer);
    buffer.clear();
  }
  return own_;
}

void OutputQueue::keep(std::string& buffer) {
  if (&buffer != &own_) {
    own_.assign(buffer, sent_);
    sent_ = 0;
    buffer.clear();
  }
  if (own_.capacity() > 2 * own_.size()) own_.shrink_to_fit();  // what waits, not a read batch
}

void OutputQueue::release() {
  std::string().swap(own_);
  sent_ = 0;
}

}  // namespace tessel
