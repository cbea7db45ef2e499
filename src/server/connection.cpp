// The connection's run loop: readiness in, one task run until it must wait,
// and the close, lingering or at once.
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
  if (!waiting_pool_) std::string().swap(out_);  // else a pool read still fills it
  out_sent_ = 0;
  worker_.remove_live(this);
  ::close(fd_);  // also takes it out of the epoll set
  fd_ = -1;
  // A pool read may still use the file; it goes with the connection.
  if (!waiting_pool_) stream_.reset();
  worker_.retire(this);
}

void Connection::close() { drop(); }

// Runs the connection until it has to wait, then leaves the worker's shared
// output buffer empty and arms the time-out of what it waits for. Any failure
// inside (an allocation, say) ends this connection and nothing else.
void Connection::drive() {
  try {
    run_until_blocked();
    if (phase_ != Phase::closed) keep_pending_output();
  } catch (...) {
    close();
  }
  if (phase_ == Phase::closed) {
    worker_.output().clear();
    return;
  }
  arm_deadline();
}

// Bytes still in the worker's buffer move to this connection's own queue.
void Connection::keep_pending_output() {
  std::string& shared = worker_.output();
  if (shared.empty()) return;
  out_ += shared;
  shared.clear();
}

// Everything happens in this one loop, so no amount of input or of a body
// deepens the stack. Reads wait for readiness only once the kernel has said
// there is nothing more, so no readiness edge is missed.
void Connection::run_until_blocked() {
  while (phase_ != Phase::closed && !waiting_write_ && !waiting_pool_) {
    if (stream_ && stream_->spliced) {
      send_spliced();
      continue;
    }
    if (stream_ && stream_->zero_copy) {
      if (!out_.empty() || !worker_.output().empty())
        flush();  // marked as followed by more, so the head and the body share packets
      else
        send_file_chunks();
      continue;
    }
    // A body's chunks join the bytes in front of them in one write.
    if (stream_ && !stream_batch_read_) {
      read_file_chunk();
      continue;
    }
    if (!out_.empty() || !worker_.output().empty()) {
      flush();
      stream_batch_read_ = false;
      continue;
    }
    if (close_after_write_ && phase_ != Phase::lingering) {
      begin_lingering_close();
      continue;
    }
    if (phase_ == Phase::serving && !held_ && in_.empty() && !reader_.in_body())
      phase_ = Phase::idle;  // every answer is out: the keep-alive time-out starts
    if (held_) {
      // Requests that arrived behind a streamed body or a full output queue.
      held_ = false;
      std::string held;
      held.swap(in_);
      on_input(held, false);
      continue;
    }
    if (!readable_) {
      waiting_read_ = true;  // until the next input edge
      return;
    }
    // Reads land in the worker's scratch area; only bytes that must wait for
    // more are copied into this connection's own buffer, at their own size.
    std::string& scratch = worker_.scratch();
    ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      continue;
    }
    if (n <= 0) {
      // The peer's end (or a failure); every complete answer has been written.
      close();
      return;
    }
    progressed_ = true;
    // A short read emptied the socket: the next bytes or the end raise a new edge.
    if (static_cast<std::size_t>(n) < scratch.size() && !peer_finished_) readable_ = false;
    if (phase_ == Phase::lingering) continue;
    if (phase_ == Phase::idle) {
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
}

// Stop sending, then give the peer a moment to finish so that unread input
// does not turn the close into a reset that could destroy the response.
void Connection::begin_lingering_close() {
  if (phase_ == Phase::closed) return;
  if (!readable_ && in_.empty() && !refused_) {
    // Nothing unread: closing sends an orderly end after the queued answer.
    // A refused request lingers: the rest of it may still be on its way.
    close();
    return;
  }
  phase_ = Phase::lingering;
  std::string().swap(in_);
  held_ = false;
  if (::shutdown(fd_, SHUT_WR) != 0) close();  // the peer is gone already
}

}  // namespace tessel
