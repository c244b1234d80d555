#include "tools/core/index_switch.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarin::tools {

namespace asio = boost::asio;

IndexSwitchLock::Channel& IndexSwitchLock::channel(const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (!channel_) channel_ = std::make_unique<Channel>(ex, 1);
  return *channel_;
}

asio::awaitable<IndexSwitchLock::Guard> IndexSwitchLock::acquire() {
  Channel& ch = channel(co_await asio::this_coro::executor);
  co_await ch.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

void IndexSwitchLock::release() {
  // Emptying the slot moves the first waiting sender into it.
  channel_->try_receive([](boost::system::error_code) {});
}

}  // namespace tessarin::tools
