#include "server/worker.hpp"

#include <boost/asio/post.hpp>
#include <sys/epoll.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <unistd.h>

namespace tessel {

static_assert(limits::request_timeout == limits::keep_alive_timeout,
              "request and keep-alive time-outs share one deadline list");

Worker::Worker(std::size_t index, SiteSettings settings, RouteListing listing, std::size_t pool_threads,
               WorkerEvents events)
    : index_(index),
      settings_(std::move(settings)),
      listing_(std::move(listing)),
      pool_threads_(pool_threads),
      events_(std::move(events)) {}

Worker::~Worker() {
  stop(false);
  join();
}

bool Worker::start() {
  std::promise<bool> ready;
  std::future<bool> built = ready.get_future();
  thread_ = std::thread([this, &ready] {
    try {
      app_ = make_application(settings_, listing_);
      pool_ = std::make_unique<BlockingPool>(pool_threads_);
      epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
      if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
      epoll_watch_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, epoll_fd_);
      scratch_.resize(limits::file_chunk_size);
      output_.reserve(16384);
      refresh_date();
      tick();
      watch_connections();
    } catch (...) {
      stopped_ = true;
      ready.set_value(false);
      return;
    }
    ready.set_value(true);
    run();
  });
  return built.get();
}

void Worker::run() {
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      // A failure outside any connection task: this worker is replaced.
      stopped_ = true;
      if (events_.died) events_.died(index_);
      break;
    }
  }
  stopped_ = true;
  // Connections still open are cut off. Pool reads finish first, so that
  // nothing refers to a connection when it is deleted.
  while (live_) live_->drop();
  pool_.reset();
  io_.restart();
  io_.poll();
  reap();
  epoll_watch_.reset();
}

void Worker::watch_connections() {
  epoll_watch_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code& ec) {
                             if (ec) return;
                             epoll_event events[limits::events_per_wait];
                             int n;
                             do {
                               n = ::epoll_wait(epoll_fd_, events, limits::events_per_wait, 0);
                               for (int i = 0; i < n; ++i)
                                 static_cast<Connection*>(events[i].data.ptr)->on_events(events[i].events);
                               reap();
                             } while (n == limits::events_per_wait);
                             watch_connections();
                           });
}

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
  boost::asio::post(io_, [this, task = std::move(task)] {
    task();
    reap();
  });
}

void Worker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Worker::hand_off(int fd) {
  if (stopped()) return false;
  boost::asio::post(io_, [this, fd] { accept_fd(fd); });
  return true;
}

void Worker::accept_fd(int fd) {
  if (draining_) {
    ::close(fd);
    connection_count.fetch_sub(1);
    return;
  }
  auto* connection = new Connection(*this, fd);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = connection;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete connection;  // closes fd
    connection_count.fetch_sub(1);
    return;
  }
  connection->start();
  reap();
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
  if (before == limits::connections_per_worker && events_.available_again) events_.available_again(index_);
}

void Worker::stop(bool graceful) {
  if (stopped()) return;
  boost::asio::post(io_, [this, graceful] {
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
}

void Worker::check_drained() {
  if (live_ == nullptr || std::chrono::steady_clock::now() - drain_started_ >= limits::graceful_shutdown_limit) {
    io_.stop();
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, limits::shutdown_check_interval);
  timer->async_wait([this, timer](const boost::system::error_code& ec) {
    if (!ec) check_drained();
  });
}

void Worker::refresh_date() { format_http_date(std::time(nullptr), date_); }

void Worker::tick() {
  auto now = std::chrono::steady_clock::now();
  while (Connection* c = idle_.expired(&Connection::timer, now)) c->on_deadline();
  while (Connection* c = closing_.expired(&Connection::timer, now)) c->on_deadline();
  reap();
  constexpr int ticks_per_date = static_cast<int>(limits::date_refresh / limits::timer_tick);
  if (++ticks_ >= ticks_per_date) {
    ticks_ = 0;
    refresh_date();
  }
  tick_timer_.expires_after(limits::timer_tick);
  tick_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

}  // namespace tessel
