// The one time-out a connection waits on at a time: which it is, and what
// happens when it runs out.
#include "server/connection.hpp"

#include <chrono>

#include "http/limits.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
using clock = std::chrono::steady_clock;
}  // namespace

void Connection::on_deadline() {
  Wait expired = waiting_on_;
  DeadlineList<Connection>::unlink(this, &Connection::timer);
  waiting_on_ = Wait::none;
  switch (expired) {
    case Wait::head:
      // A request head did not arrive in time: 408, then close.
      std::string().swap(in_);
      held_ = false;
      append_error(408);
      close_after_write_ = true;
      break;
    case Wait::keep_alive:
      begin_lingering_close();
      break;
    default:  // a stalled body or output, or the end of a lingering close
      close();
      return;
  }
  drive();
}

void Connection::arm_deadline() {
  Wait want;
  if (phase_ == Phase::lingering)
    want = Wait::closing;
  else if (waiting_write_)
    want = Wait::output;
  else if (waiting_pool_)
    want = Wait::none;  // our own file read, not the peer's doing
  else if (phase_ == Phase::idle)
    want = Wait::keep_alive;
  else if (reader_.in_body())
    want = Wait::body;
  else
    want = Wait::head;  // a head that has not arrived in full; progress does not extend it
  bool rearm = want != waiting_on_ || (progressed_ && (want == Wait::body || want == Wait::output));
  progressed_ = false;
  if (!rearm) return;
  auto now = clock::now();
  if (want == Wait::body) {
    // The answer is out when the body's wait starts; from then on the body
    // is read for at most the discard limit in all, so progress no longer
    // extends a wait past it.
    if (waiting_on_ != Wait::body)
      body_ends_by_ = now + limits::body_discard_limit;
    else if (now + limits::body_stall_timeout > body_ends_by_)
      return;
  }
  waiting_on_ = want;
  switch (want) {
    case Wait::none:
      DeadlineList<Connection>::unlink(this, &Connection::timer);
      break;
    case Wait::head:
      worker_.head_list().push(this, &Connection::timer, now);
      break;
    case Wait::keep_alive:
      worker_.keep_alive_list().push(this, &Connection::timer, now);
      break;
    case Wait::body:
      worker_.body_list().push(this, &Connection::timer, now);
      break;
    case Wait::output:
      worker_.output_list().push(this, &Connection::timer, now);
      break;
    case Wait::closing:
      worker_.closing_list().push(this, &Connection::timer, now);
      break;
  }
}

}  // namespace tessel
