/*
 * Sums what each thread's open share last published and holds threads on one condition variable
 * while that sum is over the cap. A share opens with a ticket, progress checks update its
 * published figure, and closing it takes the figure out again and wakes the waiters. One mutex
 * guards the shared state; each thread's own share needs none.
 */
#include "parsing/parse_memory.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "parsing/parse_arena.h"

namespace tessarin::parsing {
namespace {

// A share is published again once it moved this far, so the threads' checks
// take the lock seldom.
constexpr std::int64_t kPublishStep = std::int64_t{4} << 20;

std::mutex g_mu;
std::condition_variable g_turn;
std::set<std::uint64_t> g_in_flight;  // tickets, the oldest first
std::uint64_t g_next_ticket = 0;
std::int64_t g_total = 0;
std::int64_t g_high_water = 0;
std::int64_t g_cap = kParseMemoryCap;

struct ThreadShare {
  bool open = false;
  std::uint64_t ticket = 0;
  std::int64_t from = 0;       // tree_sitter_bytes_held() as the share opened
  std::int64_t published = 0;  // what g_total holds of this share
};
thread_local ThreadShare tl_share;

// Needs g_mu held. Tickets only rise, so the set's first is the oldest: with 3, 5 and 6 in flight
// over the cap, 3 goes on while 5 and 6 wait.
bool over_cap_behind_older(const ThreadShare& s) {
  return g_total > g_cap && !g_in_flight.empty() && *g_in_flight.begin() != s.ticket;
}

}  // namespace

ParseMemoryShare::ParseMemoryShare() {
  if (tl_share.open) return;
  owner_ = true;
  std::lock_guard lock(g_mu);
  tl_share = {true, g_next_ticket++, tree_sitter_bytes_held(), 0};
  g_in_flight.insert(tl_share.ticket);
}

ParseMemoryShare::~ParseMemoryShare() {
  if (!owner_) return;
  {
    std::lock_guard lock(g_mu);
    g_total -= tl_share.published;
    g_in_flight.erase(tl_share.ticket);
  }
  tl_share = {};
  // Closing may lower the sum or make another ticket the oldest, so every waiter must check again.
  g_turn.notify_all();
}

void parse_memory_turn() {
  ThreadShare& s = tl_share;
  if (!s.open) return;
  const std::int64_t held = std::max<std::int64_t>(0, tree_sitter_bytes_held() - s.from);
  // With 10 MiB published, 13 MiB held returns here without lock or wait; 14 MiB goes on.
  if (held - s.published < kPublishStep && s.published - held < kPublishStep) return;
  std::unique_lock lock(g_mu);
  g_total += held - s.published;
  s.published = held;
  g_high_water = std::max(g_high_water, g_total);
  if (!over_cap_behind_older(s)) return;
  g_turn.wait(lock, [&] { return !over_cap_behind_older(s); });
}

void set_parse_memory_cap(std::int64_t bytes) {
  {
    std::lock_guard lock(g_mu);
    g_cap = bytes == 0 ? kParseMemoryCap : bytes;
  }
  g_turn.notify_all();
}

std::int64_t parse_memory_high_water() {
  std::lock_guard lock(g_mu);
  return g_high_water;
}

void reset_parse_memory_high_water() {
  std::lock_guard lock(g_mu);
  g_high_water = g_total;
}

}  // namespace tessarin::parsing
