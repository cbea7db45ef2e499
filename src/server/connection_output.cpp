// Writing queued answers: the worker's shared buffer while nothing has to
// wait, the connection's own queue once the socket is full.
#include "server/connection.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "server/worker.hpp"

namespace tessel {

// Writes what is pending; on "would block" keeps the rest in out_ and waits
// for the next output edge.
void Connection::flush() {
  std::string& pending = out_.empty() ? worker_.output() : out_;
  if (&pending == &out_ && !worker_.output().empty()) {
    out_ += worker_.output();
    worker_.output().clear();
  }
  while (out_sent_ < pending.size()) {
    int more = stream_ && stream_->zero_copy ? MSG_MORE : 0;
    ssize_t n = ::send(fd_, pending.data() + out_sent_, pending.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      keep_rest_in_file(pending);
      if (&pending != &out_) {
        out_.assign(pending, out_sent_);
        out_sent_ = 0;
        pending.clear();
      }
      if (out_.capacity() > 2 * out_.size()) out_.shrink_to_fit();  // the queue holds what waits, not a read's size
      waiting_write_ = true;
      return;
    }
    if (n < 0) {
      pending.clear();
      out_sent_ = 0;
      close();
      return;
    }
    progressed_ = true;
    out_sent_ += static_cast<std::size_t>(n);
  }
  pending.clear();
  out_sent_ = 0;
  finish_copied_stream();
  if (&pending == &out_ && !stream_) std::string().swap(out_);  // an idle connection keeps no buffer
}

}  // namespace tessel
