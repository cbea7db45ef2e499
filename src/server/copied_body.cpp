#include "server/copied_body.hpp"

#include <sys/uio.h>

#include <algorithm>

#include "server/page_cache.hpp"
#include "server/sender_slots.hpp"
#include "server/sendfile_body.hpp"

namespace tessel {

// The chunks already in the page cache are read into the worker's buffer
// behind the bytes in front; a read that would wait for the disk goes to the
// blocking pool instead.
BodyMoved CopiedBody::move(const BodyPort& port) {
  batch_read_ = true;
  std::string& buffer = port.queue.for_reading(port.shared);
  for (std::size_t batch = 0; remaining() > 0 && batch < port.limits.file_chunks_per_write; ++batch) {
    const std::size_t old = buffer.size();
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining(), port.limits.file_chunk_size));
    buffer.resize(old + take);
    iovec into{buffer.data() + old, take};
    const ssize_t n = ::preadv2(file(), &into, 1, static_cast<off_t>(offset()), RWF_NOWAIT);
    if (n <= 0) {
      buffer.resize(old);
      if (n == 0) return {BodyMoved::failed};  // the file shrank: the promised length cannot be kept
      // Otherwise what is read goes out first, and the next read tries again.
      return {batch == 0 ? BodyMoved::read_in_pool : BodyMoved::moved};
    }
    buffer.resize(old + static_cast<std::size_t>(n));
    advance(static_cast<std::uint64_t>(n));
    queued_ += static_cast<std::size_t>(n);
  }
  return {BodyMoved::moved};
}

void CopiedBody::read_by_pool(std::uint64_t bytes) {
  advance(bytes);
  queued_ += static_cast<std::size_t>(bytes);
}

void CopiedBody::queue_written(bool whole) {
  batch_read_ = false;
  if (whole) queued_ = 0;
}

// The rest is read in again behind what the socket keeps when it drains, so
// it still goes out in one write with no short segment in the middle.
SenderPtr CopiedBody::socket_full(std::string& pending, const BodyPort& port) {
  if (queued_ == 0) return nullptr;
  const std::size_t body = std::min(queued_, port.queue.unsent_of(pending).size());
  const std::size_t dropped = body > port.limits.unsent_copied_body ? body - port.limits.unsent_copied_body : 0;
  pending.resize(pending.size() - dropped);
  rewind(dropped);
  queued_ = body - dropped;
  if (remaining() > port.limits.copied_body_limit && range_in_page_cache(file(), offset(), remaining()))
    return port.slots.make<SendfileBody>(rest());
  return nullptr;
}

}  // namespace tessel
