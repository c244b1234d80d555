// The hand-over from the debouncer's thread to the supervisor: the sending
// thread is never the loop's, the loop can end (its waits abandoned) while
// the sender still sends, and a wait's timeout can fall at any point of a
// send. Every batch sent arrives, in order, and the close after them.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "watcher/event_channel.h"

using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

namespace asio = boost::asio;

WatcherEventBatch numbered(std::size_t n) {
  WatchEvent e;
  e.kind = WatchEventKind::Modify;
  e.paths = {std::to_string(n)};
  return WatcherEventBatch{std::vector<WatchEvent>{e}};
}

// The loop a wait ran on ends while the wait is pending (a daemon's
// runtime stopping with the watcher idle); the debouncer's thread then
// still sends what it had and closes, as it does when the session goes.
TEST(EventChannel, AWaitAbandonedByItsEndedLoopLeavesTheSenderSafe) {
  auto channel = std::make_shared<EventChannel>();
  {
    asio::io_context io;
    asio::co_spawn(io, channel->wait(60s), asio::detached);
    io.run_for(30ms);
  }
  std::thread sender([&] {
    channel->send(numbered(1));
    channel->close_sender();
  });
  sender.join();
  WatcherEventBatch out;
  ASSERT_EQ(channel->try_receive(out), EventChannel::Poll::Batch);
  EXPECT_EQ(out.events().at(0).paths.at(0), "1");
  EXPECT_EQ(channel->try_receive(out), EventChannel::Poll::Closed);
}

// As the supervisor does (poll, else wait), on a loop of several threads,
// with timeouts from none to far longer than the run, and each batch sent
// about when a short wait runs out: every batch arrives in order and the
// close after them. A wake or a timeout lost shows as a batch still
// waiting seconds later.
TEST(EventChannel, SendsRacingTimedWaitsAllArriveInOrder) {
  constexpr std::size_t kBatches = 2000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto channel = std::make_shared<EventChannel>();
  std::atomic<std::size_t> received{0};
  std::atomic<bool> closed{false}, out_of_order{false};
  auto receiver = [&]() -> asio::awaitable<void> {
    std::size_t round = 0;
    for (;;) {
      WatcherEventBatch batch;
      switch (channel->try_receive(batch)) {
        case EventChannel::Poll::Batch:
          if (batch.events().at(0).paths.at(0) != std::to_string(received.load())) out_of_order = true;
          ++received;
          continue;
        case EventChannel::Poll::Closed:
          closed = true;
          co_return;
        case EventChannel::Poll::Empty:
          break;
      }
      ++round;
      co_await channel->wait(round % 8 == 0 ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(round % 3));
    }
  };
  asio::co_spawn(io, receiver(), asio::detached);
  std::vector<std::thread> loop;
  for (int i = 0; i < 4; ++i) loop.emplace_back([&] { io.run(); });
  std::size_t stalled_at = kBatches;
  for (std::size_t i = 0; i < kBatches && stalled_at == kBatches; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 2500));
    channel->send(numbered(i));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.load() <= i) {
      if (std::chrono::steady_clock::now() > deadline) {
        stalled_at = i;
        break;
      }
      std::this_thread::yield();
    }
  }
  channel->close_sender();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stalled_at, kBatches) << "batch " << stalled_at << " still waits";
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(received.load(), kBatches);
  EXPECT_FALSE(out_of_order.load());
  work.reset();
  io.stop();
  for (auto& t : loop) t.join();
}

}  // namespace
}  // namespace tessarin::watcher
