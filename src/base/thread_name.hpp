#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tessel {

// Names the calling thread for ps, top and /proc/PID/task/TID/comm, so that
// an operator (and bench/accept-thread) can tell the accept thread from the
// workers. The kernel keeps at most 15 bytes; a longer name is cut, not
// refused. A failure leaves the inherited name, which changes nothing else.
inline bool name_this_thread(const char* name) {
  char cut[16] = {};
  std::memcpy(cut, name, ::strnlen(name, sizeof cut - 1));
  return ::pthread_setname_np(::pthread_self(), cut) == 0;
}

// The same with a number after the prefix ("tessel-worker3").
inline bool name_this_thread(const char* prefix, std::size_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%zu", prefix, number);
  return name_this_thread(name);
}

}  // namespace tessel
