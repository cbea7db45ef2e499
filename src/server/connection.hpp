// One client connection on its worker: its state and its I/O. It reads
// request heads, has the application answer them in order, writes the
// answers, streams file bodies, and applies the head, keep-alive, body,
// output and disconnect time-outs. Whatever ends it ends it alone: it never
// leaves bytes in the worker's shared buffers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "http/exchange.hpp"
#include "http/request_parser.hpp"
#include "http/request_reader.hpp"
#include "server/deadline_list.hpp"

namespace tessel {

class Worker;

// Owned by its worker, which registers the socket with its epoll instance
// once (edge-triggered, for input and output) and deletes the connection
// after it has closed and no pool read refers to it any more.
class Connection {
 public:
  using TimerHook = DeadlineList<Connection>::Hook;

  Connection(Worker& worker, int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  void on_events(std::uint32_t events);  // readiness reported by the worker's epoll
  void on_deadline();  // the time-out this connection waits on has run out
  void drop();         // closes at once, without a response
  // Closed and not referred to by a pending pool read.
  bool finished() const { return phase_ == Phase::closed && !waiting_pool_; }
  bool retired = false;  // handed to the worker for deletion
  int fd() const { return fd_; }

  TimerHook timer;
  Connection* prev_live = nullptr;  // the worker's list of open connections
  Connection* next_live = nullptr;

 private:
  enum class Phase : unsigned char { first_request, serving, idle, lingering, closed };
  // The time-out the connection waits on, at most one at a time.
  enum class Wait : unsigned char { none, head, keep_alive, body, output, closing };

  struct FileStream {
    SharedFd file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;  // not yet read into the output or sent
    std::size_t queued = 0;       // read into the output, at its end, perhaps not yet sent
    bool zero_copy = false;  // in the page cache: the kernel copies it to the socket
    bool spliced = false;    // cached, 16-256 KiB: goes with its head through the worker's pipe when the segments allow
  };

  void drive();
  void run_until_blocked();
  void keep_pending_output();
  void arm_deadline();
  void on_input(std::string_view data, bool owned);
  bool output_full() const;
  std::size_t handle_input(std::string_view data);
  void answer(const Request& request, const ParsedHead& head);
  void append_error(unsigned status);
  void flush();
  void start_file_body(FileBody body);
  void read_chunk_in_pool(std::string& buffer);
  void on_pool_read(bool failed, std::size_t got);
  void read_file_chunk();
  void send_file_chunks();
  void send_spliced();
  void keep_rest_in_file(std::string& pending);
  void finish_copied_stream();
  void begin_lingering_close();
  void close();

  Worker& worker_;
  int fd_;
  std::string in_;   // bytes received but not yet handled; empty (and freed) when idle
  std::string out_;  // bytes not yet written
  std::size_t out_sent_ = 0;
  RequestReader reader_;
  std::unique_ptr<FileStream> stream_;
  std::chrono::steady_clock::time_point body_ends_by_{};  // the body being skipped is read until then
  // One word of state: the flags are bits, so a connection fits its allocator size class.
  Phase phase_ = Phase::first_request;
  Wait waiting_on_ = Wait::none;
  bool progressed_ : 1 = false;  // bytes moved since the deadline was last armed
  bool close_after_write_ : 1 = false;
  bool refused_ : 1 = false;  // answered 400, 408 or 431
  bool waiting_read_ : 1 = false;   // until the next input edge
  bool readable_ : 1 = true;        // input may be waiting; false after a short or blocked read
  bool peer_finished_ : 1 = false;  // the peer's end of input has been signalled
  bool waiting_write_ : 1 = false;  // until the next output edge
  bool waiting_pool_ : 1 = false;
  bool stream_batch_read_ : 1 = false;  // the body's next chunks are in the buffer, to be written
  bool held_ : 1 = false;  // in_ holds requests behind a streamed body or behind a full output queue
};

}  // namespace tessel
