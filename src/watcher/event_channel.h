// The unbounded hand-over from the debouncer's thread to the supervisor's
// task. Sending never blocks and never drops a batch. A send wakes the one
// receiver through an eventfd this channel owns: the sending thread calls
// no Asio object, so a send is safe while the receiver's loop cancels a
// wait, and after that loop has ended with a wait abandoned.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "watcher/watch_event.h"

namespace tessarin::watcher {

class EventChannel {
 public:
  enum class Poll { Batch, Empty, Closed };

  // Throws std::system_error when no eventfd can be made.
  EventChannel();
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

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
  // Completes when a batch or the close arrives, or after `timeout`; one
  // waiter at a time. It can end early for a send already taken: the
  // caller polls again and waits anew.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds timeout);

 private:
  void wake_receiver();  // with mu_ held

  mutable std::mutex mu_;
  std::deque<WatcherEventBatch> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  int wake_fd_ = -1;  // counts sends and the close not yet read by a wait
};

}  // namespace tessarin::watcher
