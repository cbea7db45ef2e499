// Storage for one worker's body senders. A sender's slot goes back to the
// worker's free list when its body is done, and the next file body takes
// it, so that an answer with a file body allocates nothing once the worker
// has as many slots as it has bodies under way at once.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "server/body_sender.hpp"

namespace tessel {

class SenderSlots {
 public:
  // Room for each sender class (copied_body.hpp, sendfile_body.hpp).
  static constexpr std::size_t slot_size = 64;

  SenderSlots() = default;
  // Every sender made here must be gone.
  ~SenderSlots();
  SenderSlots(const SenderSlots&) = delete;
  SenderSlots& operator=(const SenderSlots&) = delete;

  template <class Sender>
  SenderPtr make(FileBody body) {
    static_assert(sizeof(Sender) <= slot_size && alignof(Sender) <= alignof(std::max_align_t));
    void* slot = take();
    Sender* sender = new (slot) Sender(std::move(body));  // moves only: does not throw
    sender->slots_ = this;
    return SenderPtr(sender);
  }

 private:
  friend struct ReturnSender;
  struct Free {
    Free* next;
  };

  void* take();
  void give(void* slot) noexcept;

  Free* free_ = nullptr;
};

}  // namespace tessel
