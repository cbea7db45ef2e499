#include "server/worker.hpp"

#include <boost/asio/post.hpp>
#include <future>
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
      scratch_.resize(limits::file_chunk_size);
      output_.reserve(16384);
      refresh_date();
      tick();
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
  // Connections still open are cut off; their handlers go with the io_context.
  while (live_) live_->drop();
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
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket socket(io_);
  int family = settings_.site_addr.is_v6 ? AF_INET6 : AF_INET;
  socket.assign(family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    connection_count.fetch_sub(1);
    return;
  }
  std::make_shared<Connection>(*this, std::move(socket))->start();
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
