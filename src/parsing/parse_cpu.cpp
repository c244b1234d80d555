/*
 * Keeps three process-wide nanosecond counters that threads add to without a lock, next to the
 * per-thread clock whose readings are subtracted to get those amounts.
 */
#include "parsing/parse_cpu.h"

#include <time.h>

#include <atomic>

namespace tessarin::parsing {
namespace {

std::atomic<std::uint64_t> g_parse_ns{0};
std::atomic<std::uint64_t> g_symbols_ns{0};
std::atomic<std::uint64_t> g_references_ns{0};

}  // namespace

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void add_parse_cpu(ParseStep step, std::uint64_t ns) {
  std::atomic<std::uint64_t>& total =
      step == ParseStep::Parse ? g_parse_ns : step == ParseStep::Symbols ? g_symbols_ns : g_references_ns;
  total.fetch_add(ns, std::memory_order_relaxed);
}

ParseCpuTotals parse_cpu_totals() {
  // Three separate loads: while other threads are adding, the totals may come from slightly
  // different moments.
  return {g_parse_ns.load(std::memory_order_relaxed), g_symbols_ns.load(std::memory_order_relaxed),
          g_references_ns.load(std::memory_order_relaxed)};
}

}  // namespace tessarin::parsing
