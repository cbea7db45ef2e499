#include "server/sendfile_body.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tessel {

namespace {
constexpr std::size_t largest_sendfile = 0x7ffff000;  // the most one sendfile call moves on Linux
}  // namespace

int SendfileBody::queue_send_flags() const { return MSG_MORE; }

BodyMoved SendfileBody::move(const BodyPort& port) {
  BodyMoved result;
  while (remaining() > 0) {
    off_t at = static_cast<off_t>(offset());
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining(), largest_sendfile));
    const ssize_t n = ::sendfile(port.socket, file(), &at, take);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result.outcome = BodyMoved::socket_full;
      return result;
    }
    if (n <= 0) {
      result.outcome = BodyMoved::failed;  // a failed socket, or a file that shrank below the promised length
      return result;
    }
    result.sent = true;
    advance(static_cast<std::uint64_t>(n));
  }
  return result;
}

}  // namespace tessel
