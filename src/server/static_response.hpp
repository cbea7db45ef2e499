// The answer of the static-file and favicon services, ready for the
// connection layer: status, header lines, and either a small text body or an
// open file whose byte range is streamed in chunks.
#pragma once

#include <cstdint>
#include <string>
#include <unistd.h>

namespace tessel {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct StaticResponse {
  uint16_t status = 404;
  // Complete header lines, each "Name: value\r\n". Date and Content-Length are
  // added by the connection layer.
  std::string headers;
  std::string body;        // the body when `file` is not set
  UniqueFd file;           // when set, the body is [offset, offset + length) of it
  uint64_t offset = 0;
  uint64_t length = 0;
  bool content_length = true;  // false for 304: no Content-Length is written

  uint64_t body_length() const { return file ? length : body.size(); }
};

}  // namespace tessel
