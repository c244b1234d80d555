/*
 * Counts the tokens served, kept apart by symbol, file and tool, with one running total. A served
 * body takes its key out of the matching listed map, and a key with a body is not listed again, so
 * it is in one of the two at most. The snapshot copies every map under the lock the recording
 * methods use, so its lists and total belong to the same moment.
 */
#include "tools/core/session_inventory.h"

#include <algorithm>
#include <limits>

namespace tessarin::tools {

SessionInventory::SessionInventory() : started_at_(std::chrono::steady_clock::now()) {}

void SessionInventory::record_symbol_body_served(std::string_view path, std::string_view name, std::uint32_t tokens) {
  std::lock_guard lock(mu_);
  SymbolKey key{std::string(path), std::string(name)};
  // Erased first, because the next line moves from the key. Serving a symbol again overwrites its
  // count but still adds to the total: 100 tokens, then 40, leave 40 here and 140 in the total.
  listed_symbols_.erase(key);
  symbol_bodies_[std::move(key)] = tokens;
  total_tokens_ += tokens;
}

void SessionInventory::record_listed_symbol(std::string_view path, std::string_view name) {
  // Takes no lock itself: the call below locks mu_, which one thread must not lock twice.
  std::vector<SymbolKey> one;
  one.push_back({std::string(path), std::string(name)});
  record_listed_symbols(std::move(one));
}

void SessionInventory::record_listed_symbols(std::vector<SymbolKey> keys) {
  std::lock_guard lock(mu_);
  for (auto& key : keys) {
    if (symbol_bodies_.contains(key)) continue;
    // A repeat keeps the existing entry, and the total is left as it was.
    listed_symbols_.try_emplace(std::move(key), 0);
  }
}

void SessionInventory::record_file_body_served(std::string_view path, std::uint32_t tokens) {
  std::lock_guard lock(mu_);
  std::string key(path);
  listed_files_.erase(key);
  file_bodies_[std::move(key)] = tokens;
  total_tokens_ += tokens;
}

void SessionInventory::record_file_context_served(std::string_view path, std::uint32_t tokens) {
  std::lock_guard lock(mu_);
  std::string key(path);
  // Returns before the sum, so context for a file whose body was served changes neither map nor
  // total.
  if (file_bodies_.contains(key)) return;
  listed_files_[std::move(key)] = tokens;
  total_tokens_ += tokens;
}

void SessionInventory::record_tool_tokens(std::string_view tool_name, std::uint32_t tokens) {
  std::lock_guard lock(mu_);
  auto& v = summaries_[std::string(tool_name)];
  v = static_cast<std::uint32_t>(v + tokens);  // wraps, as the counter is 32-bit
  total_tokens_ += tokens;
}

namespace {
std::vector<PathEntry> sorted_paths(const std::unordered_map<std::string, std::uint32_t>& m) {
  std::vector<PathEntry> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  // Hash map order is unspecified, so equal counts are settled by the key, unique within its map.
  std::stable_sort(out.begin(), out.end(), [](const PathEntry& a, const PathEntry& b) {
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return a.path < b.path;
  });
  return out;
}
}  // namespace

SessionInventorySnapshot SessionInventory::snapshot_session_inventory() const {
  std::lock_guard lock(mu_);
  SessionInventorySnapshot s;
  for (const auto& [k, v] : symbol_bodies_) s.symbol_bodies.push_back({k.path, k.name, v});
  std::stable_sort(s.symbol_bodies.begin(), s.symbol_bodies.end(), [](const SymbolEntry& a, const SymbolEntry& b) {
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return a.name < b.name;
  });
  for (const auto& [k, v] : listed_symbols_) s.listed_symbols.push_back({k.path, k.name, v});
  std::stable_sort(s.listed_symbols.begin(), s.listed_symbols.end(), [](const SymbolEntry& a, const SymbolEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  s.file_bodies = sorted_paths(file_bodies_);
  s.listed_files = sorted_paths(listed_files_);
  s.summaries = sorted_paths(summaries_);
  s.total_tokens = total_tokens_;
  auto now = std::chrono::steady_clock::now();
  s.elapsed_seconds = now > started_at_
                          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count())
                          : 0;
  return s;
}

std::uint32_t inventory_tokens(std::uint64_t answer_bytes) {
  // The division drops the remainder: 7 bytes give 1, 3 give 0. Capping before the cast keeps
  // larger counts from wrapping.
  std::uint64_t t = answer_bytes / 4;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(t, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace tessarin::tools
