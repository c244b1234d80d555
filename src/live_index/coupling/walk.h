// The commit history walk of the coupling store: commits from HEAD, newest
// first, inside a window and a cap, each turned into weighted pairs of the
// co-change keys it changed together.
#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parsing/model.h"

namespace tessarin::live_index {

struct CommitWalkOptions {
  std::uint64_t max_commits = 500;
  std::uint64_t max_changed_files = 200;
  std::int64_t reference_ts = 0;
  std::uint32_t window_days = 1095;
  std::uint32_t half_life_days = 30;  // read by the store, not the walk
  bool symbol_level = false;
};

struct CommitEdge {
  std::string commit_oid;
  std::string anchor_key;
  std::string partner_key;
  std::int32_t shared_inc = 1;
  double base_weight = 0.0;
  std::int64_t commit_ts = 0;
  bool operator==(const CommitEdge&) const = default;
};

struct WalkedCommit {
  std::string commit_oid;
  std::vector<CommitEdge> edges;
  std::int64_t commit_ts = 0;
  bool included = false;
  bool oversized = false;
};

struct CommitWalk {
  std::vector<WalkedCommit> commits;  // newest commit time first
  std::optional<std::string> head_oid;
};

struct HunkRange {
  std::int32_t old_start = 0;
  std::int32_t old_lines = 0;
  std::int32_t new_start = 0;
  std::int32_t new_lines = 0;
};

struct ChangedFile {
  std::string path;  // as the project root sees it, "/" separators
  std::vector<HunkRange> hunks;
  std::optional<git_oid> new_blob_id;
};

struct TouchedSymbol {
  std::string name;
  std::string kind_label;
  bool operator==(const TouchedSymbol&) const = default;
};

// "file:" and the path with every "\" turned into "/".
std::string coupling_file_key(std::string_view path);
// "symbol:{path}#{name}#{kind}", the path's "\" turned into "/".
std::string symbol_coupling_key(std::string_view path, std::string_view name, std::string_view kind_label);
std::string_view coupling_kind_label(parsing::SymbolKind kind);

// Every ordered pair of the sorted distinct `keys`, in (anchor, partner) order.
void emit_key_pairs(const std::vector<std::string>& keys, const std::string& commit_oid, std::int64_t commit_ts,
                    double weight, std::vector<CommitEdge>& edges);

// The distinct symbols whose new-side lines the hunks touch (innermost
// symbol per line); none when the text does not parse.
std::vector<TouchedSymbol> parse_blob_symbols(std::string_view text, parsing::LanguageId language,
                                              const std::vector<HunkRange>& hunks);

// The symbol keys of one changed file of `repo`.
std::vector<std::string> symbol_keys_of(git_repository* repo, const ChangedFile& file);

// The repository is discovered from `repo_root` upward; only paths under
// the root count, relative to it.
Result<CommitWalk> walk_commit_history(const std::string& repo_root, const CommitWalkOptions& options);

}  // namespace tessarin::live_index
