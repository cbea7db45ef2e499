#include "server/connection.hpp"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "http/exchange.hpp"
#include "http/limits.hpp"
#include "http/response_head.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
using clock = std::chrono::steady_clock;

// Whether the first and last byte of the range are in the page cache; a body
// that is can be sent by the kernel without making the worker wait for a disk.
bool is_cached(const auto& stream) {
  char byte;
  for (std::uint64_t at : {stream.offset, stream.offset + stream.remaining - 1}) {
    iovec one{&byte, 1};
    if (::preadv2(stream.file.get(), &one, 1, static_cast<off_t>(at), RWF_NOWAIT) != 1) return false;
  }
  return true;
}
constexpr std::string_view continue_response = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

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
  waiting_on_ = want;
  auto now = clock::now();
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

bool Connection::output_full() const {
  return worker_.output().size() + out_.size() - out_sent_ >= limits::pending_output_limit;
}

// Everything happens in this one loop, so no amount of input or of a body
// deepens the stack. Reads wait for readiness only once the kernel has said
// there is nothing more, so no readiness edge is missed.
void Connection::run_until_blocked() {
  while (phase_ != Phase::closed && !waiting_write_ && !waiting_pool_) {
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

void Connection::on_input(std::string_view data, bool owned) {
  std::size_t used = 0;
  try {
    used = handle_input(data);
  } catch (...) {
    // Nothing may escape a connection task.
    std::string().swap(in_);
    close();
    return;
  }
  if (close_after_write_) {
    in_.clear();
    return;
  }
  if (owned) {
    in_.erase(0, used);
  } else {
    in_.assign(data.substr(used));
  }
  if (in_.empty())
    std::string().swap(in_);  // an idle connection keeps no buffer
  else if (in_.capacity() > 2 * in_.size())
    in_.shrink_to_fit();  // a partial head holds what it needs, not the last read's size
  // Answered once the body in front is out or the queue has room again.
  held_ = (stream_ || output_full()) && !in_.empty();
}

std::size_t Connection::handle_input(std::string_view data) {
  std::size_t at = 0;
  // A streamed body goes out before the requests behind it are answered, and
  // no more are answered while the output queue is full.
  while (!close_after_write_ && !stream_ && !output_full()) {
    Request request;
    RequestReader::Result next = reader_.next(data, at, request, worker_.fields());
    switch (next.step) {
      case RequestReader::Step::need_more:
        return at;
      case RequestReader::Step::refuse:
        append_error(next.status);
        close_after_write_ = true;
        return data.size();
      case RequestReader::Step::close:
        close_after_write_ = true;
        return data.size();
      case RequestReader::Step::request:
        break;
    }
    // The head is complete: the next one starts its own time-out.
    DeadlineList<Connection>::unlink(this, &Connection::timer);
    waiting_on_ = Wait::none;
    phase_ = Phase::serving;
    // An unread body too large to skip ends the connection, and the answer says so.
    if (next.close_after_answer) next.head.keep_alive = false;
    answer(request, next.head);
    if (next.close_after_answer) close_after_write_ = true;
  }
  return at;
}

void Connection::append_error(unsigned status) {
  refused_ = true;
  std::string& out = worker_.output();
  append_status_line(out, status);
  out += "Content-Length: 0\r\n";
  append_common_headers(out, false, http_1_1, worker_.date());
  out += "\r\n";
}

// The application writes its answer into the worker's output; what stays
// with the connection is whether it closes afterwards and the body to stream.
void Connection::answer(const Request& request, const ParsedHead& head) {
  std::string& out = worker_.output();
  if (head.expect_continue && request.version == http_1_1) out += continue_response;
  Exchange exchange{out, worker_.date(), head.keep_alive};
  worker_.app().respond(request, exchange);
  if (exchange.abandoned) {
    // Abandoned before any byte of it is sent; earlier pipelined answers still go out.
    std::fwrite(exchange.failure.data(), 1, exchange.failure.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    close_after_write_ = true;
    return;
  }
  if (!exchange.keep_alive) close_after_write_ = true;
  if (!exchange.file) return;
  stream_ = std::make_unique<FileStream>(FileStream{std::move(exchange.file->file), exchange.file->offset,
                                                    exchange.file->length});
  stream_->zero_copy = stream_->remaining > limits::copied_body_limit && is_cached(*stream_);
}

void Connection::read_file_chunk() {
  stream_batch_read_ = true;
  // Bytes not yet sent are in out_; otherwise everything is still in the
  // worker's output buffer, which is used until something must wait.
  std::string& buffer = out_.empty() ? worker_.output() : out_;
  if (&buffer == &out_ && !worker_.output().empty()) {
    out_ += worker_.output();
    worker_.output().clear();
  }
  // Chunks already in the page cache are read here; a read that would wait
  // for the disk goes to the blocking pool instead.
  for (std::size_t batch = 0; stream_ && batch < limits::file_chunks_per_write; ++batch) {
    std::size_t old = buffer.size();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, limits::file_chunk_size));
    buffer.resize(old + take);
    iovec into{buffer.data() + old, take};
    ssize_t n = ::preadv2(stream_->file.get(), &into, 1, static_cast<off_t>(stream_->offset), RWF_NOWAIT);
    if (n <= 0) {
      buffer.resize(old);
      if (n == 0) {
        close();  // the file shrank: the promised length cannot be kept
        return;
      }
      if (batch == 0) read_chunk_in_pool(buffer);
      return;  // otherwise send what is read, then try again
    }
    buffer.resize(old + static_cast<std::size_t>(n));
    stream_->offset += static_cast<std::uint64_t>(n);
    stream_->remaining -= static_cast<std::uint64_t>(n);
    if (stream_->remaining == 0) stream_.reset();
  }
}

void Connection::read_chunk_in_pool(std::string& buffer) {
  if (&buffer != &out_) out_.swap(buffer);  // the bytes must outlive this call
  std::size_t old = out_.size();
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, limits::file_chunk_size));
  out_.resize(old + take);
  waiting_pool_ = true;
  int fd = stream_->file.get();
  std::uint64_t offset = stream_->offset;
  char* into = out_.data() + old;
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
    stream_.reset();
    worker_.retire(this);
    return;
  }
  if (failed) {
    close();  // the file shrank or failed: the promised length cannot be kept
    return;
  }
  stream_->offset += got;
  stream_->remaining -= got;
  if (stream_->remaining == 0) stream_.reset();
  drive();
}

// Sends the body straight from the page cache, a chunk at a time, until the
// socket is full or the body is out.
void Connection::send_file_chunks() {
  while (stream_) {
    off_t offset = static_cast<off_t>(stream_->offset);
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, limits::file_chunk_size));
    ssize_t n = ::sendfile(fd_, stream_->file.get(), &offset, take);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waiting_write_ = true;
      return;
    }
    if (n <= 0) {
      close();  // a failed socket, or a file that shrank below the promised length
      return;
    }
    progressed_ = true;
    stream_->offset += static_cast<std::uint64_t>(n);
    stream_->remaining -= static_cast<std::uint64_t>(n);
    if (stream_->remaining == 0) stream_.reset();
  }
}

// Writes what is pending; on "would block" keeps the rest in out_ and waits
// for the next output edge.
void Connection::flush() {
  std::string& pending = out_.empty() ? worker_.output() : out_;
  if (&pending == &out_ && !worker_.output().empty()) {
    out_ += worker_.output();
    worker_.output().clear();
  }
  while (out_sent_ < pending.size()) {
    int more = stream_ && stream_->zero_copy ? MSG_MORE : 0;
    ssize_t n = ::send(fd_, pending.data() + out_sent_, pending.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (&pending != &out_) {
        out_.assign(pending, out_sent_);
        out_sent_ = 0;
        pending.clear();
      }
      waiting_write_ = true;
      return;
    }
    if (n < 0) {
      pending.clear();
      out_sent_ = 0;
      close();
      return;
    }
    progressed_ = true;
    out_sent_ += static_cast<std::size_t>(n);
  }
  pending.clear();
  out_sent_ = 0;
  if (&pending == &out_ && !stream_) std::string().swap(out_);  // an idle connection keeps no buffer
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
