// Sets or unsets an environment variable for one test and puts the old state back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/environment.hpp"

namespace tessel::testing {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    environment_changed();
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    environment_changed();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Both variables the document frame reads, unset.
struct CleanFrameEnv {
  ScopedEnv cdn{"CDN_PKG_PATH", std::nullopt};
  ScopedEnv watch{"TESSEL_WATCH", std::nullopt};
};

}  // namespace tessel::testing
