// The one-line reports of start-up failures that end with exit status 1: an
// operating-system error (its number, a kind word and the system's message
// text) with the step it came from, or a failure the step describes alone.
#pragma once

#include <string>

namespace tessel {

std::string os_error_kind(int error);
// "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }"
std::string os_error_line(int error);

struct StartupError {
  int os_error = 0;  // 0 when no OS error is behind the failure
  std::string step;  // what failed, e.g. "bind for 127.0.0.1:3000"; may be empty with an OS error
};

// "Error: Os { ... } (STEP)", "Error: Os { ... }" without a step, "Error: STEP"
// without an OS error.
std::string startup_error_line(const StartupError& error);

}  // namespace tessel
