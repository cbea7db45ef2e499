// Rings an eventfd used as a wake-up between threads.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace tessel {

// Adds one to the counter. The write fails only when the counter would
// overflow, and then the eventfd is readable anyway, so the waiter wakes.
inline void ring_eventfd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace tessel
