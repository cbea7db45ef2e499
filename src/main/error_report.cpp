/*
 * Formats failure reports from an errno value, a step text or both. The start-up line builds on
 * the OS line, which takes its kind word and its message from the same number.
 */
#include "main/error_report.hpp"

#include <cerrno>

#include "base/os_error_text.hpp"

namespace tessel {

std::string os_error_kind(int error) {
  switch (error) {
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case EINVAL:
      return "InvalidInput";
    // Running out of descriptors, per process or system-wide, has a word apart from the "Other" of
    // unlisted numbers.
    case EMFILE:
    case ENFILE:
      return "Uncategorized";
    case ENOMEM:
      return "OutOfMemory";
    case EAFNOSUPPORT:
      return "Unsupported";
    default:
      return "Other";
  }
}

std::string os_error_line(int error) {
  return "Error: Os { code: " + std::to_string(error) + ", kind: " + os_error_kind(error) + ", message: \"" +
         os_error_text(error) + "\" }";
}

std::string startup_error_line(const StartupError& error) {
  // Zero means no OS error, so {0, "the check failed"} gives "Error: the check failed".
  if (!error.os_error) return "Error: " + error.step;
  return error.step.empty() ? os_error_line(error.os_error) : os_error_line(error.os_error) + " (" + error.step + ")";
}

}  // namespace tessel
