// The listening socket a service manager hands to the process it starts:
// descriptors from 3 on, announced by LISTEN_FDS (how many) and LISTEN_PID
// (for which process). A socket held by the manager outlives each process,
// so connections that arrive during a restart wait in its backlog.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

inline constexpr int first_passed_descriptor = 3;

// How many descriptors the manager passed to process `self`, from the
// LISTEN_PID and LISTEN_FDS entries of `environ`: 0 when either is missing or
// LISTEN_PID names another process, an error text when LISTEN_PID names
// `self` and LISTEN_FDS is not a count.
Result<int, std::string> passed_descriptor_count(char** environ, pid_t self);

// Closes the descriptors passed after the first of `count`: tessel serves
// one address, and a socket it does not serve must not stay open in it
// (its connections would wait in a backlog no one accepts from).
void close_descriptors_after_the_first(int count);

// Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the process
// environment. Only before any thread is started.
void forget_passed_descriptors();

struct PassedListenerRefusal {
  int os_error = 0;  // when a call on the descriptor failed (`what` names the call)
  std::string what;
};

// Takes `fd` as the listener for `address` when it is a listening TCP socket
// bound to that very address (family, host and port; a wildcard host only
// for the same wildcard), and makes it non-blocking and close-on-exec;
// otherwise says what it is instead.
Status<PassedListenerRefusal> adopt_passed_listener(int fd, const SocketAddress& address);

}  // namespace tessel
