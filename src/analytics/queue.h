// The per-project analytics queue handle and the usage record of one call
// of an instrumented tool. Every queue is created disabled: records are
// counted as dropped and nothing is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analytics/outcome_class.h"
#include "common/error.h"
#include "common/poisonable_mutex.h"
#include "common/striped_counter.h"

namespace tessarin::analytics {

struct AnalyticsCounters {
  // The status record's lock: guards last_error.
  PoisonableMutex last_error_mu;
  std::optional<std::string> last_error;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> written{0};
  // Every offer to a disabled queue adds here, from any thread at once.
  StripedCounter dropped_disabled;
  std::atomic<std::uint64_t> dropped_full{0};
  std::atomic<std::uint64_t> dropped_closed{0};
  std::atomic<std::uint64_t> writer_panicked{0};
};

// One of four fixed scopes (codes 0..3) or a free text.
struct ConfiguredScope {
  std::uint8_t code = 0;
  std::optional<std::string> free_text;
};

struct AnalyticsToolCall {
  std::string tool_name;
  std::optional<std::string> surface;
  ConfiguredScope configured_scope;
  std::uint64_t response_bytes = 0;
  std::optional<std::uint64_t> estimated_tokens;
  std::uint64_t duration_seconds = 0;
  std::uint32_t duration_nanoseconds = 0;
  bool success = true;
  OutcomeClass outcome_class = OutcomeClass::Found;
  std::vector<std::string> capability_state;
};

enum class OfferResult : std::uint8_t { Accepted, Full, Closed };

struct AnalyticsQueue {
  struct Disabled {
    std::filesystem::path database_path;
  };
  struct Running {
    // Offers without waiting; absent once the sender was closed.
    std::function<OfferResult(AnalyticsToolCall)> sender;
    ConfiguredScope scope;
  };
  struct Unavailable {
    ConfiguredScope scope;
  };
  std::variant<Disabled, Running, Unavailable> state;
  std::shared_ptr<AnalyticsCounters> counters;
};

std::shared_ptr<const AnalyticsQueue> new_analytics_queue(const std::optional<std::filesystem::path>& root);

inline constexpr const char* kQueueErrorMutexPoisoned = "analytics queue error mutex poisoned";

struct AnalyticsQueueStatus {
  bool disabled = true;
  std::optional<std::string> last_error;
};
// Whether the queue is disabled, with a copy of its last error; fails only
// when the status record's lock was left poisoned.
Result<AnalyticsQueueStatus> analytics_queue_status(const AnalyticsQueue& queue);

// The queue cell of a server: the current shared handle behind a lock, and
// its publication number. An offer runs on every tool call from every
// thread; a thread that already read the current handle reuses it after one
// plain read of the number, touching neither the lock nor the handle's count.
class AnalyticsCell {
 public:
  std::shared_ptr<const AnalyticsQueue> load() const {
    std::shared_lock lock(mu_);
    return queue_;
  }
  // The old handle is released outside the lock.
  void store(std::shared_ptr<const AnalyticsQueue> queue);
  // The current handle as the calling thread last read it; the thread keeps
  // that handle alive until it reads another.
  const AnalyticsQueue* current_for_thread() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const AnalyticsQueue> queue_;
  // Unique across cells (0: nothing stored yet), written under mu_.
  std::atomic<std::uint64_t> generation_{0};
};

// ⌈bytes / 4⌉ without overflow.
std::uint64_t estimated_tokens_for(std::uint64_t response_bytes);

// Builds the usage record and offers it to the queue; never blocks or fails.
void record_tool_call_analytics(const AnalyticsCell& cell, std::string_view tool_name, std::uint64_t response_bytes,
                                std::uint64_t duration_seconds, std::uint32_t duration_nanoseconds,
                                OutcomeClass outcome_class);

// The redaction of texts offered to a running queue.
std::string redact_sensitive_text(std::string_view text, std::size_t max_bytes);

}  // namespace tessarin::analytics
