// A worker's pool of threads for blocking work such as file reads. Threads
// are started on demand, up to a bound, and end with the pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t most_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the task cannot run: no thread could be started for it and
  // none is left to take it. The task is then dropped, never run.
  [[nodiscard]] bool submit(std::function<void()> task) noexcept;

 private:
  void run();

  const std::size_t most_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// `total` threads divided among the workers, at least 1 each.
std::size_t blocking_threads_per_worker(std::size_t workers, std::size_t total);

}  // namespace tessel
