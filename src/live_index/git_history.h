// The published statistics of the project's git history, as the readers
// of the shared index see them once the history walk is Ready.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessarin::live_index {

struct HistoryCoChange {
  std::string path;
  float jaccard = 0.0f;
  std::uint32_t shared_commits = 0;
};

struct FileHistory {
  std::vector<HistoryCoChange> co_changes;       // strong partners, in walk order
  std::vector<HistoryCoChange> weak_co_changes;  // below the strong threshold
  std::uint32_t commit_count = 0;
  float churn_score = 0.0f;
};

struct GitTemporalStats {
  std::uint32_t commits_analyzed = 0;
  std::uint32_t window_days = 90;
  std::unordered_map<std::string, FileHistory> files;  // keyed as the walk stored the path
};

}  // namespace tessarin::live_index
