// Child processes the watcher starts (builds and the server): started with
// posix_spawn, their end awaited on a pidfd so the event loop never blocks.
#pragma once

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
  std::string directory;                 // working directory; empty: the watcher's own
  std::vector<std::string> extra_env;    // "NAME=value", added to the watcher's environment
};

// Standard output and error are inherited, so a build's messages and errors
// reach the developer's terminal as they are written.
class ChildProcess {
 public:
  using ExitHandler = std::function<void(int status)>;  // exit status, or 128 + signal

  // Null with `error` set when the process cannot be started.
  static std::unique_ptr<ChildProcess> start(boost::asio::io_context& io, const Command& command,
                                             ExitHandler on_exit, std::string& error);
  ~ChildProcess();  // kills and reaps a process still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }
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
