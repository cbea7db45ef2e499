#include "server/worker.hpp"

#include "base/eventfd_ring.hpp"
#include "base/exception_error.hpp"
#include "base/thread_name.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace tessel {

namespace {
// Stop signals belong to the main thread; a worker and its pool never take one.
void block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}
}  // namespace

namespace {
// One deadline list per Wait, each with its time-out.
template <std::size_t... wait>
std::array<DeadlineList<Connection>, wait_kinds> deadline_lists(const ServerLimits& limits,
                                                                std::index_sequence<wait...>) {
  return {DeadlineList<Connection>(limits.timeout(static_cast<Wait>(wait)).after)...};
}
}  // namespace

Worker::Worker(std::size_t index, ApplicationFactory factory, std::size_t pool_threads, WorkerEvents events,
               const ServerLimits& limits)
    : index_(index),
      limits_(limits),
      factory_(std::move(factory)),
      pool_threads_(pool_threads),
      events_(std::move(events)),
      deadlines_(deadline_lists(limits, std::make_index_sequence<wait_kinds>())) {}

Worker::~Worker() {
  stop(false);
  join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (hand_off_fd_ >= 0) ::close(hand_off_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Status<int> Worker::start() {
  std::promise<Status<int>> ready;
  std::future<Status<int>> built = ready.get_future();
  try {
    thread_ = std::thread([this, &ready] {
      block_stop_signals();
      (void)name_this_thread("tessel-worker", index_);  // only helps the eye
      bool started = false;
      int error = 0;
      try {
        app_ = factory_();
        pool_ = std::make_unique<BlockingPool>(pool_threads_);
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        // Edge-triggered and never read: each write raises a new edge, and
        // the counter would need 2^64 writes to fill.
        for (int* fd : {&wake_fd_, &hand_off_fd_}) {
          *fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
          if (*fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLET;
          ev.data.ptr = fd;
          if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, *fd, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
        scratch_.resize(limits_.file_chunk_size);
        output_.reserve(limits_.output_reserve);
        handed_.reserve(events_per_wait);
        taking_.reserve(events_per_wait);
        refresh_date();
        now_ = std::chrono::steady_clock::now();
        next_tick_ = now_ + limits_.timer_tick;
        started = true;
      } catch (...) {
        error = current_exception_os_error();
      }
      if (!started) {
        stopped_ = true;
        ready.set_value(failure(error));
        return;
      }
      ready.set_value(Status<int>{});
      run();
    });
  } catch (...) {
    // No thread could be started (a process limit, say).
    stopped_ = true;
    return failure(current_exception_os_error());
  }
  return built.get();
}

// Tasks first, when the eventfd has rung, then one wait for readiness,
// bounded by the next tick. Every task comes through post(), which rings it.
// The io_context is kept from stopping by itself when no task is queued.
void Worker::run() {
  auto work = boost::asio::make_work_guard(io_);
  try {
    for (;;) {
      if (tasks_rang_) {
        tasks_rang_ = false;
        io_.poll();
      }
      if (io_.stopped()) break;
      serve_ready();
      if (now_ >= next_tick_) tick();
    }
  } catch (...) {
    // A failure outside any connection task: this worker is replaced.
    stopped_ = true;
    if (events_.died) events_.died(index_);
  }
  stopped_ = true;
  {
    // Connections handed over from now on stay with the accept thread.
    std::lock_guard lock(handed_mutex_);
    taking_handed_ = false;
  }
  // Connections still open are cut off, and those queued are closed unserved.
  // Pool reads finish first, so that nothing refers to a connection when it
  // is deleted; what they post back only retires their connection.
  while (live_) live_->drop();
  for (int fd : handed_) {
    ::close(fd);
    connection_count.fetch_sub(1);
  }
  handed_.clear();
  pool_.reset();
  io_.restart();
  try {
    io_.poll();
  } catch (...) {
  }
  reap();
}

int Worker::milliseconds_to_tick() const {
  auto left = next_tick_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// One batch of readiness per turn, then the connections handed over
// meanwhile. With more ready than a batch holds, the next turn runs the tasks
// queued meanwhile (pool reads) and the tick (time-outs) before the next
// batch, so a busy worker starves none.
void Worker::serve_ready() {
  epoll_event events[events_per_wait];
  int n = wait_ready(events, milliseconds_to_tick());
  if (n < 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), "epoll_wait");  // cannot happen with a valid set
  now_ = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == &wake_fd_) {
      tasks_rang_ = true;  // they run at the top of the next turn
      continue;
    }
    if (events[i].data.ptr == &hand_off_fd_) continue;  // handed_called_ says so
    static_cast<Connection*>(events[i].data.ptr)->on_events(events[i].events);
    end_task();
  }
  reap();
  if (handed_called_) {
    handed_called_ = false;
    take_handed_off();
  }
}

int Worker::wait_ready(epoll_event* events, int timeout) {
  std::uint8_t state = awake;
  if (!handed_state_.compare_exchange_strong(state, asleep, std::memory_order_acq_rel)) timeout = 0;  // called
  int n = ::epoll_wait(epoll_fd_, events, events_per_wait, timeout);
  handed_called_ = handed_state_.exchange(awake, std::memory_order_acq_rel) == called;  // leaves errno
  return n;
}

void Worker::post(std::function<void()> task) {
  boost::asio::post(io_, std::move(task));
  wake();
}

void Worker::wake() { ring_eventfd(wake_fd_); }

// Whatever a connection task left in the shared output buffer belongs to no
// one: a connection keeps what it still has to send in its own queue.
void Worker::end_task() { output_.clear(); }

void Worker::retire(Connection* c) {
  if (c->finished() && !c->retired) {
    c->retired = true;
    retired_.push_back(c);
  }
}

void Worker::reap() {
  for (Connection* c : retired_) delete c;
  retired_.clear();
}

void Worker::post_from_pool(std::function<void()> task) {
  post([this, task = std::move(task)] {
    task();
    end_task();
    reap();
  });
}

void Worker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The accept thread queues descriptors; the worker's hand-off eventfd is rung only
// when the worker sleeps, so a busy worker costs the accept thread no call.
bool Worker::hand_off(int fd) {
  {
    std::lock_guard lock(handed_mutex_);
    if (!taking_handed_ || stopped()) return false;
    if (handed_.size() == handed_.capacity()) {
      try {
        handed_.reserve(handed_.capacity() * 2 + 1);
      } catch (...) {
        return false;
      }
    }
    handed_.push_back(fd);
  }
  if (handed_state_.exchange(called, std::memory_order_acq_rel) == asleep) ring_eventfd(hand_off_fd_);
  return true;
}

void Worker::take_handed_off() {
  {
    std::lock_guard lock(handed_mutex_);
    taking_.swap(handed_);
  }
  for (int fd : taking_) accept_fd(fd);
  taking_.clear();
  reap();
}

void Worker::accept_fd(int fd) {
  if (draining_ || stopped()) {
    ::close(fd);
    connection_count.fetch_sub(1);
    return;
  }
  Connection* connection = nullptr;
  try {
    connection = new Connection(*this, fd);
  } catch (...) {
    ::close(fd);
    connection_count.fetch_sub(1);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = connection;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete connection;  // closes fd
    connection_count.fetch_sub(1);
    return;
  }
  connection->start();
  end_task();
}

void Worker::add_live(Connection* c) {
  c->next_live = live_;
  c->prev_live = nullptr;
  if (live_) live_->prev_live = c;
  live_ = c;
}

void Worker::remove_live(Connection* c) {
  (c->prev_live ? c->prev_live->next_live : live_) = c->next_live;
  if (c->next_live) c->next_live->prev_live = c->prev_live;
  c->prev_live = c->next_live = nullptr;
  std::uint32_t before = connection_count.fetch_sub(1);
  if (before == limits_.connections_per_worker && events_.available_again) events_.available_again(index_);
  if (draining_ && live_ == nullptr) io_.stop();  // the last connection of a graceful stop is done
}

void Worker::stop(bool graceful) {
  if (stopped()) return;
  try {
    post([this, graceful] {
      if (!graceful) {
        io_.stop();
        return;
      }
      if (!draining_) {
        draining_ = true;
        drain_started_ = std::chrono::steady_clock::now();
        check_drained();
      }
    });
  } catch (...) {
    io_.stop();  // thread-safe, allocates nothing
    wake();
  }
}

// Checked again at every tick while draining.
void Worker::check_drained() {
  if (live_ == nullptr || std::chrono::steady_clock::now() - drain_started_ >= limits_.graceful_stop) io_.stop();
}

void Worker::refresh_date() { format_http_date(std::time(nullptr), date_); }

void Worker::tick() {
  auto now = std::chrono::steady_clock::now();
  now_ = now;
  next_tick_ = now + limits_.timer_tick;
  for (DeadlineList<Connection>& list : deadlines_)
    while (Connection* c = list.expired(&Connection::timer, now)) {
      c->on_deadline();
      end_task();
    }
  reap();
  if (++ticks_ * limits_.timer_tick >= limits_.date_refresh) {
    ticks_ = 0;
    refresh_date();
  }
  if (draining_) check_drained();
  if (now >= next_open_file_sweep_) {
    next_open_file_sweep_ = now + limits_.open_file_sweep;
    app_->sweep_open_files(now);
  }
}

}  // namespace tessel
