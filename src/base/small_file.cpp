#include "base/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error_text.hpp"

namespace tessel {

namespace {

std::string file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool fail_os(SmallFileError& error, int os_error) {
  error.os_error = os_error;
  error.reason = os_error_text(os_error);
  return false;
}

// Closes the descriptor on every way out of the reader. Its result is not
// consulted: the descriptor was only read, so a failed close loses nothing,
// and the text already read stays valid.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

bool read_small_file(const std::string& path, std::size_t limit, std::string& text, SmallFileError& error) {
  error = {};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It has no effect on reading a regular file, the only kind read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail_os(error, errno);
  FdCloser closer{fd};

  struct stat info;
  if (::fstat(fd, &info) != 0) return fail_os(error, errno);
  if (!S_ISREG(info.st_mode)) {
    error.reason = "it is " + file_type_name(info.st_mode) + ", not a regular file";
    return false;
  }
  const std::string too_large = "it is larger than " + std::to_string(limit) + " bytes";
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) {
    error.reason = too_large;
    return false;
  }

  // Read to the end of file, whatever fstat said: the file may change under
  // us; one byte past the limit shows that it grew too large.
  text.clear();
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const std::size_t room = limit + 1 - text.size();
    ssize_t count = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_os(error, errno);
    }
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.size() > limit) {
      error.reason = too_large;
      return false;
    }
  }
  return true;
}

}  // namespace tessel
