// A file body sent by the kernel straight from the page cache after the
// bytes in front of it, which are sent marked as followed by more so that
// the two share packets. Only the body's last segment is short: a short
// segment in the middle of a body would wait for the peer's delayed
// acknowledgement before the next one is sent.
#pragma once

#include "server/body_sender.hpp"

namespace tessel {

class SendfileBody final : public BodySender {
 public:
  using BodySender::BodySender;

  BodyStep next(bool queue_empty) const override { return queue_empty ? BodyStep::move_body : BodyStep::write_queue; }
  int queue_send_flags() const override;
  // As much as the socket takes in each call, until it is full or the body is out.
  BodyMoved move(const BodyPort& port) override;
};

}  // namespace tessel
