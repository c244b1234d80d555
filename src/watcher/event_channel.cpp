#include "watcher/event_channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace tessarin::watcher {

namespace asio = boost::asio;

EventChannel::EventChannel() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventChannel::~EventChannel() { ::close(wake_fd_); }

void EventChannel::wake_receiver() {
  const std::uint64_t one = 1;
  // Fails only at a count near 2^64; the reader is then woken already.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventChannel::send(WatcherEventBatch batch) {
  std::lock_guard lock(mu_);
  if (receiver_closed_ || sender_closed_) return;
  queue_.push_back(std::move(batch));
  wake_receiver();
}

void EventChannel::close_sender() {
  std::lock_guard lock(mu_);
  if (sender_closed_) return;
  sender_closed_ = true;
  wake_receiver();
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

namespace {

// Reads the count, waiting until there is one. A read, not a readiness
// wait: Asio tries it before queueing it, under the lock its reactor takes
// to hand out readiness, so a write landing meanwhile is never missed.
asio::awaitable<void> read_wake(int fd) {
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, fd);
  // The channel keeps the descriptor: it is only borrowed here.
  struct Give {
    asio::posix::stream_descriptor& d;
    ~Give() { d.release(); }
  } give{wake};
  std::uint64_t count = 0;
  co_await wake.async_read_some(asio::buffer(&count, sizeof count), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> EventChannel::wait(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty() || sender_closed_) co_return;
  }
  co_await runtime::with_timeout(read_wake(wake_fd_), timeout);
}

}  // namespace tessarin::watcher
