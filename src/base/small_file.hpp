// Reading a small text file (the settings file, the hash file) whole, so that
// whatever stands at the path cannot stall or exhaust the reader: the open
// never waits (a FIFO with no writer), only a regular file is read, and no
// more than a fixed number of bytes is ever taken in.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace tessel {

struct SmallFileError {
  int os_error = 0;    // errno of the failed call; 0 when the file itself is refused
  std::string reason;  // a phrase for a report: the system's message, or why the file was refused
};

// Reads the whole file at `path` into `text` (the caller's buffer, reused).
// Fails when the path cannot be opened or read, is not a regular file, or
// holds more than `limit` bytes (also when it grows past the limit while
// being read).
Status<SmallFileError> read_small_file(const std::string& path, std::size_t limit, std::string& text);

}  // namespace tessel
