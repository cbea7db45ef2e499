// The system's message for an operating-system error number, the one source
// of errno texts for every report and answer.
#pragma once

#include <string>

namespace tessel {

// Thread-safe, e.g. "No such file or directory" for ENOENT.
std::string os_error_text(int error);

}  // namespace tessel
