/*
 * Carries the server from start to stop on main_io. start() installs the signal handlers, starts
 * the workers and then the accept thread that feeds them. Reports of a dead worker are posted to
 * main_io, where replace() swaps in a new one, so the list of workers is not changed from another
 * thread. The first stop signal leads to stop(), which winds down both sides and calls `done`
 * after a last delay.
 */
#include "server/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <unistd.h>
#include <pthread.h>
#include <vector>

#include "server/accept_loop.hpp"
#include "base/exception_error.hpp"
#include "server/cpu_count.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGQUIT};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : stop_signals) sigaddset(&set, s);
  return set;
}
}  // namespace

// Must be owned by a shared_ptr before start() runs, which takes weak pointers to it. Posted
// events and the signal wait hold only those, so a late one finds nothing instead of a destroyed
// server.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::io_context& main_io, ApplicationFactory factory, const ServerLimits& limits,
         std::function<void()> done)
      : main_io_(main_io), factory_(std::move(factory)), limits_(limits), done_(std::move(done)) {}

  Status<StartFailure> start(int listener) {
    // The handlers go in first: from here on a stop signal always stops.
    for (int s : stop_signals) {
      boost::system::error_code ec;
      signals_.add(s, ec);
      if (ec) {
        ::close(listener);
        return failure(StartFailure{"the stop signals could not be handled", ec.value()});
      }
    }
    wait_signal();
    std::size_t n = worker_count(limits_);
    std::size_t pool_threads = blocking_threads_per_worker(n, limits_.blocking_threads_total);
    // Set before the first make_worker(), which reads it; a replacement worker later gets the same
    // number.
    pool_threads_ = pool_threads;
    for (std::size_t i = 0; i < n; ++i) {
      workers_.push_back(make_worker(i));
      if (Status<int> started = workers_.back()->start(); !started) {
        ::close(listener);
        return failure(StartFailure{"a worker could not build its services", started.error()});
      }
    }
    std::vector<Worker*> rotation;
    for (auto& w : workers_) rotation.push_back(w.get());
    std::weak_ptr<Server> weak = shared_from_this();
    accept_ = std::make_unique<AcceptLoop>(listener, rotation, limits_, [this, weak](std::size_t index) {
      boost::asio::post(main_io_, [weak, index] {
        if (auto self = weak.lock()) self->replace(index);
      });
    });
    if (Status<int> started = accept_->start(); !started)
      return failure(StartFailure{"the accept thread could not start", started.error()});
    sigset_t set = stop_signal_set();
    // Changes the mask of this thread alone; threads already started keep theirs. A stop signal
    // held back until now is delivered here, to the handlers installed above.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return {};
  }

 private:
  std::unique_ptr<Worker> make_worker(std::size_t index) {
    std::weak_ptr<Server> weak = weak_from_this();
    WorkerEvents events;
    events.available_again = [this](std::size_t i) {
      if (accept_) accept_->worker_available(i);
    };
    events.died = [this, weak](std::size_t i) {
      try {
        boost::asio::post(main_io_, [weak, i] {
          if (auto self = weak.lock()) self->replace(i);
        });
      } catch (...) {
        // No memory to ask for a replacement: the worker stays out.
      }
    };
    return std::make_unique<Worker>(index, factory_, pool_threads_, std::move(events), limits_);
  }

  void wait_signal() {
    signals_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec, int signal) {
      auto self = weak.lock();
      if (ec || !self || self->stopping_) return;
      self->stopping_ = true;
      // Only the first stop signal counts. Later ones stay blocked for the
      // rest of the process's life, so none can take the default action
      // while the handlers are torn down.
      sigset_t set = stop_signal_set();
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // SIGTERM stops gracefully; SIGINT and SIGQUIT do not.
      self->stop(signal == SIGTERM);
    });
  }

  // A worker that died is replaced; one that cannot be started is left out
  // and the others go on serving.
  void replace(std::size_t index) {
    // A worker's death can be reported by both the accept loop and the worker itself. The first
    // report replaces it; the second finds a running worker in the slot and returns.
    if (stopping_ || index >= workers_.size() || !workers_[index]->stopped()) return;
    try {
      workers_[index]->join();
      // The accept thread may still hold the old pointer: keep it alive until exit.
      retired_.push_back(std::move(workers_[index]));
      workers_[index] = make_worker(index);
      if (workers_[index]->start()) accept_->worker_replaced(index, workers_[index].get());
    } catch (...) {
    }
  }

  // The signal handler runs from main_io, after start() has returned there, so accept_ is set. All
  // workers are told to stop before the first join, so that their wind-downs can overlap. A
  // graceful stop joins them before the delay, any other stop after it.
  void stop(bool graceful) {
    accept_->stop();
    // A slot is null when building its replacement threw after the old worker had been moved out.
    for (auto& w : workers_)
      if (w) w->stop(graceful);
    if (graceful)
      for (auto& w : workers_)
        if (w) w->join();
    accept_->join();
    timer_.expires_after(limits_.delay_before_stop);
    // Holds a shared_ptr, unlike the other handlers, so the server lives until `done` has been
    // called even if its owner lets go.
    timer_.async_wait([self = shared_from_this(), graceful](const boost::system::error_code&) {
      if (!graceful)
        for (auto& w : self->workers_)
          if (w) w->join();
      self->done_();
    });
  }

  boost::asio::io_context& main_io_;
  ApplicationFactory factory_;
  const ServerLimits limits_;
  std::function<void()> done_;
  std::size_t pool_threads_ = 1;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;
  // Declared after the workers so that it is destroyed before them: it holds raw pointers to them.
  std::unique_ptr<AcceptLoop> accept_;
  boost::asio::signal_set signals_{main_io_};
  boost::asio::steady_timer timer_{main_io_};
  bool stopping_ = false;
};

Result<std::shared_ptr<Server>, StartFailure> start_server(boost::asio::io_context& main_io, int listener,
                                                           ApplicationFactory factory, const ServerLimits& limits,
                                                           std::function<void()> done) {
  try {
    auto server = std::make_shared<Server>(main_io, std::move(factory), limits, std::move(done));
    Status<StartFailure> started = server->start(listener);
    if (!started) return failure(std::move(started.error()));
    return server;
  } catch (...) {
    return failure(StartFailure{"the server could not start", current_exception_os_error()});
  }
}

}  // namespace tessel
