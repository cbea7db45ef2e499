// Connections waiting on one fixed time-out, in the order they started
// waiting. With one duration per list, that order is also deadline order,
// so a periodic tick only looks at the front: no timer per connection.
#pragma once

#include <chrono>

namespace tessel {

template <typename Node>
class DeadlineList {
 public:
  using clock = std::chrono::steady_clock;

  struct Hook {
    Node* prev = nullptr;
    Node* next = nullptr;
    DeadlineList* list = nullptr;
    clock::time_point deadline{};
  };

  explicit DeadlineList(clock::duration timeout) : timeout_(timeout) {}

  void push(Node* node, Hook Node::*hook, clock::time_point now) {
    Hook& h = node->*hook;
    if (h.list) h.list->remove(node, hook);
    h.list = this;
    h.deadline = now + timeout_;
    h.prev = tail_;
    h.next = nullptr;
    (tail_ ? (tail_->*hook).next : head_) = node;
    tail_ = node;
  }

  static void unlink(Node* node, Hook Node::*hook) {
    if (DeadlineList* list = (node->*hook).list) list->remove(node, hook);
  }

  // The front node when its deadline has passed, else null.
  Node* expired(Hook Node::*hook, clock::time_point now) const {
    return head_ && (head_->*hook).deadline <= now ? head_ : nullptr;
  }

 private:
  void remove(Node* node, Hook Node::*hook) {
    Hook& h = node->*hook;
    (h.prev ? (h.prev->*hook).next : head_) = h.next;
    (h.next ? (h.next->*hook).prev : tail_) = h.prev;
    h = Hook{};
  }

  clock::duration timeout_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace tessel
