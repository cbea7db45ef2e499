// One answer's file body on its way to the socket, by the way chosen for it
// when the answer is queued (Connection::choose_sender): copied into the
// output queue behind the bytes in front of it (server/copied_body.hpp), or
// sent by the kernel after them (server/sendfile_body.hpp). A connection
// holds at most one. At each turn it asks the sender what the body needs
// next and tells it what became of its writes of the queue; the one place a
// sender is replaced is when the socket fills up (socket_full below). A new
// way of sending is one more class here, and a line in choose_sender.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/shared_fd.hpp"
#include "http/response.hpp"
#include "server/output_queue.hpp"
#include "server/server_limits.hpp"

namespace tessel {

class BodySender;
class SenderSlots;

// Ends a sender and gives its storage back to the worker's slots
// (server/sender_slots.hpp), where the next file body takes it.
struct ReturnSender {
  void operator()(BodySender* sender) const noexcept;
};
using SenderPtr = std::unique_ptr<BodySender, ReturnSender>;

// What the connection lends a sender for one step.
struct BodyPort {
  int socket;
  OutputQueue& queue;
  std::string& shared;  // the worker's output buffer, which the queue's bytes are in while nothing waits
  const ServerLimits& limits;
  SenderSlots& slots;  // for a sender that replaces this one
};

// The connection's next step for the body.
enum class BodyStep : unsigned char {
  write_queue,  // write what is queued (bytes in front of the body, or the body's chunks read in behind them)
  move_body,    // the sender's own step (move below)
};

struct BodyMoved {
  enum Outcome : unsigned char {
    moved,         // go on
    socket_full,   // wait for the next output edge
    read_in_pool,  // the disk would make the worker wait: the next chunk is for the blocking pool to read
    failed,        // the socket failed, or the file no longer holds the promised length
  };
  Outcome outcome = moved;
  bool sent = false;  // bytes reached the socket
};

class BodySender {
 public:
  explicit BodySender(FileBody body) : file_(std::move(body.file)), offset_(body.offset), remaining_(body.length) {}
  virtual ~BodySender() = default;
  BodySender(const BodySender&) = delete;
  BodySender& operator=(const BodySender&) = delete;

  // What the body needs next; `queue_empty` tells whether the output queue
  // holds bytes.
  virtual BodyStep next(bool queue_empty) const = 0;
  // Flags for the sends of the queue: MSG_MORE while the body follows them
  // in calls of its own, so that the two share packets.
  virtual int queue_send_flags() const { return 0; }
  virtual BodyMoved move(const BodyPort& port) = 0;
  // A read of `bytes` by the blocking pool is in the queue's own buffer.
  virtual void read_by_pool(std::uint64_t bytes) { advance(bytes); }
  // The queue was written: whole, or up to a full socket.
  virtual void queue_written(bool /*whole*/) {}
  // The socket is full; `pending` (the queue's buffer) holds what it has not
  // taken. The sender may take body bytes back out of it, and returns the
  // sender that replaces it for the rest, or null.
  virtual SenderPtr socket_full(std::string& /*pending*/, const BodyPort& /*port*/) { return nullptr; }
  // Every byte of the body has left the sender's hands for the socket.
  virtual bool done() const { return remaining_ == 0; }

  int file() const { return file_.get(); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return remaining_; }  // from offset() to the body's end

 protected:
  // The rest of the body, for the sender that replaces this one.
  FileBody rest() { return FileBody{std::move(file_), offset_, remaining_}; }

  void advance(std::uint64_t bytes) {
    offset_ += bytes;
    remaining_ -= bytes;
  }
  void rewind(std::uint64_t bytes) {
    offset_ -= bytes;
    remaining_ += bytes;
  }

 private:
  friend class SenderSlots;
  friend struct ReturnSender;

  SharedFd file_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  SenderSlots* slots_ = nullptr;  // where its storage goes back to
};

}  // namespace tessel
