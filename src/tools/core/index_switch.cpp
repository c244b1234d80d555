/*
 * Takes the semaphore's only unit; whoever keeps the returned Guard keeps the lock.
 */
#include "tools/core/index_switch.h"

namespace tessarin::tools {

boost::asio::awaitable<IndexSwitchLock::Guard> IndexSwitchLock::acquire() {
  auto taken = co_await slot_.acquire(1);
  co_return Guard(std::move(taken.guard));
}

}  // namespace tessarin::tools
