// The lock get_env holds shared while it reads the environment. The server
// never changes its environment once threads run; a test that sets a
// variable while a server runs in its process holds the lock exclusively,
// as glibc's getenv may read a list that setenv is moving.
#pragma once

#include <shared_mutex>

namespace tessarin::platform {

std::shared_mutex& environment_mutex();

}  // namespace tessarin::platform
