/*
 * Gives load and fault tests control over process limits, readings from /proc and many loopback
 * connections at once. Limits are changed in the calling process, because a child inherits them
 * when it is forked, and are put back when the guard object ends. The connection code keeps its
 * open sockets in one list: opening adds to it, a request round sends on each entry and polls for
 * replies, and closing empties it. All sockets are non-blocking, so a single thread can drive them
 * against one deadline.
 */
#include "hardening/hardening_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tessel::testing {

using namespace std::chrono;

ChildLimits::ChildLimits(unsigned long open_files, bool one_cpu) {
  rlimit r{};
  if (open_files && ::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    saved_soft_ = r.rlim_cur;
    // Only the soft limit moves. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    r.rlim_cur = open_files;
    // A refused change, such as a value above the hard limit, leaves the flag false, and the
    // destructor then restores nothing.
    limited_files_ = ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  if (one_cpu) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (::sched_getaffinity(0, sizeof saved, &saved) == 0) {
      saved_affinity_.assign(reinterpret_cast<unsigned char*>(&saved),
                             reinterpret_cast<unsigned char*>(&saved) + sizeof saved);
      cpu_set_t one;
      CPU_ZERO(&one);
      // The first processor this process may use.
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
          CPU_SET(cpu, &one);
          break;
        }
      limited_cpus_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
}

ChildLimits::~ChildLimits() {
  if (limited_files_) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = saved_soft_;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  if (limited_cpus_) {
    cpu_set_t saved;
    // The mask was stored as raw bytes of exactly this size, so copying it back is a full restore.
    std::memcpy(&saved, saved_affinity_.data(), sizeof saved);
    ::sched_setaffinity(0, sizeof saved, &saved);
  }
}

unsigned long raise_open_files(unsigned long wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < wanted) {
    // Without privileges the soft limit cannot pass the hard one: with a hard limit of 4096,
    // asking for 5000 gives 4096. The limit is read again afterwards, so the caller sees what
    // really took effect.
    r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= wanted ? wanted : r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number starts after the six characters of "VmRSS:"; atol skips the blanks before it and
  // stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int open_descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  // Each entry in the fd directory is one open descriptor. An error ends the count, so a process
  // that is gone or unreadable gives 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Decided when this file is compiled, so it describes the test program and not the server process
// it starts.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

std::size_t connection_target(std::size_t fallback) {
  const char* v = std::getenv("TESSEL_HARDENING_CONNECTIONS");
  // Text that is not a number, zero and negative values all end up at the fallback.
  long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

void print_figures(const std::string& test, const std::vector<std::pair<std::string, long>>& figures) {
  std::ostringstream line;
  line << "figures " << test << ":";
  for (const auto& [name, value] : figures) line << ' ' << name << '=' << value;
  std::cout << line.str() << std::endl;
}

Swarm::~Swarm() { close_all(); }

std::size_t Swarm::open(unsigned short port, std::size_t count, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In batches, so the listen backlog is not flooded faster than it is taken.
  constexpr std::size_t batch = 256;
  // Progress counts attempts, not successes, so a refused connection is not retried: a count of
  // 300 makes one batch of 256 and one of 44.
  for (std::size_t done = 0; done < count && steady_clock::now() < end;) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < batch && done + i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return fds_.size();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS)
        waiting.push_back({fd, POLLOUT, 0});
      else
        ::close(fd);
    }
    done += batch;
    std::size_t left = waiting.size();
    while (left > 0 && steady_clock::now() < end) {
      int n = ::poll(waiting.data(), waiting.size(), 100);
      if (n <= 0) continue;
      for (pollfd& p : waiting) {
        if (p.fd < 0 || !p.revents) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // A finished non-blocking connect reports writable or an error either way; SO_ERROR tells
        // success from failure.
        if (err == 0)
          fds_.push_back(p.fd);
        else
          ::close(p.fd);
        // poll() skips negative descriptors, so a settled entry keeps its place but is not looked
        // at again.
        p.fd = -1;
        --left;
      }
    }
    // Connections still unsettled at the deadline are closed and never join the list.
    for (pollfd& p : waiting)
      if (p.fd >= 0) ::close(p.fd);
  }
  return fds_.size();
}

Swarm::Round Swarm::request_all(const std::string& request, int status, std::size_t body_length, milliseconds limit) {
  Round round;
  auto end = steady_clock::now() + limit;
  std::vector<pollfd> polls;
  std::vector<std::string> buffers(fds_.size());
  for (int fd : fds_) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A request sent only in part counts as failed at once, and its connection is not polled.
    if (n == static_cast<ssize_t>(request.size()))
      polls.push_back({fd, POLLIN, 0});
    else
      ++round.failed;
  }
  std::vector<std::size_t> index(polls.size());
  for (std::size_t i = 0; i < polls.size(); ++i) index[i] = i;
  std::size_t left = polls.size();
  char chunk[65536];
  while (left > 0 && steady_clock::now() < end) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      pollfd& p = polls[i];
      if (p.fd < 0 || !p.revents) continue;
      ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Buffers go by position in the poll list, which differs from the position in the socket
      // list once a send has failed.
      std::string& b = buffers[i];
      if (n > 0) b.append(chunk, static_cast<std::size_t>(n));
      std::size_t head_end = b.find("\r\n\r\n");
      bool done = false, good = false;
      if (head_end != std::string::npos) {
        std::size_t cl = b.find("Content-Length: ");
        // The value starts 16 characters after the match. A header found only in the body, or not
        // at all, gives length 0.
        std::size_t length = cl < head_end ? std::strtoull(b.c_str() + cl + 16, nullptr, 10) : 0;
        if (b.size() >= head_end + 4 + length) {
          done = true;
          // The status code follows the nine characters of "HTTP/1.1 ". Surplus bytes also fail
          // the answer: with the head ending at 80 and a length of 20, exactly 104 bytes must have
          // arrived.
          good = std::atoi(b.c_str() + 9) == status && length == body_length && b.size() == head_end + 4 + length;
        }
      }
      if (n <= 0) done = true;  // ended before a whole response
      if (!done) continue;
      (good ? round.answered : round.failed)++;
      p.fd = -1;
      --left;
    }
  }
  round.pending = left;
  return round;
}

void Swarm::close_all() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

}  // namespace tessel::testing
