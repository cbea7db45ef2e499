// A file body copied into the output queue behind the bytes in front of it,
// a read batch at a time, so that they leave in one write: read from the
// page cache here, or by the blocking pool when the disk would make the
// worker wait. When the socket fills up, the body bytes queued beyond a small
// allowance go back to the file, so a peer that stops reading holds that
// allowance and not the body; a rest larger than one read batch that is in
// the page cache is handed on to sendfile.
#pragma once

#include <cstddef>

#include "server/body_sender.hpp"

namespace tessel {

class CopiedBody final : public BodySender {
 public:
  using BodySender::BodySender;

  BodyStep next(bool) const override { return batch_read_ ? BodyStep::write_queue : BodyStep::move_body; }
  BodyMoved move(const BodyPort& port) override;
  void read_by_pool(std::uint64_t bytes) override;
  void queue_written(bool whole) override;
  SenderPtr socket_full(std::string& pending, const BodyPort& port) override;
  bool done() const override { return remaining() == 0 && queued_ == 0; }

 private:
  std::size_t queued_ = 0;   // read into the queue, at its end, perhaps not yet sent
  bool batch_read_ = false;  // the next chunks are in the queue, to be written
};

}  // namespace tessel
