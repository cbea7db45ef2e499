// The one time-out a connection waits on at a time: which it is, when it is
// renewed, and what happens when it runs out, all from its entry in the
// limits' time-out table (ServerLimits::timeouts).
#include "server/connection.hpp"

#include <chrono>

#include "server/worker.hpp"

namespace tessel {

// What the connection waits for in its present state.
Wait Connection::waiting_for() const {
  if (phase_ == Phase::closing) return Wait::closing;
  if (waiting_write_) return Wait::output;
  if (waiting_pool_) return Wait::none;  // our own file read, not the peer's doing
  if (phase_ == Phase::keep_alive) return Wait::keep_alive;
  if (reader_.in_body()) return Wait::body;
  return Wait::head;  // a head that has not arrived in full
}

void Connection::on_deadline() {
  Wait expired = waiting_on_;
  DeadlineList<Connection>::unlink(this, &Connection::timer);
  waiting_on_ = Wait::none;
  switch (worker_.limits().timeout(expired).expiry) {
    case Expiry::answer_408:
      std::string().swap(in_);
      held_ = false;
      append_error(408);
      close_after_write_ = true;
      break;
    case Expiry::begin_closing:
      begin_closing();
      break;
    case Expiry::close:
      close();
      return;
  }
  drive();
}

void Connection::arm_deadline() {
  Wait want = waiting_for();
  const Timeout& rule = worker_.limits().timeout(want);
  bool rearm = want != waiting_on_ || (progressed_ && rule.renewed_by_progress);
  progressed_ = false;
  if (!rearm) return;
  if (want == Wait::none) {
    DeadlineList<Connection>::unlink(this, &Connection::timer);
    waiting_on_ = want;
    return;
  }
  auto now = worker_.now();
  auto now_ms =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  if (want != waiting_on_)
    wait_began_ = now_ms;
  else if (rule.at_most.count() > 0 &&
           std::chrono::milliseconds(static_cast<std::uint32_t>(now_ms - wait_began_)) + rule.after > rule.at_most)
    return;  // progress no longer extends the wait past its bound in all
  waiting_on_ = want;
  worker_.waiting_on(want).push(this, &Connection::timer, now);
}

}  // namespace tessel
