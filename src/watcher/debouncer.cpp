/*
 * Collapses bursts of raw changes into one event per path and sends them from a worker thread. A
 * path's first change opens a pending entry and queues its due time, and later ones only update
 * that entry. The worker takes what is due under `mu_`, then sends it with the lock released.
 * Finishing flushes everything and closes the channel, whereas stopping ends the loop without a
 * flush.
 */
#include "watcher/debouncer.h"

namespace tessarin::watcher {

// Changes between the first and last do not count: Create then Modify gives Create, Remove then
// Create gives Modify.
WatchEventKind merge_kind(RawChange first, RawChange last) {
  if (last == RawChange::Remove) return WatchEventKind::Remove;
  if (first == RawChange::Create) return WatchEventKind::Create;
  return WatchEventKind::Modify;
}

Debouncer::Debouncer(std::chrono::milliseconds window, std::shared_ptr<EventChannel> channel)
    : window_(window), channel_(std::move(channel)) {
  thread_ = std::thread([this] { run(); });
}

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined outside the lock, since run() needs `mu_` to see the flag and return.
  if (thread_.joinable()) thread_.join();
}

void Debouncer::notify(const std::filesystem::path& path, RawChange change) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (finishing_ || stopping_) return;
  auto [it, inserted] = pending_.try_emplace(path.native());
  if (inserted) {
    it->second = Pending{change, change, now, path, next_seq_++};
    const bool was_idle = due_.empty();
    due_.push_back({now + window_, path.native(), it->second.seq});
    // With entries already queued, the worker wakes for the front one by itself.
    if (was_idle) cv_.notify_all();
  } else {
    // The due time stays put: with a 100 ms window, changes at 0, 60 and 90 ms give one event due
    // at 100.
    it->second.last = change;
  }
}

void Debouncer::notify_error(WatchError error) {
  {
    std::lock_guard lock(mu_);
    if (finishing_ || stopping_) return;
    errors_.push_back(std::move(error));
  }
  cv_.notify_all();
}

void Debouncer::finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
}

// The caller holds `mu_`.
std::vector<WatchEvent> Debouncer::take_due(std::chrono::steady_clock::time_point now, bool all) {
  std::vector<WatchEvent> out;
  while (!due_.empty() && (all || due_.front().at <= now)) {
    Due d = std::move(due_.front());
    due_.pop_front();
    auto it = pending_.find(d.key);
    if (it == pending_.end() || it->second.seq != d.seq) continue;
    WatchEvent ev;
    ev.kind = merge_kind(it->second.first, it->second.last);
    ev.paths.push_back(std::move(it->second.path));
    ev.time = it->second.first_seen;
    out.push_back(std::move(ev));
    pending_.erase(it);
  }
  return out;
}

void Debouncer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<WatchEvent> events = take_due(now, finishing_);
    std::vector<WatchError> errors;
    errors.swap(errors_);
    // Copied under the same lock as the flush, so a finish() arriving during the sends waits for
    // another round and its entries go out before the close.
    const bool finished = finishing_;
    if (!events.empty() || !errors.empty() || finished) {
      lock.unlock();
      if (!events.empty()) channel_->send(WatcherEventBatch{std::move(events)});
      if (!errors.empty()) channel_->send(WatcherEventBatch{std::move(errors)});
      if (finished) {
        channel_->close_sender();
        return;
      }
      // Loops again instead of waiting, because a notification made while unlocked found nobody
      // asleep.
      lock.lock();
      continue;
    }
    if (due_.empty()) {
      cv_.wait(lock);
    } else {
      // The reference to the front survives the unlocked wait: notify() only appends to the deque,
      // and only this thread pops.
      cv_.wait_until(lock, due_.front().at);
    }
  }
}

}  // namespace tessarin::watcher
