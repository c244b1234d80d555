// What the agent has been shown in this server's lifetime: served symbol
// and file bodies, symbols and files it only saw listed, and the token
// sizes of summary outputs. One lock guards everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessarin::tools {

struct SymbolKey {
  std::string path;
  std::string name;
  bool operator==(const SymbolKey&) const = default;
};
struct SymbolKeyHash {
  std::size_t operator()(const SymbolKey& k) const {
    return std::hash<std::string>()(k.path) * 31 ^ std::hash<std::string>()(k.name);
  }
};

struct SymbolEntry {
  std::string path;
  std::string name;
  std::uint32_t tokens = 0;
  bool operator==(const SymbolEntry&) const = default;
};
struct PathEntry {
  std::string path;  // a tool name for summaries
  std::uint32_t tokens = 0;
  bool operator==(const PathEntry&) const = default;
};

struct SessionInventorySnapshot {
  std::vector<SymbolEntry> symbol_bodies;   // tokens desc, name asc
  std::vector<SymbolEntry> listed_symbols;  // name asc, path asc
  std::vector<PathEntry> file_bodies;       // tokens desc, path asc
  std::vector<PathEntry> listed_files;      // tokens desc, path asc
  std::vector<PathEntry> summaries;         // tokens desc, tool asc
  std::uint64_t total_tokens = 0;
  std::uint64_t elapsed_seconds = 0;
};

class SessionInventory {
 public:
  SessionInventory();

  void record_symbol_body_served(std::string_view path, std::string_view name, std::uint32_t tokens);
  void record_listed_symbol(std::string_view path, std::string_view name);
  // Each (path, name) as record_listed_symbol, under one lock: a search's
  // hits, which concurrent searches of one session otherwise queue on hit
  // by hit.
  void record_listed_symbols(std::vector<SymbolKey> keys);
  void record_file_body_served(std::string_view path, std::uint32_t tokens);
  void record_file_context_served(std::string_view path, std::uint32_t tokens);
  void record_tool_tokens(std::string_view tool_name, std::uint32_t tokens);
  SessionInventorySnapshot snapshot_session_inventory() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<SymbolKey, std::uint32_t, SymbolKeyHash> symbol_bodies_;
  std::unordered_map<SymbolKey, std::uint32_t, SymbolKeyHash> listed_symbols_;
  std::unordered_map<std::string, std::uint32_t> file_bodies_;
  std::unordered_map<std::string, std::uint32_t> listed_files_;
  std::unordered_map<std::string, std::uint32_t> summaries_;
  std::uint64_t total_tokens_ = 0;
  std::chrono::steady_clock::time_point started_at_;
};

// Answer tokens for the inventory: bytes / 4, capped at 4294967295.
std::uint32_t inventory_tokens(std::uint64_t answer_bytes);

}  // namespace tessarin::tools
