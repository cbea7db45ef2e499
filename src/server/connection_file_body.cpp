// A file body streamed after its head: read from the page cache into the
// output, read by the blocking pool when the disk would make the worker
// wait, or sent by the kernel straight from the page cache.
#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "http/limits.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
// The connection's segment size now, or 0 (read only: no option is set on
// the socket). It is bounded by half the largest window the peer offered.
int segment_size(int socket) {
  int segment = 0;
  socklen_t size = sizeof segment;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, &size) == 0 ? segment : 0;
}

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
}  // namespace

void Connection::read_file_chunk() {
  stream_batch_read_ = true;
  // Chunks are read into the worker's output buffer, behind the bytes not
  // yet sent; the connection's own queue keeps only what a full socket
  // leaves of them, so it never grows to a read batch.
  std::string& buffer = worker_.output();
  if (!out_.empty()) {
    buffer.insert(0, out_, out_sent_);
    out_.clear();
    out_sent_ = 0;
  }
  // Chunks already in the page cache are read here; a read that would wait
  // for the disk goes to the blocking pool instead.
  for (std::size_t batch = 0; stream_->remaining > 0 && batch < limits::file_chunks_per_write; ++batch) {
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
    stream_->queued += static_cast<std::size_t>(n);
  }
}

void Connection::read_chunk_in_pool(std::string& buffer) {
  if (&buffer != &out_) {  // the bytes must outlive this call
    out_.append(buffer);
    buffer.clear();
  }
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
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream_->remaining, limits::largest_sendfile));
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

// The bytes in front of the body and the body's pages go to the socket in one
// call through the worker's pipe. What the socket does not take is dropped
// from the pipe: the head's rest waits in this connection's queue, and the
// body's rest is read in behind it from where the socket stopped. A socket
// that fills up takes the rest in several writes, and one copy then costs
// less than splicing the remaining pages again at every output edge.
void Connection::send_spliced() {
  std::string& pending = out_.empty() ? worker_.output() : out_;
  if (&pending == &out_ && !worker_.output().empty()) {
    out_ += worker_.output();
    worker_.output().clear();
  }
  std::string_view front(pending.data() + out_sent_, pending.size() - out_sent_);
  // Page-cache pages cost less than a copy only in large segments, and only
  // when they leave no short segment in the middle of the answer.
  SplicePipe* pipe = worker_.splice_pipe();
  bool through_pipe = pipe && pipe->fits(front.size(), stream_->offset, stream_->remaining);
  if (through_pipe) {
    int segment = segment_size(fd_);  // asked only when the pipe could take the answer
    through_pipe = segment >= limits::smallest_spliced_segment &&
                   SplicePipe::keeps_segments_whole(front.size(), stream_->offset, stream_->remaining, segment);
  }
  if (!through_pipe) {
    stream_->spliced = false;  // read into the output instead
    return;
  }
  SpliceResult result = pipe->send(fd_, front, stream_->file.get(), stream_->offset, stream_->remaining);
  if (result.outcome == SpliceOutcome::file_short || result.outcome == SpliceOutcome::failed) {
    close();  // a failed socket, or a file that cannot keep the promised length
    return;
  }
  if (result.sent > 0) progressed_ = true;
  if (result.sent < front.size()) {
    out_sent_ += result.sent;
    if (&pending != &out_) {
      out_.assign(pending, out_sent_);
      out_sent_ = 0;
      pending.clear();
    }
  } else {
    std::uint64_t body_sent = result.sent - front.size();
    pending.clear();
    out_sent_ = 0;
    stream_->offset += body_sent;
    stream_->remaining -= body_sent;
    if (stream_->remaining == 0) stream_.reset();
  }
  if (result.outcome == SpliceOutcome::socket_full) {
    waiting_write_ = true;
    if (stream_) stream_->spliced = false;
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
  std::size_t body = std::min(stream_->queued, pending.size() - out_sent_);
  std::size_t dropped = body > limits::unsent_copied_body ? body - limits::unsent_copied_body : 0;
  pending.resize(pending.size() - dropped);
  stream_->offset -= dropped;
  stream_->remaining += dropped;
  stream_->queued = body - dropped;
  if (stream_->remaining > limits::spliced_body_limit && is_cached(*stream_)) {
    stream_->zero_copy = true;
    stream_->queued = 0;
  }
}

// A copied body is over once its last bytes are written.
void Connection::finish_copied_stream() {
  if (!stream_ || stream_->zero_copy || stream_->spliced) return;
  stream_->queued = 0;
  if (stream_->remaining == 0) stream_.reset();
}

void Connection::start_file_body(FileBody body) {
  stream_ = std::make_unique<FileStream>(FileStream{std::move(body.file), body.offset, body.length});
  if (stream_->remaining < limits::smallest_spliced_body || !is_cached(*stream_)) return;
  stream_->spliced = stream_->remaining <= limits::spliced_body_limit;
  stream_->zero_copy = stream_->remaining > limits::spliced_body_limit;
}

}  // namespace tessel
