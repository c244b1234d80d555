// One switch of a server's project at a time: index_folder holds this lock
// from its reset to its last step, and the session's cold build holds it
// while it starts its watcher and history. Waiters get it in arrival order.
// A one-slot channel: taking the lock fills the slot (a second taker waits
// in the channel's queue), releasing it empties the slot; no thread blocks.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tessarin::tools {

class IndexSwitchLock {
 public:
  class Guard {
   public:
    explicit Guard(IndexSwitchLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    IndexSwitchLock* lock_;
  };

  boost::asio::awaitable<Guard> acquire();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel& channel(const boost::asio::any_io_executor& ex);
  void release();

  std::mutex mu_;  // guards the channel's creation only
  std::unique_ptr<Channel> channel_;
};

}  // namespace tessarin::tools
