#include "watcher/event_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace tessarin::watcher {

namespace asio = boost::asio;

void EventChannel::wake_receiver(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Wake> wake = wake_;
  lock.unlock();
  // A full signal slot already wakes the receiver.
  if (wake) wake->try_send(boost::system::error_code{});
}

void EventChannel::send(WatcherEventBatch batch) {
  std::unique_lock lock(mu_);
  if (receiver_closed_ || sender_closed_) return;
  queue_.push_back(std::move(batch));
  wake_receiver(lock);
}

void EventChannel::close_sender() {
  std::unique_lock lock(mu_);
  if (sender_closed_) return;
  sender_closed_ = true;
  wake_receiver(lock);
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  queue_.clear();
}

bool EventChannel::receiver_closed() const {
  std::lock_guard lock(mu_);
  return receiver_closed_;
}

EventChannel::Poll EventChannel::try_receive(WatcherEventBatch& out) {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Poll::Batch;
  }
  return sender_closed_ ? Poll::Closed : Poll::Empty;
}

std::size_t EventChannel::take_queued_events(std::vector<WatchEvent>& into) {
  std::lock_guard lock(mu_);
  std::size_t taken = 0;
  while (!queue_.empty() && queue_.front().is_events()) {
    std::vector<WatchEvent>& events = queue_.front().events();
    into.insert(into.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    queue_.pop_front();
    ++taken;
  }
  return taken;
}

asio::awaitable<void> EventChannel::wait(std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty() || sender_closed_) co_return;
    if (!wake_) wake_ = std::make_shared<Wake>(ex, 1);
    wake = wake_;
  }
  // A signal left from a send that was already taken ends this wait early;
  // the caller polls again and waits anew.
  co_await runtime::with_timeout(wake->async_receive(asio::as_tuple(asio::use_awaitable)), timeout);
}

}  // namespace tessarin::watcher
