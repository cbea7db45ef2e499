// A build's output: read from its pipe as it comes, passed on to the
// watcher's terminal, and the first part kept so that a failed build's first
// errors can be shown in the open pages.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessel::dev {

inline constexpr std::size_t kept_output_bytes = 64 * 1024;

class BuildOutput : public std::enable_shared_from_this<BuildOutput> {
 public:
  // Takes `fd`, the pipe's read end.
  BuildOutput(boost::asio::io_context& io, int fd);
  void start();
  // Runs `done` once the pipe is at its end, or after `wait` at most: a
  // process the build left behind may hold the pipe's write end.
  void finish(std::chrono::milliseconds wait, std::function<void()> done);
  // The output's first kept_output_bytes.
  const std::string& text() const { return kept_; }

 private:
  void read();
  void end();

  boost::asio::posix::stream_descriptor pipe_;
  boost::asio::steady_timer finish_timer_;
  std::array<char, 4096> buffer_{};
  std::string kept_;
  bool ended_ = false;
  std::function<void()> done_;
};

// The first compiler (or configuration) errors in a build's output: from the
// first line that reports an error, at most `max_lines` lines, without
// terminal colour codes and without ninja's closing lines. Empty when no line
// reports one.
std::string first_errors(std::string_view output, std::size_t max_lines = 20);

}  // namespace tessel::dev
