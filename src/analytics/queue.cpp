/*
 * Keeps the current analytics queue for many threads and tallies what becomes of each tool call's
 * record. Recording fetches the calling thread's cached handle from the cell, then goes by the
 * queue's state: a disabled queue ends it early, a missing sender counts as closed, and otherwise
 * the sender's answer picks the counter. Queues are shared as const, but their counters sit behind
 * a pointer and can still change. A generation number tells a thread that its cached handle is out
 * of date.
 */
#include "analytics/queue.h"

#include <limits>

namespace tessarin::analytics {

// Without a root the path stays relative. It is only stored, and nothing here touches the disk.
// The counters must be set, because recording dereferences them unchecked.
std::shared_ptr<const AnalyticsQueue> new_analytics_queue(const std::optional<std::filesystem::path>& root) {
  auto q = std::make_shared<AnalyticsQueue>();
  std::filesystem::path rel = std::filesystem::path(".tessarin") / "analytics.db";
  q->state = AnalyticsQueue::Disabled{root ? *root / rel : rel};
  q->counters = std::make_shared<AnalyticsCounters>();
  return q;
}

Result<AnalyticsQueueStatus> analytics_queue_status(const AnalyticsQueue& queue) {
  AnalyticsQueueStatus status;
  status.disabled = std::holds_alternative<AnalyticsQueue::Disabled>(queue.state);
  // The lock and the error text both live in the counters, so without them there is nothing more
  // to report.
  if (!queue.counters) return status;
  auto guard = queue.counters->last_error_mu.lock();
  if (guard.poisoned()) return Error(kQueueErrorMutexPoisoned);
  status.last_error = queue.counters->last_error;
  return status;
}

void AnalyticsCell::store(std::shared_ptr<const AnalyticsQueue> queue) {
  // Shared by all cells, so no two publications get the same number and a thread moving between
  // cells cannot take one cell's cached handle for the other's.
  static std::atomic<std::uint64_t> next_generation{1};
  std::unique_lock lock(mu_);
  // The old handle ends up in the parameter, which outlives `lock`. If it was the last reference,
  // the queue is destroyed with the lock already free.
  queue_.swap(queue);
  generation_.store(next_generation.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

// Each thread has one cache slot for all cells, so the returned pointer holds only until the same
// thread's next call, even one on another cell. A thread alternating between two published cells
// reloads under the lock each time.
const AnalyticsQueue* AnalyticsCell::current_for_thread() const {
  struct Seen {
    std::uint64_t generation = 0;
    std::shared_ptr<const AnalyticsQueue> queue;
  };
  // A new thread's 0 equals the number of a cell never stored to, so it gets null without locking.
  thread_local Seen seen;
  if (generation_.load(std::memory_order_acquire) != seen.generation) {
    std::shared_lock lock(mu_);
    seen.queue = queue_;
    // Read again under the lock, so that number and handle come from the same store. Relaxed is
    // enough, as the mutex gives the ordering.
    seen.generation = generation_.load(std::memory_order_relaxed);
  }
  return seen.queue.get();
}

std::uint64_t estimated_tokens_for(std::uint64_t response_bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding 3 makes the division round up: 5 bytes give 8 / 4 = 2. Near the maximum the sum is held
  // there, as it would otherwise wrap round to almost nothing.
  std::uint64_t padded = response_bytes > kMax - 3 ? kMax : response_bytes + 3;
  return padded / 4;
}

std::string redact_sensitive_text(std::string_view text, std::size_t max_bytes) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kMarkers[] = {"authorization", "bearer ",  "api_key", "apikey",  "access_token",
                                                  "refresh_token", "password", "private key", "secret", "sk-", "ghp_"};
  // One marker anywhere replaces the whole text. Matching ignores ASCII case and word bounds:
  // `task-list` contains `sk-` and is redacted.
  for (auto m : kMarkers) {
    if (lower.find(m) != std::string::npos) return "[redacted]";
  }
  // Control characters (below 32, and 127 to 159) become blanks.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // In UTF-8 the characters 128 to 159 are C2 followed by 80 to 9F. The pair becomes one
      // blank, so its second byte is skipped.
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() <= max_bytes) return out;
  // Leaves room for the dots: a limit of 128 keeps at most 125 bytes. The loop then backs up while
  // the first dropped byte continues a character, so a two-byte one at 124 and 125 is dropped
  // whole.
  std::size_t cut = max_bytes >= 3 ? max_bytes - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "...";
  return out;
}

void record_tool_call_analytics(const AnalyticsCell& cell, std::string_view tool_name, std::uint64_t response_bytes,
                                std::uint64_t duration_seconds, std::uint32_t duration_nanoseconds,
                                OutcomeClass outcome_class) {
  const AnalyticsQueue* queue = cell.current_for_thread();
  // No queue was stored in the cell, so there are no counters to add the drop to.
  if (queue == nullptr) return;
  auto& counters = *queue->counters;
  // The common case: nothing is built for a queue that writes nothing.
  if (std::holds_alternative<AnalyticsQueue::Disabled>(queue->state)) {
    counters.dropped_disabled.add(1);
    return;
  }
  AnalyticsToolCall rec;
  if (const auto* running = std::get_if<AnalyticsQueue::Running>(&queue->state)) {
    rec.configured_scope = running->scope;
  } else if (const auto* unavailable = std::get_if<AnalyticsQueue::Unavailable>(&queue->state)) {
    rec.configured_scope = unavailable->scope;
  }
  rec.tool_name = std::string(tool_name);
  rec.response_bytes = response_bytes;
  rec.estimated_tokens = estimated_tokens_for(response_bytes);
  rec.duration_seconds = duration_seconds;
  rec.duration_nanoseconds = duration_nanoseconds;
  rec.success = !is_error_class(outcome_class);
  rec.outcome_class = outcome_class;

  const auto* running = std::get_if<AnalyticsQueue::Running>(&queue->state);
  // Unavailable has no sender at all, so it is counted together with a Running queue whose sender
  // is empty.
  if (running == nullptr || !running->sender) {
    counters.dropped_closed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Left until a sender is known to exist, so dropped records cost no scan. The store's schema
  // allows the same 128 bytes for both columns.
  rec.tool_name = redact_sensitive_text(rec.tool_name, 128);
  if (rec.configured_scope.free_text) {
    rec.configured_scope.free_text = redact_sensitive_text(*rec.configured_scope.free_text, 128);
  }
  // The record is moved away here and must not be read afterwards. Each answer adds to one
  // counter; relaxed is enough for plain tallies that order no other data.
  switch (running->sender(std::move(rec))) {
    case OfferResult::Accepted: counters.accepted.fetch_add(1, std::memory_order_relaxed); break;
    case OfferResult::Full: counters.dropped_full.fetch_add(1, std::memory_order_relaxed); break;
    case OfferResult::Closed: counters.dropped_closed.fetch_add(1, std::memory_order_relaxed); break;
  }
}

}  // namespace tessarin::analytics
