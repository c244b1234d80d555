// How much context the session has saved the agent: read/edit/write/grep
// hook counters, per-tool call counts (daemon) and per-tool served/saved
// token sums. Shared by the server, the sidecar and the daemon routes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessarin::analytics {

struct TokenSavings {
  std::uint64_t served = 0;
  std::uint64_t saved = 0;
};

struct TokenStats {
  std::atomic<std::uint64_t> read_fires{0};
  std::atomic<std::uint64_t> read_saved_tokens{0};
  std::atomic<std::uint64_t> edit_fires{0};
  std::atomic<std::uint64_t> edit_saved_tokens{0};
  std::atomic<std::uint64_t> write_fires{0};
  std::atomic<std::uint64_t> grep_fires{0};
  std::atomic<std::uint64_t> grep_saved_tokens{0};
  mutable std::mutex tool_call_counts_mu;
  std::unordered_map<std::string, std::uint64_t> tool_call_counts;
  mutable std::mutex savings_by_tool_mu;
  std::unordered_map<std::string, TokenSavings> savings_by_tool;
  std::atomic<std::uint64_t> served_total{0};
  std::atomic<std::uint64_t> naive_total{0};

  std::unordered_map<std::string, std::uint64_t> tool_call_counts_copy() const;
  std::unordered_map<std::string, TokenSavings> savings_by_tool_copy() const;
};

std::shared_ptr<TokenStats> new_token_stats();

void record_token_savings(TokenStats& stats, std::string_view tool_name, std::uint64_t served, std::uint64_t saved);

// Adds one to the tool's call count (created at 0).
void count_tool_call(TokenStats& stats, std::string_view tool_name);

// The savings-recording sequence of the read tools: served = bytes / 4,
// saved = naive - served (0 when negative), read counters bumped, then
// record_token_savings.
void record_read_savings(TokenStats& stats, std::string_view tool_name, std::uint64_t answer_bytes,
                         std::uint64_t naive_tokens);

// Only the two read counters (get_symbol_context, get_file_context, diff_symbols).
void add_read_saving(TokenStats& stats, std::uint64_t saved_tokens);

}  // namespace tessarin::analytics
