// The one-line report of an operating-system error: its number, a kind word
// and the system's message text.
#pragma once

#include <string>

namespace tessel {

std::string os_error_kind(int error);
// "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }"
std::string os_error_line(int error);

}  // namespace tessel
