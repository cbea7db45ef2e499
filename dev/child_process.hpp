// Child processes the watcher starts (builds and the server): forked and
// executed with the watcher's death signal set, each in its own process
// group, their end awaited on a pidfd so the event loop never blocks.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tessel::dev {

struct Command {
  std::vector<std::string> argv;
  std::string directory;               // working directory; empty: the watcher's own
  std::vector<std::string> extra_env;  // "NAME=value", added to the watcher's environment, or replacing its NAME
  // Sent to the child by the kernel when the watcher ends in any way, a
  // SIGKILL included. A build's driver is sent SIGTERM, on which it ends the
  // compilers it started; the server is killed outright.
  int death_signal = SIGKILL;
  // When set, standard output and error go to a pipe whose read end is
  // `*output` (close-on-exec, non-blocking); otherwise they are the watcher's.
  int* output = nullptr;
};

// Standard input is the watcher's; no other descriptor of the watcher is
// inherited (all of them are close-on-exec).
class ChildProcess {
 public:
  using ExitHandler = std::function<void(int status)>;  // exit status, or 128 + signal

  // Null with `error` set when the process cannot be started.
  static std::unique_ptr<ChildProcess> start(boost::asio::io_context& io, const Command& command, ExitHandler on_exit,
                                             std::string& error);
  ~ChildProcess();  // kills and reaps a process still running, with its process group
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }
  // Signals the child's process group: the child and what it started there.
  void signal(int number);

 private:
  ChildProcess(boost::asio::io_context& io, pid_t pid, int pidfd, ExitHandler on_exit);
  void await_exit();

  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  ExitHandler on_exit_;
  bool running_ = true;
};

}  // namespace tessel::dev
