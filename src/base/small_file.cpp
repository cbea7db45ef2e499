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

Failure<SmallFileError> fail_os(int os_error) { return failure(SmallFileError{os_error, os_error_text(os_error)}); }

Failure<SmallFileError> refused(std::string reason) { return failure(SmallFileError{0, std::move(reason)}); }

// Closes the descriptor on every way out of the reader. Its result is not
// consulted: the descriptor was only read, so a failed close loses nothing,
// and the text already read stays valid.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Status<SmallFileError> read_small_file(const std::string& path, std::size_t limit, std::string& text) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It has no effect on reading a regular file, the only kind read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail_os(errno);
  FdCloser closer{fd};

  struct stat info;
  if (::fstat(fd, &info) != 0) return fail_os(errno);
  if (!S_ISREG(info.st_mode)) {
    return refused("it is " + file_type_name(info.st_mode) + ", not a regular file");
  }
  // Built only on the way out: the hash file is read for every page.
  auto too_large = [limit] { return refused("it is larger than " + std::to_string(limit) + " bytes"); };
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) {
    return too_large();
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
      return fail_os(errno);
    }
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.size() > limit) {
      return too_large();
    }
  }
  return {};
}

}  // namespace tessel
