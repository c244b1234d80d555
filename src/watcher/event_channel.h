// The unbounded hand-over from the debouncer's thread to the supervisor's
// task. Sending never blocks and never drops a batch; a send wakes a
// receiver that waits through Asio.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "watcher/watch_event.h"

namespace tessarin::watcher {

class EventChannel {
 public:
  enum class Poll { Batch, Empty, Closed };

  // Queues the batch, unless the receiving end has closed.
  void send(WatcherEventBatch batch);
  // The sending end is gone: once the queue is drained, try_receive says Closed.
  void close_sender();
  // The receiving end is gone: later sends are dropped.
  void close_receiver();
  bool receiver_closed() const;

  Poll try_receive(WatcherEventBatch& out);
  // Moves the events of the batches of events at the queue's front into
  // `into`, up to the first batch of errors; how many batches it took.
  std::size_t take_queued_events(std::vector<WatchEvent>& into);
  // Completes when a batch or the close arrives, or after `timeout`.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds timeout);

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void wake_receiver(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::deque<WatcherEventBatch> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::shared_ptr<Wake> wake_;  // made by the first wait, on its executor
};

}  // namespace tessarin::watcher
