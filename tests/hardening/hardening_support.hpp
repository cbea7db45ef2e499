// Helpers of the fault and load tests: limits a server child inherits, what
// /proc says of a process, a swarm of loopback connections driven by poll(),
// and the figures each test prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tessel::testing {

// While it lives, processes forked by this one start with at most
// `open_files` descriptors and, with `one_cpu`, on processor 0 only (so the
// server runs one worker). Only around the start of a server: the test
// process itself is limited too until the scope ends.
class ChildLimits {
 public:
  ChildLimits(unsigned long open_files, bool one_cpu);
  ~ChildLimits();
  ChildLimits(const ChildLimits&) = delete;
  ChildLimits& operator=(const ChildLimits&) = delete;

 private:
  unsigned long saved_soft_ = 0;
  bool limited_files_ = false;
  bool limited_cpus_ = false;
  std::vector<unsigned char> saved_affinity_;
};

// Raises this process's descriptor limit to at least `wanted` (up to the
// hard limit); returns the limit in force.
unsigned long raise_open_files(unsigned long wanted);

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long resident_kib(pid_t pid);
// Open descriptors of a process.
int open_descriptors(pid_t pid);

// True when this build carries a sanitizer: memory figures are then only shown.
bool sanitized_build();

// Scale of the load tests: TESSEL_HARDENING_CONNECTIONS, else `fallback`.
std::size_t connection_target(std::size_t fallback);

// One line "figures <test>: name=value ..." on standard output.
void print_figures(const std::string& test, const std::vector<std::pair<std::string, long>>& figures);

// Many client connections at once, driven from one thread.
class Swarm {
 public:
  ~Swarm();
  // Opens up to `count` more connections; returns how many are now open.
  std::size_t open(unsigned short port, std::size_t count, std::chrono::milliseconds limit);
  struct Round {
    std::size_t answered = 0;  // complete responses with the expected status and body length
    std::size_t failed = 0;    // wrong status or length, or the connection ended
    std::size_t pending = 0;   // nothing complete within the time limit
  };
  // Sends `request` on every open connection and reads one response (framed
  // by Content-Length) from each.
  Round request_all(const std::string& request, int status, std::size_t body_length, std::chrono::milliseconds limit);
  void close_all();
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace tessel::testing
