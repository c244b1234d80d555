/*
 * Pins down when a CircuitBreaker trips, how its summary reads, what a copy keeps and how the
 * threshold setting is read. The helper fed puts a chosen number of failures and then successes
 * through the counting functions, and the tests check the breaker that results. The last test
 * changes the process environment and unsets the variable again before it checks the default.
 */
#include "live_index/build/circuit_breaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace tessarin::live_index {
namespace {

// A recorded failure adds to the total by itself, so fed(t, 10, 40) stands at 10 of 50 files;
// count_breaker_file is needed for the successes alone.
CircuitBreaker fed(double threshold, int failures, int ok) {
  CircuitBreaker b(threshold);
  for (int i = 0; i < failures; ++i) record_breaker_failure(b, "f" + std::to_string(i) + ".rs", "boom " + std::to_string(i));
  for (int i = 0; i < ok; ++i) count_breaker_file(b);
  return b;
}

TEST(CircuitBreaker, TripRule) {
  struct Case {
    double threshold;
    int failures;
    int ok;
    bool trips;
  };
  // The share must exceed the threshold: 10 of 50 is exactly 20% and does not trip, 11 of 54 is
  // about 20.4% and does. NaN never trips, because comparisons with it are false.
  const double t = kDefaultBreakerThreshold;
  const Case cases[] = {
      {t, 0, 0, false},    {t, 2, 7, false},  // fewer than ten failed: never trips on the share
      {t, 9, 1, false},    {t, 9, 0, false},       {t, 10, 0, true},
      {t, 10, 30, true},                        // 25% > 20%
      {t, 10, 40, false},                       // exactly at the threshold
      {t, 11, 43, true},   {t, 10, 50, false},  // 17%
      {0.5, 11, 10, true}, {1.0, 20, 0, false},    {std::nan(""), 20, 0, false},
      {-1.0, 9, 0, false}, {-1.0, 10, 1000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(breaker_should_trip(fed(c.threshold, c.failures, c.ok)), c.trips)
        << c.failures << "/" << c.failures + c.ok << " at " << c.threshold;
  }
}

TEST(CircuitBreaker, SummaryText) {
  CircuitBreaker b(0.2);
  record_breaker_failure(b, "a.rs", "tree-sitter parser panicked during parsing");
  record_breaker_failure(b, "b.rs", "bad");
  for (int i = 0; i < 3; ++i) count_breaker_file(b);
  EXPECT_EQ(circuit_breaker_summary(b),
            "circuit breaker tripped: 2/5 files failed (40% > 20%)\nTop failures:\n"
            "  - a.rs: tree-sitter parser panicked during parsing\n  - b.rs: bad");

  // Seven failures: all counted, five listed, three shown.
  CircuitBreaker seven = fed(0.29, 7, 0);
  EXPECT_EQ(seven.failed.load(), 7u);
  EXPECT_EQ(seven.failures_snapshot().size(), 5u);
  // 0.29 * 100 comes to slightly less than 29 in binary floating point, and the percentage is cut,
  // not rounded, hence 28%.
  EXPECT_EQ(circuit_breaker_summary(seven),
            "circuit breaker tripped: 7/7 files failed (100% > 28%)\nTop failures:\n"
            "  - f0.rs: boom 0\n  - f1.rs: boom 1\n  - f2.rs: boom 2");

  EXPECT_EQ(circuit_breaker_summary(fed(0.2, 0, 5)), "circuit breaker tripped: 0/5 files failed (0% > 20%)");
  // A negative threshold prints as 0%, a huge one stops at the largest 32-bit unsigned value, and
  // 0 of 0 files counts as 0%.
  EXPECT_EQ(circuit_breaker_summary(CircuitBreaker(-1.0)), "circuit breaker tripped: 0/0 files failed (0% > 0%)");
  EXPECT_EQ(circuit_breaker_summary(CircuitBreaker(1e300)),
            "circuit breaker tripped: 0/0 files failed (0% > 4294967295%)");
}

TEST(CircuitBreaker, CopyKeepsCountsAndList) {
  CircuitBreaker b = fed(0.3, 2, 1);
  b.tripped = true;
  CircuitBreaker c(b);
  // Recorded after the copy was taken, so the copy must still show 3 files and 2 failures.
  record_breaker_failure(b, "later.rs", "x");
  EXPECT_EQ(c.total.load(), 3u);
  EXPECT_EQ(c.failures_snapshot().size(), 2u);
  EXPECT_TRUE(c.tripped);
  EXPECT_EQ(c.threshold, 0.3);
}

TEST(CircuitBreaker, ThresholdSetting) {
  EXPECT_EQ(parse_breaker_threshold("0.5"), 0.5);
  EXPECT_EQ(parse_breaker_threshold("+1"), 1.0);
  EXPECT_EQ(parse_breaker_threshold("-2"), -2.0);
  EXPECT_TRUE(std::isinf(*parse_breaker_threshold("inf")));
  EXPECT_TRUE(std::isnan(*parse_breaker_threshold("NaN")));
  EXPECT_TRUE(std::isinf(*parse_breaker_threshold("1e999")));
  // The whole string must be a number, with no spaces around it and at most one sign.
  for (const char* bad : {"", " 0.5", "0.5 ", "abc", "0.5x", "+-1", "+"}) {
    EXPECT_FALSE(parse_breaker_threshold(bad).has_value()) << bad;
  }
  ::setenv("TESSARIN_CB_THRESHOLD", "0.5", 1);
  EXPECT_EQ(new_circuit_breaker().threshold, 0.5);
  ::setenv("TESSARIN_CB_THRESHOLD", " 0.5", 1);
  // A value that does not parse gives the default instead of an error.
  EXPECT_EQ(new_circuit_breaker().threshold, 0.2);
  ::unsetenv("TESSARIN_CB_THRESHOLD");
  const CircuitBreaker d = new_circuit_breaker();
  EXPECT_EQ(d.threshold, 0.2);
  EXPECT_EQ(d.total.load(), 0u);
  EXPECT_FALSE(d.tripped);
}

}  // namespace
}  // namespace tessarin::live_index
