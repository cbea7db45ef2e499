// The connection's run loop: readiness in, one step at a time until it must
// wait, and the close, after the peer has finished or at once.
#include "server/connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <unistd.h>

#include "server/worker.hpp"

namespace tessel {

Connection::Connection(Worker& worker, int fd) : worker_(worker), fd_(fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::start() {
  worker_.add_live(this);
  drive();
}

void Connection::on_events(std::uint32_t events) {
  if (phase_ == Phase::closed) return;
  bool resume = false;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readable_ = true;
    // The peer's end raises no further edge: read on until the kernel says so.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_finished_ = true;
    resume = resume || waiting_read_;
    waiting_read_ = false;
  }
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && waiting_write_) {
    waiting_write_ = false;
    resume = true;
  }
  if (resume) drive();
}

void Connection::drop() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  DeadlineList<Connection>::unlink(this, &Connection::timer);
  waiting_on_ = Wait::none;
  std::string().swap(in_);
  if (!waiting_pool_) queue_.release();  // else a pool read still fills it
  worker_.remove_live(this);
  ::close(fd_);  // also takes it out of the epoll set
  fd_ = -1;
  // A pool read may still use the file; it goes with the connection.
  if (!waiting_pool_) body_.reset();
  worker_.retire(this);
}

void Connection::close() { drop(); }

// Runs the connection until it has to wait, then leaves the worker's shared
// output buffer empty and arms the time-out of what it waits for. Any failure
// inside (an allocation, say) ends this connection and nothing else.
void Connection::drive() {
  try {
    run_until_blocked();
    // Bytes still in the worker's buffer wait in this connection's own queue.
    if (phase_ != Phase::closed && !worker_.output().empty()) queue_.keep(queue_.pending(worker_.output()));
  } catch (...) {
    close();
  }
  if (phase_ == Phase::closed) {
    worker_.output().clear();
    return;
  }
  arm_deadline();
}

// The state machine: the first rule that applies, top to bottom. A body goes
// out before anything behind it; queued answers go out before the
// connection ends or answers more; input is read only when nothing else is
// owed, and only while the kernel has not said that there is none.
Connection::Step Connection::next_step() const {
  // The body's sender says whether the bytes in front go first or it moves
  // the body now (a copied body's chunks join the bytes in front of them in
  // one write; the bytes in front of a body sent by the kernel go first,
  // marked as followed by more, so they share packets with it).
  if (body_) return body_->next(queue_.empty(worker_.output())) == BodyStep::move_body ? Step::move_body : Step::write;
  if (!queue_.empty(worker_.output())) return Step::write;
  if (close_after_write_ && phase_ != Phase::closing) return Step::finish;
  if (held_) return Step::answer_held;
  return readable_ ? Step::read_input : Step::wait_input;
}

// Everything happens in this one loop, so no amount of input or of a body
// deepens the stack. It stops when the socket is full, a pool read is under
// way, input must wait for its next edge, or the connection is closed.
void Connection::run_until_blocked() {
  while (phase_ != Phase::closed && !waiting_write_ && !waiting_pool_) {
    switch (next_step()) {
      case Step::write:
        flush();
        break;
      case Step::move_body:
        move_body();
        break;
      case Step::finish:
        begin_closing();
        break;
      case Step::answer_held: {
        held_ = false;
        std::string held;
        held.swap(in_);
        on_input(held, false);
        break;
      }
      case Step::wait_input:
      case Step::read_input:
        if (phase_ == Phase::serving && in_.empty() && !reader_.in_body())
          phase_ = Phase::keep_alive;  // every answer is out: the keep-alive time-out starts
        if (!readable_) {
          waiting_read_ = true;  // until the next input edge
          return;
        }
        read_input();
        break;
    }
  }
}

// Reads land in the worker's scratch area; only bytes that must wait for
// more are copied into this connection's own buffer, at their own size.
void Connection::read_input() {
  std::string& scratch = worker_.scratch();
  ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
  if (n < 0 && errno == EINTR) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return;
  }
  if (n <= 0) {
    // The peer's end (or a failure); every complete answer has been written.
    close();
    return;
  }
  progressed_ = true;
  // A short read emptied the socket: the next bytes or the end raise a new edge.
  if (static_cast<std::size_t>(n) < scratch.size() && !peer_finished_) readable_ = false;
  if (phase_ == Phase::closing) return;  // only read until the peer has finished
  if (phase_ == Phase::keep_alive) {
    phase_ = Phase::serving;
    DeadlineList<Connection>::unlink(this, &Connection::timer);
    waiting_on_ = Wait::none;  // a new head starts its own time-out
  }
  std::string_view got(scratch.data(), static_cast<std::size_t>(n));
  if (in_.empty()) {
    on_input(got, false);
  } else {
    in_ += got;
    on_input(in_, true);
  }
}

// Stop sending, then give the peer a moment to finish so that unread input
// does not turn the close into a reset that could destroy the response.
void Connection::begin_closing() {
  if (phase_ == Phase::closed) return;
  if (!readable_ && in_.empty() && !refused_) {
    // Nothing unread: closing sends an orderly end after the queued answer.
    // A refused request's rest may still be on its way, so it waits too.
    close();
    return;
  }
  phase_ = Phase::closing;
  std::string().swap(in_);
  held_ = false;
  if (::shutdown(fd_, SHUT_WR) != 0) close();  // the peer is gone already
}

}  // namespace tessel
