// One client connection on its worker: a state machine that reads request
// heads, has the application answer them in order, writes the answers,
// sends file bodies and applies the time-out of whatever it waits for.
// Whatever ends it ends it alone: it never leaves bytes in the worker's
// shared buffers.
//
// Its states, all here:
// - `phase_`, where it is in its life (Phase below);
// - `waiting_on_`, the one time-out it waits on (server/server_limits.hpp);
// - the output queue `queue_` and the file body being sent `body_`, an
//   object that sends it the way chosen for it once per answer
//   (server/body_sender.hpp);
// - the readiness flags, which follow the socket's edges: readable_,
//   peer_finished_, waiting_read_, waiting_write_, waiting_pool_;
// - what is owed: close_after_write_ (end once the answers are out),
//   refused_ (the last answer was an error of ours), held_ (requests wait in
//   in_ behind a body or a full queue), progressed_ (bytes moved since the
//   time-out was last armed).
// The run loop (connection.cpp) takes one Step at a time, the first that
// applies in next_step(), until the connection must wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "http/exchange.hpp"
#include "http/request_parser.hpp"
#include "http/request_reader.hpp"
#include "server/body_sender.hpp"
#include "server/deadline_list.hpp"
#include "server/output_queue.hpp"
#include "server/server_limits.hpp"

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
  void on_deadline();                    // the time-out this connection waits on has run out
  void drop();                           // closes at once, without a response
  // Closed and not referred to by a pending pool read.
  bool finished() const { return phase_ == Phase::closed && !waiting_pool_; }
  bool retired = false;  // handed to the worker for deletion
  int fd() const { return fd_; }

  TimerHook timer;
  Connection* prev_live = nullptr;  // the worker's list of open connections
  Connection* next_live = nullptr;

 private:
  enum class Phase : unsigned char {
    first_request,  // nothing answered yet: silence is a head that does not come (408)
    serving,        // a head is arriving, or answers are being written
    keep_alive,     // every answer is out: waiting for the next request
    closing,        // our end is shut: reading what the peer still sends until it closes
    closed,
  };
  // One turn of the run loop.
  enum class Step : unsigned char {
    write,        // the queue to the socket
    move_body,    // the body's sender moves it on (into the queue, or to the socket)
    finish,       // every answer is out and the connection must end
    answer_held,  // requests that waited behind a body or a full queue
    wait_input,   // nothing to read before the next input edge
    read_input,   // receive, and answer what is complete
  };

  void drive();
  Step next_step() const;
  void run_until_blocked();
  void read_input();
  void arm_deadline();
  Wait waiting_for() const;
  void on_input(std::string_view data, bool owned);
  bool output_full() const;
  std::size_t handle_input(std::string_view data);
  void answer(const Request& request, const ParsedHead& head);
  void append_error(unsigned status);
  void flush();
  void start_file_body(FileBody body);
  SenderPtr choose_sender(FileBody body);
  bool has_large_segments();
  bool set_no_delay();
  BodyPort body_port();
  void move_body();
  void body_after_queue_written();
  void body_after_socket_full(std::string& pending);
  void read_chunk_in_pool();
  void on_pool_read(bool failed, std::size_t got);
  void begin_closing();
  void close();

  Worker& worker_;
  int fd_;
  std::string in_;  // bytes received but not yet handled; empty (and freed) when idle
  OutputQueue queue_;
  RequestReader reader_;
  SenderPtr body_;
  // One word of state: the flags are bits, so a connection fits its allocator size class.
  Phase phase_ = Phase::first_request;
  Wait waiting_on_ = Wait::none;
  bool progressed_ : 1 = false;
  bool close_after_write_ : 1 = false;
  bool refused_ : 1 = false;
  bool waiting_read_ : 1 = false;  // until the next input edge
  // Input may be waiting; false after a short or blocked read. A new
  // connection starts false: its request seldom arrives with it, and adding
  // the socket to epoll reports input that is already there.
  bool readable_ : 1 = false;
  bool peer_finished_ : 1 = false;  // the peer's end of input has been signalled
  bool waiting_write_ : 1 = false;  // until the next output edge
  bool waiting_pool_ : 1 = false;   // a file read by the blocking pool is under way
  bool held_ : 1 = false;
  // TCP_NODELAY is on: a short segment never waits for the acknowledgement
  // of another, so a file body may follow its head in separate sends.
  bool no_delay_ : 1 = false;
  // The socket's segments have been large enough for page-cache pages to
  // cost less than a copy; a connection's segments only grow.
  bool large_segments_ : 1 = false;
  // When waiting_on_ started, for its bound in all: steady milliseconds,
  // modulo 2^32 (a wait is far shorter), so it fits beside the flags.
  std::uint32_t wait_began_ = 0;
};

}  // namespace tessel
