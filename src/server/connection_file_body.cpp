// A file body after its head, by the sender chosen for it once per answer:
// copied into the queue (read from the page cache here, or by the blocking
// pool when the disk would make the worker wait), or sent by the kernel with
// sendfile.
#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "server/page_cache.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
constexpr std::size_t largest_sendfile = 0x7ffff000;  // the most one sendfile call moves on Linux

// The connection's segment size now, or 0. It is bounded by half the largest
// window the peer offered, which only grows.
int segment_size(int socket) {
  int segment = 0;
  socklen_t size = sizeof segment;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, &size) == 0 ? segment : 0;
}

// Whether the stream's first and last byte are in the page cache; a body that
// is can be sent by the kernel without making the worker wait for a disk.
bool is_cached(const auto& stream) { return range_in_page_cache(stream.file.get(), stream.offset, stream.remaining); }
}  // namespace

void Connection::start_file_body(FileBody body) {
  stream_ = std::make_unique<FileStream>(FileStream{std::move(body.file), body.offset, body.length});
  stream_->sender = choose_sender(*stream_, body.in_page_cache);
}

// Small bodies and those the disk must read are copied in behind their head.
// Cached ones go by sendfile after their head once the connection sends short
// segments at once (TCP_NODELAY): those up to one read batch only when the
// socket's segments are large, since page-cache pages in small segments cost
// more than a copy. Without TCP_NODELAY a head sent apart would leave the
// body's last segment waiting for the peer's delayed acknowledgement, so such
// a body is copied in behind its head, to go out with it in one write; a
// larger one still goes by sendfile, its head held back by MSG_MORE.
Connection::BodySender Connection::choose_sender(const FileStream& stream, bool in_page_cache) {
  const ServerLimits& limits = worker_.limits();
  if (stream.remaining < limits.smallest_sendfile_body || !(in_page_cache || is_cached(stream)))
    return BodySender::copied;
  const bool large = stream.remaining > limits.copied_body_limit;
  if (!large && !has_large_segments()) return BodySender::copied;
  return set_no_delay() || large ? BodySender::sendfile : BodySender::copied;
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

// Bytes of the body the socket has taken straight from the file.
void Connection::body_sent(std::uint64_t bytes) {
  stream_->advance(bytes);
  if (stream_->remaining == 0) stream_.reset();
}

// Chunks already in the page cache are read here, into the worker's buffer
// behind the bytes in front; a read that would wait for the disk goes to the
// blocking pool instead.
void Connection::read_file_chunk() {
  stream_->batch_read = true;
  const ServerLimits& limits = worker_.limits();
  std::string& buffer = queue_.for_reading(worker_.output());
  for (std::size_t batch = 0; stream_->remaining > 0 && batch < limits.file_chunks_per_write; ++batch) {
    std::size_t old = buffer.size();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, limits.file_chunk_size));
    buffer.resize(old + take);
    iovec into{buffer.data() + old, take};
    ssize_t n = ::preadv2(stream_->file.get(), &into, 1, static_cast<off_t>(stream_->offset), RWF_NOWAIT);
    if (n <= 0) {
      buffer.resize(old);
      if (n == 0) {
        close();  // the file shrank: the promised length cannot be kept
        return;
      }
      if (batch == 0) read_chunk_in_pool();
      return;  // otherwise send what is read, then try again
    }
    buffer.resize(old + static_cast<std::size_t>(n));
    stream_->advance(static_cast<std::uint64_t>(n));
    stream_->queued += static_cast<std::size_t>(n);
  }
}

void Connection::read_chunk_in_pool() {
  std::string& own = queue_.own(worker_.output());  // the bytes must outlive this task
  std::size_t old = own.size();
  std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, worker_.limits().file_chunk_size));
  own.resize(old + take);
  waiting_pool_ = true;
  int fd = stream_->file.get();
  std::uint64_t offset = stream_->offset;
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
    stream_.reset();
    worker_.retire(this);
    return;
  }
  if (failed) {
    close();  // the file shrank or failed: the promised length cannot be kept
    return;
  }
  stream_->advance(got);
  stream_->queued += got;
  drive();
}

// Sends the body straight from the page cache, as much as the socket takes
// in each call, until the socket is full or the body is out. Only the body's
// last segment is short: a short segment in the middle of a body would wait
// for the peer's delayed acknowledgement before the next one is sent.
void Connection::send_file_chunks() {
  while (stream_) {
    off_t offset = static_cast<off_t>(stream_->offset);
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, largest_sendfile));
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
    body_sent(static_cast<std::uint64_t>(n));
  }
}

// The socket is full. Body bytes read into `pending` beyond a small
// allowance go back to the file (the stream rewinds over them), so a peer
// that stops reading holds that allowance and not the body. The rest is read
// in again behind it when the socket drains, so it still goes out in one
// write with no short segment in the middle; a rest larger than one read
// batch that is in the page cache goes by sendfile, as a large body would.
void Connection::keep_rest_in_file(std::string& pending) {
  if (!stream_ || stream_->queued == 0) return;
  const ServerLimits& limits = worker_.limits();
  std::size_t body = std::min(stream_->queued, queue_.unsent_of(pending).size());
  std::size_t dropped = body > limits.unsent_copied_body ? body - limits.unsent_copied_body : 0;
  pending.resize(pending.size() - dropped);
  stream_->rewind(dropped);
  stream_->queued = body - dropped;
  if (stream_->remaining > limits.copied_body_limit && is_cached(*stream_)) {
    stream_->sender = BodySender::sendfile;
    stream_->queued = 0;
  }
}

// A copied body is over once its last bytes are written.
void Connection::finish_copied_stream() {
  if (!stream_ || stream_->sender != BodySender::copied) return;
  stream_->queued = 0;
  if (stream_->remaining == 0) stream_.reset();
}

}  // namespace tessel
