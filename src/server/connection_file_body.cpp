// A file body after its head: the sender chosen for it once per answer, the
// one place where a sender is replaced, the body's step of the run loop, and
// the reads the blocking pool makes for a copied body.
#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "server/copied_body.hpp"
#include "server/page_cache.hpp"
#include "server/sender_slots.hpp"
#include "server/sendfile_body.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
// The connection's segment size now, or 0. It is bounded by half the largest
// window the peer offered, which only grows.
int segment_size(int socket) {
  int segment = 0;
  socklen_t size = sizeof segment;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, &size) == 0 ? segment : 0;
}
}  // namespace

void Connection::start_file_body(FileBody body) { body_ = choose_sender(std::move(body)); }

// Small bodies and those the disk must read are copied in behind their head.
// Cached ones go by sendfile after their head once the connection sends short
// segments at once (TCP_NODELAY): those up to one read batch only when the
// socket's segments are large, since page-cache pages in small segments cost
// more than a copy. Without TCP_NODELAY a head sent apart would leave the
// body's last segment waiting for the peer's delayed acknowledgement, so such
// a body is copied in behind its head, to go out with it in one write; a
// larger one still goes by sendfile, its head held back by MSG_MORE.
SenderPtr Connection::choose_sender(FileBody body) {
  const ServerLimits& limits = worker_.limits();
  const bool cached = body.length >= limits.smallest_sendfile_body &&
                      (body.in_page_cache || range_in_page_cache(body.file.get(), body.offset, body.length));
  const bool large = body.length > limits.copied_body_limit;
  if (cached && (large || has_large_segments()) && (set_no_delay() || large))
    return worker_.sender_slots().make<SendfileBody>(std::move(body));
  return worker_.sender_slots().make<CopiedBody>(std::move(body));
}

// Asked until the segments are large once: on the same path they stay so.
bool Connection::has_large_segments() {
  if (!large_segments_) large_segments_ = segment_size(fd_) >= worker_.limits().smallest_sendfile_segment;
  return large_segments_;
}

// Set once per connection, on its first body sent from the page cache.
bool Connection::set_no_delay() {
  if (!no_delay_) {
    int on = 1;
    no_delay_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }
  return no_delay_;
}

BodyPort Connection::body_port() {
  return BodyPort{fd_, queue_, worker_.output(), worker_.limits(), worker_.sender_slots()};
}

void Connection::move_body() {
  const BodyMoved moved = body_->move(body_port());
  if (moved.sent) progressed_ = true;
  switch (moved.outcome) {
    case BodyMoved::moved:
      if (body_->done()) body_.reset();
      return;
    case BodyMoved::socket_full:
      waiting_write_ = true;
      return;
    case BodyMoved::read_in_pool:
      read_chunk_in_pool();
      return;
    case BodyMoved::failed:
      close();
      return;
  }
}

void Connection::body_after_queue_written() {
  body_->queue_written(true);
  if (body_->done()) body_.reset();
}

// The socket is full, and `pending` holds what it has not taken: the one
// place where a body's sender is replaced.
void Connection::body_after_socket_full(std::string& pending) {
  if (SenderPtr next = body_->socket_full(pending, body_port())) body_ = std::move(next);
  body_->queue_written(false);
}

void Connection::read_chunk_in_pool() {
  std::string& own = queue_.own(worker_.output());  // the bytes must outlive this task
  const std::size_t old = own.size();
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(body_->remaining(), worker_.limits().file_chunk_size));
  own.resize(old + take);
  waiting_pool_ = true;
  const int fd = body_->file();
  const std::uint64_t offset = body_->offset();
  char* into = own.data() + old;
  Worker* worker = &worker_;
  bool submitted = worker_.pool().submit([self = this, worker, fd, offset, take, into] {
    std::size_t got = 0;
    bool failed = false;
    while (got < take) {
      ssize_t n = ::pread(fd, into + got, take - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    worker->post_from_pool([self, failed, take] { self->on_pool_read(failed, take); });
  });
  if (!submitted) {
    // No pool thread could take the read: this answer cannot be finished.
    waiting_pool_ = false;
    close();
  }
}

void Connection::on_pool_read(bool failed, std::size_t got) {
  waiting_pool_ = false;
  if (phase_ == Phase::closed) {
    queue_.release();
    body_.reset();
    worker_.retire(this);
    return;
  }
  if (failed) {
    close();  // the file shrank or failed: the promised length cannot be kept
    return;
  }
  body_->read_by_pool(got);
  drive();
}

}  // namespace tessel
