// Shared ownership of one file descriptor: closed when its last owner goes.
// A worker's cached open file and the answers streaming it share one.
#pragma once

#include <memory>

#include "base/unique_fd.hpp"

namespace tessel {

class SharedFd {
 public:
  SharedFd() = default;
  explicit SharedFd(UniqueFd fd) {
    if (fd) fd_ = std::make_shared<UniqueFd>(std::move(fd));
  }

  int get() const { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const { return fd_ != nullptr; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

}  // namespace tessel
