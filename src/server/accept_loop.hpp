// The accept thread: waits on the listener with epoll, accepts connections
// and hands them round robin to the workers that have room.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "server/server_limits.hpp"

namespace tessel {

class Worker;

class AcceptLoop {
 public:
  // `replace` asks the control loop for a new worker in place of a stopped one.
  // Takes ownership of `listener`.
  AcceptLoop(int listener, std::vector<Worker*> workers, const ServerLimits& limits,
             std::function<void(std::size_t)> replace);
  ~AcceptLoop();

  // Sets up the epoll set and the wake-up descriptor and starts the thread;
  // a failure is the OS error number (0 when there is none), and nothing runs.
  Status<int> start();
  // Thread-safe; each wakes the accept thread.
  void stop();
  void worker_available(std::size_t index);
  void worker_replaced(std::size_t index, Worker* worker);
  void join();

 private:
  struct Message {
    enum Kind { available, replaced } kind;
    std::size_t index = 0;
    Worker* worker = nullptr;
  };

  void post(Message message);
  void wake();
  void run();
  bool handle_messages();
  void accept_ready();
  bool hand_off(int fd);
  bool any_available() const;
  void watch_listener(bool on);

  int listener_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd
  std::vector<Worker*> workers_;
  const ServerLimits& limits_;  // the server's, which outlives the loop
  std::vector<bool> available_;
  std::size_t next_ = 0;
  std::function<void(std::size_t)> replace_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  bool watching_ = false;

  std::atomic<bool> stop_requested_{false};
  std::mutex mutex_;
  std::vector<Message> inbox_;
  std::thread thread_;
};

}  // namespace tessel
