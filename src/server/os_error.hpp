// The one place that turns an operating-system error into an answer: the
// status it maps to and the plain-text message the favicon service sends.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// 404 for a missing file, 403 for denied access (EPERM, EACCES), 500 otherwise.
uint16_t status_for_errno(int error);

// The system's message for the error, then " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_message(int error);

}  // namespace tessel
