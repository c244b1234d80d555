// The failure counter of one full build: trips when at least ten files and
// too large a share of the files failed to parse, and explains itself in one
// summary text. Below ten, a few bad files cannot disable the whole index.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::live_index {

struct BreakerFailure {
  std::string path;
  std::string reason;
  bool operator==(const BreakerFailure&) const = default;
};

inline constexpr double kDefaultBreakerThreshold = 0.2;
inline constexpr std::size_t kMaxListedBreakerFailures = 5;
inline constexpr std::uint64_t kMinBreakerFailures = 10;

class CircuitBreaker {
 public:
  explicit CircuitBreaker(double threshold = kDefaultBreakerThreshold) : threshold(threshold) {}
  // Copies take the origin's list lock; the copy gets its own lock.
  CircuitBreaker(const CircuitBreaker& other);
  CircuitBreaker& operator=(const CircuitBreaker& other);

  std::vector<BreakerFailure> failures_snapshot() const;

  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> failed{0};
  double threshold;
  bool tripped = false;

 private:
  friend void record_breaker_failure(CircuitBreaker&, std::string_view, std::string_view);
  mutable std::mutex mu_;
  std::vector<BreakerFailure> failures_;
};

// Threshold from TESSARIN_CB_THRESHOLD (whole value a float), else 0.2.
CircuitBreaker new_circuit_breaker();
// Parses a threshold setting the way new_circuit_breaker does.
std::optional<double> parse_breaker_threshold(std::string_view value);

void record_breaker_failure(CircuitBreaker& breaker, std::string_view path, std::string_view reason);
void count_breaker_file(CircuitBreaker& breaker);
bool breaker_should_trip(const CircuitBreaker& breaker);
std::string circuit_breaker_summary(const CircuitBreaker& breaker);

}  // namespace tessarin::live_index
