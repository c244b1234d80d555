/*
 * Counts files and failures with atomics, keeps the first few failures under a mutex, and turns
 * them into a trip decision and a summary text. A file goes through either record_breaker_failure
 * or count_breaker_file, not both, since each adds one to the total. breaker_should_trip only
 * computes its answer and leaves the tripped flag alone.
 */
#include "live_index/build/circuit_breaker.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.h"

namespace tessarin::live_index {

CircuitBreaker::CircuitBreaker(const CircuitBreaker& other)
    : total(other.total.load()), failed(other.failed.load()), threshold(other.threshold), tripped(other.tripped) {
  std::lock_guard lock(other.mu_);
  failures_ = other.failures_;
}

CircuitBreaker& CircuitBreaker::operator=(const CircuitBreaker& other) {
  if (this == &other) return *this;
  // The other's lock is released before this one is taken, so two breakers assigned to each other
  // at once cannot deadlock.
  std::vector<BreakerFailure> copy = other.failures_snapshot();
  total = other.total.load();
  failed = other.failed.load();
  threshold = other.threshold;
  tripped = other.tripped;
  std::lock_guard lock(mu_);
  failures_ = std::move(copy);
  return *this;
}

std::vector<BreakerFailure> CircuitBreaker::failures_snapshot() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::optional<double> parse_breaker_threshold(std::string_view value) {
  std::string_view v = value;
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    // from_chars takes a minus but no plus; without this check "+-0.5" would pass as -0.5.
    if (!v.empty() && v[0] == '-') return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  double out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
  if (ptr != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A literal too large or too small for a double still names a number.
    return std::strtod(std::string(v).c_str(), nullptr);
  }
  if (ec != std::errc{}) return std::nullopt;
  return out;
}

CircuitBreaker new_circuit_breaker() {
  if (auto raw = platform::get_env("TESSARIN_CB_THRESHOLD")) {
    // A setting that does not parse falls to the default, as an unset one does.
    if (auto t = parse_breaker_threshold(*raw)) return CircuitBreaker(*t);
  }
  return CircuitBreaker(kDefaultBreakerThreshold);
}

void record_breaker_failure(CircuitBreaker& breaker, std::string_view path, std::string_view reason) {
  // Total goes up before failed, and breaker_should_trip reads failed first, so the total it sees
  // is not behind and the share stays at most 1.
  breaker.total.fetch_add(1);
  breaker.failed.fetch_add(1);
  std::lock_guard lock(breaker.mu_);
  if (breaker.failures_.size() < kMaxListedBreakerFailures) {
    breaker.failures_.push_back({std::string(path), std::string(reason)});
  }
}

void count_breaker_file(CircuitBreaker& breaker) { breaker.total.fetch_add(1); }

bool breaker_should_trip(const CircuitBreaker& breaker) {
  const std::uint64_t failed = breaker.failed.load();
  if (failed < kMinBreakerFailures) return false;
  const double share = static_cast<double>(failed) / static_cast<double>(breaker.total.load());
  // Strictly above: at 0.2, 10 failures of 50 files do not trip, 10 of 49 do.
  return share > breaker.threshold;
}

namespace {

// Casting a double outside the target's range is undefined, hence the clamps; fractions are cut,
// so 20.4 prints as 20.
std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v < 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string circuit_breaker_summary(const CircuitBreaker& breaker) {
  const std::uint64_t f = breaker.failed.load();
  const std::uint64_t t = breaker.total.load();
  const double failed_pct = t == 0 ? 0.0 : static_cast<double>(f) / static_cast<double>(t) * 100.0;
  const double threshold_pct = breaker.threshold * 100.0;
  std::string out = fmt::format("circuit breaker tripped: {}/{} files failed ({}% > {}%)", f, t,
                                saturate_u32(failed_pct), saturate_u32(threshold_pct));
  const auto failures = breaker.failures_snapshot();
  if (!failures.empty()) {
    out += "\nTop failures:\n";
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
      if (i > 0) out += "\n";
      out += fmt::format("  - {}: {}", failures[i].path, failures[i].reason);
    }
  }
  return out;
}

}  // namespace tessarin::live_index
