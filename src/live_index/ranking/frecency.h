// Frecency: which files of a project the agent works on, how often and how
// recently. Bumps go to a per-project SQLite file (<root>/.tessarin/
// frecency.db), to an in-memory database for the process, or nowhere, as
// TESSARIN_FRECENCY says; history weakens when HEAD moves far, and reads turn
// rows into decaying scores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/poisonable_mutex.h"
#include "common/sqlite.h"

namespace tessarin::live_index {

enum class FrecencyMode { Session, Persistent, Off };

// Read afresh on every call. `raw` is the variable's bytes, none when unset.
FrecencyMode frecency_mode_from_value(std::optional<std::string_view> raw);
FrecencyMode frecency_mode_from_env();

inline constexpr std::string_view kFrecencyPoisoned = "frecency mutex poisoned";

class FrecencyStore {
 public:
  explicit FrecencyStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
  PoisonableMutex& mutex() { return mu_; }
  // Only under mutex().
  sqlite::Connection& connection() { return conn_; }

 private:
  PoisonableMutex mu_;
  sqlite::Connection conn_;
};
using FrecencyStorePtr = std::shared_ptr<FrecencyStore>;

// Keys compare as paths (lexically normal form).
struct FrecencyStoreRegistry {
  PoisonableMutex mu;
  std::unordered_map<std::string, FrecencyStorePtr> stores;
};
FrecencyStoreRegistry& persistent_frecency_registry();  // by database file
FrecencyStoreRegistry& session_frecency_registry();     // by project root
// Both with the registry's mutex held.
FrecencyStorePtr frecency_store_registry_get(FrecencyStoreRegistry& registry, const std::filesystem::path& key);
void frecency_store_registry_insert(FrecencyStoreRegistry& registry, const std::filesystem::path& key,
                                    FrecencyStorePtr store);

std::filesystem::path frecency_db_path(const std::filesystem::path& root);

// The path as text, bytes that are no UTF-8 as U+FFFD, every "\" as "/".
std::string path_to_slash_string(std::string_view path);

// Records one access per listed path; never reports a failure. A poisoned
// store mutex throws std::runtime_error(kFrecencyPoisoned).
void bump_frecency(const std::filesystem::path& root, std::span<const std::string> paths);

// Creates the parent folder, opens (never through a link) and puts the schema in place.
// `extra_flags` join the open flags (SQLITE_OPEN_NOMUTEX for a connection
// that one thread uses alone).
Result<sqlite::Connection> open_frecency_db(const std::filesystem::path& path, int extra_flags = 0);
Result<void> create_frecency_schema(FrecencyStore& store);
// Weakens history by how far HEAD moved since the store last saw it; the
// error text changes nothing.
std::optional<std::string> decay_frecency_on_head_change(FrecencyStore& store, const std::filesystem::path& root);

struct FrecencyEntry {
  std::string path;
  std::int64_t last_access_ts = 0;
  std::int64_t hit_count = 0;
  bool operator==(const FrecencyEntry&) const = default;
};

inline constexpr std::int64_t kFrecencyHalfLifeSecs = 604800;

// hit_count halved every 7 days of age; a future access counts as now.
double frecency_score(std::int64_t hit_count, std::int64_t last_access_ts, std::int64_t now);

// Path to score; keys compare as paths ("/" and "\" separate, empty pieces
// do not count), letter case kept.
class FrecencyScoreMap {
 public:
  void reserve(std::size_t n) { scores_.reserve(n); }
  // Replaces the score of an equal path.
  void insert(std::string_view path, double score);
  std::optional<double> find(std::string_view path) const;
  std::size_t size() const { return scores_.size(); }
  bool empty() const { return scores_.empty(); }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [_, entry] : scores_) f(entry.first, entry.second);
  }

 private:
  friend void merge_frecency_maps(FrecencyScoreMap& into, FrecencyScoreMap&& from);
  std::unordered_map<std::string, std::pair<std::string, double>> scores_;
};
inline void insert_frecency_score(FrecencyScoreMap& map, std::string_view path, double score) {
  map.insert(path, score);
}
void merge_frecency_maps(FrecencyScoreMap& into, FrecencyScoreMap&& from);

struct FrecencyRanking {
  std::string label;  // "... frecency history"
  FrecencyScoreMap scores;
};

Result<FrecencyScoreMap> frecency_scores_for_paths(FrecencyStore& store, std::span<const std::string> paths,
                                                   std::int64_t now);
// Nothing when no store holds history for the project; never writes.
Result<std::optional<FrecencyRanking>> load_frecency_for_ranking(const std::filesystem::path& root,
                                                                 std::span<const std::string> paths, std::int64_t now);
Result<std::vector<FrecencyEntry>> recent_frecency_entries(FrecencyStore& store);
// Over a query of path, last_access_ts, hit_count; nothing at the end.
Result<std::optional<FrecencyEntry>> read_frecency_row(sqlite::Statement& query);

// Whole Unix seconds; 0 before 1970.
std::int64_t frecency_now();

}  // namespace tessarin::live_index
