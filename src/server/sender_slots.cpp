/*
 * Keeps free slots in a last-in, first-out list whose links lie in the slots themselves, so giving
 * one back allocates nothing.
 */
#include "server/sender_slots.hpp"

namespace tessel {

void ReturnSender::operator()(BodySender* sender) const noexcept {
  // Read before the destructor runs, since the pointer is part of the sender.
  SenderSlots* slots = sender->slots_;
  sender->~BodySender();
  slots->give(sender);
}

SenderSlots::~SenderSlots() {
  while (free_) {
    Free* next = free_->next;
    ::operator delete(free_);
    free_ = next;
  }
}

void* SenderSlots::take() {
  if (!free_) return ::operator new(slot_size);
  Free* slot = free_;
  free_ = slot->next;
  return slot;
}

void SenderSlots::give(void* slot) noexcept { free_ = new (slot) Free{free_}; }

}  // namespace tessel
