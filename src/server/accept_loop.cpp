#include "server/accept_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "base/eventfd_ring.hpp"
#include "base/exception_error.hpp"
#include "base/thread_name.hpp"
#include "server/worker.hpp"

namespace tessel {

namespace {
// The connections waiting in a TCP listener's accept queue, which Linux
// gives as tcpi_unacked of a listening socket; -1 when the listener does not
// say. Only the fields up to that one are asked for.
long queued_connections(int listener) {
  tcp_info info{};
  socklen_t size = offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked;
  const socklen_t wanted = size;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < wanted ||
      info.tcpi_state != TCP_LISTEN)
    return -1;
  return static_cast<long>(info.tcpi_unacked);
}
}  // namespace

// available_ takes its size from the member workers_, which is declared earlier and so already
// filled; the parameter has been moved from by then.
AcceptLoop::AcceptLoop(int listener, std::vector<Worker*> workers, const ServerLimits& limits,
                       std::function<void(std::size_t)> replace)
    : listener_(listener),
      workers_(std::move(workers)),
      limits_(limits),
      available_(workers_.size(), true),
      replace_(std::move(replace)) {}

// The thread must have ended before the descriptors it waits on are closed. This also works if
// start was never called or failed: wake skips a negative descriptor and join skips a thread that
// isn't joinable.
AcceptLoop::~AcceptLoop() {
  stop();
  join();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

Status<int> AcceptLoop::start() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return failure(errno);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return failure(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return failure(errno);
  watch_listener(true);
  if (!watching_) return failure(errno);
  try {
    thread_ = std::thread([this] {
      // The name only helps the eye: without it the thread runs the same.
      (void)name_this_thread("tessel-accept");
      run();
    });
  } catch (...) {
    return failure(current_exception_os_error());
  }
  return {};
}

void AcceptLoop::join() {
  if (thread_.joinable()) thread_.join();
}

void AcceptLoop::post(Message message) {
  try {
    std::lock_guard lock(mutex_);
    inbox_.push_back(message);
  } catch (...) {
    return;  // no memory for the note: the worker stays out of the rotation
  }
  // Rung after the lock is released, so the woken thread does not run straight into a held mutex.
  wake();
}

void AcceptLoop::wake() {
  if (wake_ >= 0) ring_eventfd(wake_);
}

void AcceptLoop::stop() {
  // Set before the ring, so the thread woken by it finds the flag.
  stop_requested_.store(true, std::memory_order_release);
  wake();
}
void AcceptLoop::worker_available(std::size_t index) { post({Message::available, index}); }
void AcceptLoop::worker_replaced(std::size_t index, Worker* worker) { post({Message::replaced, index, worker}); }

void AcceptLoop::watch_listener(bool on) {
  // Adding a descriptor that is already in the epoll set would fail, so an unchanged state is left
  // alone. A failed add leaves watching_ false, which start and run check; a removal counts as
  // done whatever epoll_ctl returns.
  if (on == watching_ || listener_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener_;
  if (::epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_, &ev) == 0 || !on) watching_ = on;
}

bool AcceptLoop::any_available() const {
  for (std::size_t i = 0; i < workers_.size(); ++i)
    if (available_[i] && workers_[i]) return true;
  return false;
}

// False when the accept thread is to end.
bool AcceptLoop::handle_messages() {
  std::vector<Message> messages;
  {
    std::lock_guard lock(mutex_);
    messages.swap(inbox_);
  }
  // Resets the eventfd's counter; otherwise level-triggered epoll would report it again at once.
  // The descriptor is non-blocking, so a zero counter does not stall the thread.
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
  if (stop_requested_.load(std::memory_order_acquire)) return false;
  for (const Message& m : messages) {
    switch (m.kind) {
      case Message::available:
        // If the slot's worker has been dropped meanwhile, the flag alone does not bring it back:
        // any_available and hand_off also want a non-null pointer.
        if (m.index < available_.size()) available_[m.index] = true;
        break;
      case Message::replaced:
        if (m.index < workers_.size()) {
          workers_[m.index] = m.worker;
          available_[m.index] = true;
        }
        break;
    }
  }
  return true;
}

void AcceptLoop::run() {
  epoll_event events[events_per_wait];
  for (;;) {
    int timeout = -1;
    // During a pause the wait lasts at most accept_pause_wait_cap, and the deadline is checked
    // again on each turn, so a pause may take several waits. Without a pause the timeout stays -1
    // and only an event ends the wait.
    if (paused_until_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *paused_until_) {
        paused_until_.reset();
      } else {
        timeout = static_cast<int>(limits_.accept_pause_wait_cap.count());
      }
    }
    // While every worker is full, new connections wait in the backlog.
    if (!paused_until_) {
      bool wanted = any_available();
      watch_listener(wanted);
      if (wanted && !watching_) {
        paused_until_ = std::chrono::steady_clock::now() + limits_.accept_pause;  // try again later
        timeout = static_cast<int>(limits_.accept_pause_wait_cap.count());
      }
    }
    int n = ::epoll_wait(epoll_, events, events_per_wait, timeout);
    if (n < 0 && errno != EINTR) {
      // Cannot happen with a valid epoll set; wait for the stop rather than spin.
      std::this_thread::sleep_for(limits_.accept_pause);
      // With epoll_wait failing, the eventfd cannot announce a stop, so the flag is read directly.
      if (stop_requested_.load(std::memory_order_acquire)) {
        ::close(listener_);
        listener_ = -1;
        return;
      }
      continue;
    }
    bool listener_ready = false;
    // After EINTR n is -1, so no event is looked at and the loop starts over.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) {
        if (!handle_messages()) {
          ::close(listener_);  // new connection attempts are refused from now on
          // Keeps the destructor from closing the same descriptor number a second time.
          listener_ = -1;
          return;
        }
      } else if (events[i].data.fd == listener_) {
        listener_ready = true;
      }
    }
    // Accepting comes after all events of this wait, so workers freed or replaced by messages in
    // the same batch already count.
    if (listener_ready && watching_) accept_ready();
  }
}

// The listener is ready: one connection waits. Once those counted are
// accepted, the listener is asked how many arrived meanwhile, until it says
// none. So no accept4 finds the queue empty: on Linux that one costs as much
// as one that takes a connection (the socket and its file are made before the
// queue is looked at, then freed), where asking the queue's length costs a
// tenth. A listener that does not say is read until accept4 finds it empty.
void AcceptLoop::accept_ready() {
  long waiting = 1;
  while (waiting != 0 && any_available()) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (waiting > 0 && --waiting == 0) waiting = queued_connections(listener_);
    if (fd >= 0) {
      if (!hand_off(fd)) ::close(fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET || errno == ECONNABORTED) continue;
    // For example no descriptors left: stop watching for a while.
    watch_listener(false);
    paused_until_ = std::chrono::steady_clock::now() + limits_.accept_pause;
    return;
  }
}

// Returns true once a worker has taken the descriptor; on false the caller still owns it and
// closes it. The modulo needs at least one worker, which accept_ready ensures by checking
// any_available first.
bool AcceptLoop::hand_off(int fd) {
  const std::size_t count = workers_.size();
  std::size_t chosen = count;
  for (std::size_t tried = 0; tried < count; ++tried) {
    // With three workers, next_ at 2 and worker 2 full, the second try gives (2 + 1) % 3 = 0; if
    // worker 0 takes the connection, next_ becomes 1.
    std::size_t i = (next_ + tried) % count;
    if (available_[i] && workers_[i]) {
      chosen = i;
      break;
    }
  }
  if (chosen == count) chosen = next_ % count;  // none has room: the next one all the same
  // Starts at the chosen worker and skips only empty slots, so when that one refuses, even a full
  // worker may be given the connection.
  for (std::size_t tried = 0; tried < count; ++tried) {
    std::size_t i = (chosen + tried) % count;
    Worker* worker = workers_[i];
    if (!worker) continue;
    // Counted before the handover, so the count includes the connection by the time the worker has
    // it; a refusal takes it back.
    worker->connection_count.fetch_add(1);
    if (worker->hand_off(fd)) {
      next_ = (i + 1) % count;
      if (worker->connection_count.load() >= limits_.connections_per_worker) available_[i] = false;
      return true;
    }
    worker->connection_count.fetch_sub(1);
    // The worker has stopped: out of the rotation until its replacement arrives.
    workers_[i] = nullptr;
    available_[i] = false;
    if (replace_) {
      try {
        replace_(i);
      } catch (...) {
        // No memory to ask for a replacement: the worker stays out.
      }
    }
  }
  return false;
}

}  // namespace tessel
