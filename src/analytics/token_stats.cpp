/*
 * Updates the shared token counters and hands out copies of the per-tool maps. Each map is touched
 * only under its own mutex, while the plain counters are relaxed atomics, so a reader may see one
 * counter of a pair raised before the other.
 */
#include "analytics/token_stats.h"

namespace tessarin::analytics {

std::shared_ptr<TokenStats> new_token_stats() { return std::make_shared<TokenStats>(); }

std::unordered_map<std::string, std::uint64_t> TokenStats::tool_call_counts_copy() const {
  std::lock_guard lock(tool_call_counts_mu);
  return tool_call_counts;
}

std::unordered_map<std::string, TokenSavings> TokenStats::savings_by_tool_copy() const {
  std::lock_guard lock(savings_by_tool_mu);
  return savings_by_tool;
}

void record_token_savings(TokenStats& stats, std::string_view tool_name, std::uint64_t served, std::uint64_t saved) {
  std::lock_guard lock(stats.savings_by_tool_mu);
  auto& entry = stats.savings_by_tool[std::string(tool_name)];
  entry.served += served;
  entry.saved += saved;
  // The naive total grows by served plus saved, so the two totals differ by the sum of all
  // savings.
  stats.served_total.fetch_add(served, std::memory_order_relaxed);
  stats.naive_total.fetch_add(served + saved, std::memory_order_relaxed);
}

void count_tool_call(TokenStats& stats, std::string_view tool_name) {
  std::lock_guard lock(stats.tool_call_counts_mu);
  stats.tool_call_counts[std::string(tool_name)] += 1;
}

void record_read_savings(TokenStats& stats, std::string_view tool_name, std::uint64_t answer_bytes,
                         std::uint64_t naive_tokens) {
  std::uint64_t served = answer_bytes / 4;
  // Unsigned subtraction would wrap below zero. 4100 bytes count as 1025 tokens: against 3000
  // naive tokens 1975 are saved, against 1000 none.
  std::uint64_t saved = naive_tokens > served ? naive_tokens - served : 0;
  add_read_saving(stats, saved);
  record_token_savings(stats, tool_name, served, saved);
}

void add_read_saving(TokenStats& stats, std::uint64_t saved_tokens) {
  stats.read_saved_tokens.fetch_add(saved_tokens, std::memory_order_relaxed);
  stats.read_fires.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tessarin::analytics
