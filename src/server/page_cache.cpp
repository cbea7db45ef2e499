/*
 * Probes the two end bytes with reads that fail rather than wait, so bytes between them may still
 * be absent on true.
 */
#include "server/page_cache.hpp"

#include <sys/types.h>
#include <sys/uio.h>

#include <initializer_list>

namespace tessel {

bool range_in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return false;
  char byte;
  for (std::uint64_t at : {offset, offset + length - 1}) {
    iovec one{&byte, 1};
    if (::preadv2(fd, &one, 1, static_cast<off_t>(at), RWF_NOWAIT) != 1) return false;
  }
  return true;
}

}  // namespace tessel
