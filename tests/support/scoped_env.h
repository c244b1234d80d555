// Sets (or, with an empty optional, unsets) one environment variable of the
// test process for a scope and restores the old value after it. It holds
// the environment lock meanwhile: a server running in the test process
// may read the environment on its own threads.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment_lock.h"

namespace tessarin::testkit {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    std::unique_lock lock(platform::environment_mutex());
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    std::unique_lock lock(platform::environment_mutex());
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tessarin::testkit
