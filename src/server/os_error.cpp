/*
 * Turns error numbers into statuses and text. The two switches are not interchangeable: ENOTDIR
 * counts as nothing to serve, yet status_for_errno() gives it 500.
 */
#include "server/os_error.hpp"

#include <cerrno>
#include <charconv>

#include "base/os_error_text.hpp"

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

bool is_nothing_to_serve(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string os_error_message(int error) {
  std::string message = os_error_text(error);
  message += " (os error ";
  // An int takes at most 11 characters with its sign, so the conversion cannot run out of room.
  char digits[16];
  message.append(digits, std::to_chars(digits, digits + sizeof digits, error).ptr);
  message += ')';
  return message;
}

}  // namespace tessel
