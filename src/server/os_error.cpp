#include "server/os_error.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tessel {

uint16_t status_for_errno(int error) {
  switch (error) {
    case ENOENT:
      return 404;
    case EPERM:
    case EACCES:
      return 403;
    default:
      return 500;
  }
}

std::string os_error_message(int error) {
  char text[256];
  // The GNU strerror_r returns the message, which need not be in `text`; it is thread-safe.
  std::string message = strerror_r(error, text, sizeof text);
  message += " (os error ";
  char digits[16];
  message.append(digits, std::to_chars(digits, digits + sizeof digits, error).ptr);
  message += ')';
  return message;
}

}  // namespace tessel
