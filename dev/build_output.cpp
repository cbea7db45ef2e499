/*
 * Drains a build's pipe on the event loop, one read at a time, copying each chunk to stdout and
 * keeping a bounded prefix in memory. Output ends at a read error, at end of file or when the
 * timer set by finish() runs out; these paths meet in end(), which closes the pipe and runs the
 * stored callback. The text functions at the bottom are independent of that state and pick error
 * lines out of any output given to them.
 */
#include "build_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/buffer.hpp>

namespace tessel::dev {

BuildOutput::BuildOutput(boost::asio::io_context& io, int fd) : pipe_(io, fd), finish_timer_(io) {}

void BuildOutput::start() { read(); }

void BuildOutput::read() {
  // The handler holds a shared_ptr, so the object lives while a read is pending; it must already
  // be owned by one when start() is called. The next read starts only from the handler, so buffer_
  // is never written by two reads.
  pipe_.async_read_some(boost::asio::buffer(buffer_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          if (n > 0) {
                            // The terminal sees everything; a failed write there is no reason to stop the build.
                            std::fwrite(self->buffer_.data(), 1, n, stdout);
                            std::fflush(stdout);
                            // kept_ never exceeds the limit, so this cannot wrap. With 65000 bytes
                            // kept and 4096 read, room is 536 and only those are appended.
                            std::size_t room = kept_output_bytes - self->kept_.size();
                            self->kept_.append(self->buffer_.data(), std::min(room, n));
                          }
                          if (ec) return self->end();  // end of file, or the pipe was closed
                          self->read();
                        });
}

void BuildOutput::end() {
  // Closing the pipe cancels a pending read, whose handler then arrives here again with an error.
  if (ended_) return;
  ended_ = true;
  finish_timer_.cancel();
  boost::system::error_code ignored;
  pipe_.close(ignored);
  // done_ is emptied before the call, so it cannot run twice. It is still empty when the pipe ends
  // before finish() is called.
  if (done_) std::exchange(done_, nullptr)();
}

void BuildOutput::finish(std::chrono::milliseconds wait, std::function<void()> done) {
  done_ = std::move(done);
  // The pipe ended earlier, so the callback runs inside this call and no timer is started.
  if (ended_) return std::exchange(done_, nullptr)();
  finish_timer_.expires_after(wait);
  finish_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end();
  });
}

namespace {

std::string without_colour(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // For "\x1b[31merror:" this skips the introducer and the digits and stops on the final byte
      // 'm', which the outer loop's increment then passes. A sequence without a final byte
      // swallows the rest of the line.
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    if (line[i] != '\r') out += line[i];
  }
  return out;
}

bool reports_error(std::string_view line) {
  return line.find("error:") != std::string_view::npos || line.find("Error:") != std::string_view::npos ||
         line.starts_with("CMake Error") || line.find("undefined reference") != std::string_view::npos;
}

}  // namespace

std::string first_errors(std::string_view output, std::size_t max_lines) {
  std::string out;
  std::size_t lines = 0;
  bool found = false;
  for (std::size_t at = 0; at < output.size() && lines < max_lines;) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string line = without_colour(output.substr(at, end - at));
    at = end + 1;
    // Once one line has reported an error, the following lines are kept too, since notes and
    // source excerpts do not contain the marker themselves.
    if (!found && !reports_error(line)) continue;
    found = true;
    // Progress lines such as "[12/40] ..." are skipped before the count, so they use up none of
    // max_lines.
    if (line.starts_with("ninja: build stopped") || line.starts_with("[")) continue;
    out += line;
    out += '\n';
    ++lines;
  }
  return out;
}

}  // namespace tessel::dev
