// The start-up sequence: the standard descriptors, settings, route listing,
// the listening line, the listening socket (taken from the service manager
// when it passed one, else created), then the serving runtime until it stops.
#pragma once

namespace tessel {

// Returns the process exit status: 0 after a stop, 1 for a socket or
// runtime failure, 101 for a settings failure.
int run_tessel(char** environ);

}  // namespace tessel
