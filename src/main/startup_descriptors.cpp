#include "main/startup_descriptors.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tessel {

Status<int> fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    if (errno != EBADF) return failure(errno);
    // The lowest free number is `fd` itself: the ones below it are open by
    // now, and no other thread runs yet. Not close-on-exec, as a standard
    // descriptor is not.
    if (::open("/dev/null", O_RDWR) < 0) return failure(errno);
  }
  return {};
}

}  // namespace tessel
