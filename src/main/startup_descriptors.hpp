// Standard input, output and error as tessel starts: a wrapper that closed
// one of them (daemon wrappers close standard error) would otherwise leave
// its number to the next descriptor the process opens, the listening socket
// or the main loop's eventfd, and every diagnostic line would be written
// into that object.
#pragma once

#include "base/result.hpp"

namespace tessel {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. First
// thing at start, before anything else opens a descriptor; the error number
// of the call that failed otherwise.
Status<int> fill_closed_standard_descriptors();

}  // namespace tessel
