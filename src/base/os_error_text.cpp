#include "base/os_error_text.hpp"

#include <cstring>

namespace tessel {

std::string os_error_text(int error) {
  char text[256];
  // The GNU strerror_r returns the message, which need not be in `text`.
  return strerror_r(error, text, sizeof text);
}

}  // namespace tessel
