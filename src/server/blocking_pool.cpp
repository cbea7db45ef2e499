#include "server/blocking_pool.hpp"

#include "base/thread_name.hpp"

namespace tessel {

std::size_t blocking_threads_per_worker(std::size_t workers, std::size_t total) {
  std::size_t n = total / (workers ? workers : 1);
  return n ? n : 1;
}

BlockingPool::BlockingPool(std::size_t most_threads) : most_threads_(most_threads ? most_threads : 1) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool BlockingPool::submit(std::function<void()> task) noexcept {
  std::unique_lock lock(mutex_);
  try {
    tasks_.push_back(std::move(task));
  } catch (...) {
    return false;
  }
  if (idle_ < tasks_.size() && threads_.size() < most_threads_) {
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.emplace_back([this] {
        (void)name_this_thread("tessel-pool");  // only helps the eye
        run();
      });
      return true;
    } catch (...) {
      // No thread could be started (a process or memory limit): the task
      // waits for a thread already running, or is refused when there is none.
      if (threads_.empty()) {
        tasks_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping with nothing left to do
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task reports its own failures; nothing may end a pool thread.
    }
    lock.lock();
  }
}

}  // namespace tessel
