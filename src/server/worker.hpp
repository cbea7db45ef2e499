// A worker thread: its own single-threaded io_context, application, blocking
// pool and per-thread buffers, serving every connection handed to it. The
// thread sleeps in one epoll_wait on its connections' set, which also holds
// an eventfd that tasks posted from other threads ring and one the accept
// thread rings when it hands over a connection; the io_context runs those
// tasks and owns no descriptor or timer, so running it costs no call, and a
// hand-off's wake-up does not run it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <vector>

#include "server/application.hpp"
#include "server/blocking_pool.hpp"
#include "server/connection.hpp"
#include "server/deadline_list.hpp"
#include "server/sender_slots.hpp"
#include "http/http_date.hpp"
#include "http/request.hpp"
#include "base/result.hpp"
#include "server/server_limits.hpp"

namespace tessel {

struct WorkerEvents {
  // Both are called on the worker's thread.
  std::function<void(std::size_t index)> available_again;
  std::function<void(std::size_t index)> died;
};

class Worker {
 public:
  Worker(std::size_t index, ApplicationFactory factory, std::size_t pool_threads, WorkerEvents events,
         const ServerLimits& limits);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread and waits until its services are built. A failure is
  // the OS error number behind it (0 when there is none).
  Status<int> start();
  // From the accept thread. False when the worker has stopped (or no memory
  // is left to queue it); the caller keeps the descriptor then. The worker's
  // hand-off eventfd is rung only when it sleeps in epoll_wait: an awake
  // worker finds the descriptor before it next waits.
  bool hand_off(int fd);
  void stop(bool graceful);
  void join();

  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::atomic<std::uint32_t> connection_count{0};

  // Used by the connections, on the worker thread only.
  const ServerLimits& limits() const { return limits_; }
  const Application& app() const { return *app_; }
  BlockingPool& pool() { return *pool_; }
  std::string_view date() const { return {date_, http_date_length}; }
  std::string& scratch() { return scratch_; }
  // Shared by the connections, one task at a time: a connection may fill it
  // only while it runs, and it is empty again whenever a task is over.
  std::string& output() { return output_; }
  HeaderField* fields() { return fields_; }
  // Where the connections' body senders are made.
  SenderSlots& sender_slots() { return sender_slots_; }
  // The connections waiting on `wait`, in the order they started.
  DeadlineList<Connection>& waiting_on(Wait wait) { return deadlines_[static_cast<std::size_t>(wait)]; }
  // The time of this turn of the loop, read when its wait for readiness (or
  // its tick) ended: what the connections' time-outs start from, so that a
  // turn reads the clock once however many connections it serves.
  std::chrono::steady_clock::time_point now() const { return now_; }
  void add_live(Connection* c);
  void remove_live(Connection* c);
  // A closed connection is deleted once the current task is over.
  void retire(Connection* c);
  // From a blocking-pool thread: runs `task` on the worker.
  void post_from_pool(std::function<void()> task);

 private:
  void run();
  // Queues `task` on the worker's io_context from any thread, and wakes it.
  void post(std::function<void()> task);
  void wake();
  void take_handed_off();
  // The wait for readiness, bounded by `timeout` (ms) and cut to none when
  // descriptors were handed over meanwhile; sets handed_called_ when there
  // are descriptors to take after it.
  int wait_ready(epoll_event* events, int timeout);
  void accept_fd(int fd);
  int milliseconds_to_tick() const;
  void serve_ready();
  void end_task();
  void reap();
  void tick();
  void refresh_date();
  void check_drained();

  const std::size_t index_;
  const ServerLimits limits_;
  ApplicationFactory factory_;
  const std::size_t pool_threads_;
  WorkerEvents events_;

  SenderSlots sender_slots_;  // outlives the connections, which are deleted on the worker's thread
  boost::asio::io_context io_{1};
  std::unique_ptr<Application> app_;
  std::unique_ptr<BlockingPool> pool_;
  int epoll_fd_ = -1;     // the connections' sockets, wake_fd_ and hand_off_fd_
  int wake_fd_ = -1;      // rung by post()
  int hand_off_fd_ = -1;  // rung by hand_off() when the worker sleeps
  std::chrono::steady_clock::time_point now_{};
  std::chrono::steady_clock::time_point next_tick_{};
  std::chrono::steady_clock::time_point next_open_file_sweep_{};
  bool tasks_rang_ = true;  // the eventfd rang since the io_context last ran
  std::vector<Connection*> retired_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};

  // Descriptors from the accept thread not yet taken by the worker.
  // handed_state_ says whether the worker must be woken to take them:
  // awake (it looks before it next sleeps), asleep (in or about to enter
  // epoll_wait: the accept thread rings the eventfd), called (handed over
  // since the worker last looked). Every change is a read-modify-write of
  // the one atomic, so a hand-off and the worker's going to sleep are
  // ordered one way or the other and no wake-up is lost.
  enum HandedState : std::uint8_t { awake, asleep, called };
  std::atomic<std::uint8_t> handed_state_{awake};
  bool handed_called_ = false;  // worker thread only
  std::mutex handed_mutex_;
  std::vector<int> handed_;
  std::vector<int> taking_;
  bool taking_handed_ = true;  // false once the worker has stopped
  bool draining_ = false;
  std::chrono::steady_clock::time_point drain_started_{};
  int ticks_ = 0;

  char date_[http_date_length] = {};
  std::string scratch_;
  std::string output_;
  HeaderField fields_[max_header_fields];
  std::array<DeadlineList<Connection>, wait_kinds> deadlines_;  // one list per Wait
  Connection* live_ = nullptr;
};

}  // namespace tessel
