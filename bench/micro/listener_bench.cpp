// What the accept thread pays to learn that a listener's queue is empty: an
// accept4 that finds no connection, against asking the queue's length
// (TCP_INFO of a listening socket), as the accept loop does instead. Both on
// a loopback listener with nothing queued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "bench_support.hpp"

namespace {

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 &&
        (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1024) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

void accept_on_empty_queue(benchmark::State& state) {
  Listener listener;
  if (listener.fd() < 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  for (auto _ : state) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || errno != EAGAIN) {
      state.SkipWithError("accept4 did not find the queue empty");
      if (fd >= 0) ::close(fd);
      return;
    }
  }
}

void queue_length(benchmark::State& state) {
  Listener listener;
  if (listener.fd() < 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  for (auto _ : state) {
    tcp_info info{};
    socklen_t size = offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked;
    if (::getsockopt(listener.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_unacked != 0) {
      state.SkipWithError("TCP_INFO gave no empty queue");
      return;
    }
    benchmark::DoNotOptimize(info.tcpi_unacked);
  }
}

BENCHMARK(accept_on_empty_queue);
BENCHMARK(queue_length);

}  // namespace
