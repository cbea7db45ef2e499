// Writing the output queue: from the worker's shared buffer while nothing
// has to wait, from the connection's own once the socket has been full.
#include "server/connection.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "server/worker.hpp"

namespace tessel {

// Writes what is pending; on "would block" the queue keeps the rest and the
// connection waits for the next output edge.
void Connection::flush() {
  std::string& shared = worker_.output();
  std::string& pending = queue_.pending(shared);
  const int more = body_ ? body_->queue_send_flags() : 0;
  for (std::string_view rest = queue_.unsent_of(pending); !rest.empty(); rest = queue_.unsent_of(pending)) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (body_) body_after_socket_full(pending);
      queue_.keep(pending);
      waiting_write_ = true;
      return;
    }
    if (n < 0) {
      queue_.written(pending);
      close();
      return;
    }
    progressed_ = true;
    queue_.sent(static_cast<std::size_t>(n));
  }
  bool own = &pending != &shared;
  queue_.written(pending);
  if (body_) body_after_queue_written();
  if (own && !body_) queue_.release();  // an idle connection keeps no buffer
}

}  // namespace tessel
