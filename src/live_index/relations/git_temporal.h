// Per-file statistics of the last 90 days of a project's git history
// (churn, ownership, co-change), their state, and their background
// computation and publication into the project's SharedIndex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessarin::live_index {

class SharedIndex;

struct GitTemporalState {
  enum class Kind : std::uint8_t { Pending, Computing, Ready, Unavailable };
  Kind kind = Kind::Pending;
  std::string reason;  // Unavailable

  static GitTemporalState unavailable(std::string why) { return {Kind::Unavailable, std::move(why)}; }
  bool operator==(const GitTemporalState&) const = default;
};

struct CommitSummary {
  std::string short_id;
  std::string date;  // local time with its offset, 2025-03-14T09:26:53+01:00
  std::string author;
  std::string summary;
  double age_days = 0.0;
};

// A file's last commit, shared by every file that commit touched last: one
// summary per commit, not one per file. Unset reads as an empty summary.
class SharedCommit {
 public:
  SharedCommit() = default;
  SharedCommit(std::shared_ptr<const CommitSummary> commit) : commit_(std::move(commit)) {}  // NOLINT
  SharedCommit(std::string short_id, std::string date, std::string author, std::string summary, double age_days)
      : commit_(std::make_shared<const CommitSummary>(CommitSummary{std::move(short_id), std::move(date),
                                                                    std::move(author), std::move(summary), age_days})) {}

  const CommitSummary& operator*() const { return commit_ ? *commit_ : none(); }
  const CommitSummary* operator->() const { return &**this; }

 private:
  static const CommitSummary& none() {
    static const CommitSummary empty;
    return empty;
  }
  std::shared_ptr<const CommitSummary> commit_;
};

struct AuthorShare {
  std::string author;
  std::uint32_t commits = 0;
  float percent = 0.0f;
};

// A co-change partner of one file (named apart from path ranking's).
struct HistoryCoChange {
  std::string path;
  float jaccard = 0.0f;
  std::uint32_t shared_commits = 0;
};

struct CoChangePair {
  std::string path_a;  // sorts before path_b
  std::string path_b;
  float jaccard = 0.0f;
};

struct Hotspot {
  std::string path;
  float churn_score = 0.0f;
};

struct FileHistory {
  SharedCommit last_commit;
  std::vector<AuthorShare> ownership;           // at most 5
  std::vector<HistoryCoChange> co_changes;      // strong, at most 5
  std::vector<HistoryCoChange> weak_co_changes;  // at most 3
  std::uint32_t commit_count = 0;
  float churn_score = 0.0f;
};

inline constexpr std::uint32_t kGitTemporalWindowDays = 90;

struct GitTemporalIndex {
  std::vector<Hotspot> hotspots;             // at most 10
  std::vector<CoChangePair> co_change_pairs;  // at most 10
  std::chrono::nanoseconds compute_duration{0};
  std::chrono::system_clock::time_point computed_at = std::chrono::system_clock::now();
  std::uint32_t commits_analyzed = 0;
  std::uint32_t window_days = kGitTemporalWindowDays;
  GitTemporalState state;
  std::unordered_map<std::string, FileHistory> files;

  // No statistics, stamped now.
  static GitTemporalIndex empty(GitTemporalState state);
};

// Never fails: a failure is an empty Unavailable record with the reason.
GitTemporalIndex compute_git_temporal_index(const std::filesystem::path& root);
// The same with the wall clock fixed at `now_unix` (window and ages).
GitTemporalIndex compute_git_temporal_index_at(const std::filesystem::path& root, std::int64_t now_unix);

// Publishes a Computing record (unless Ready statistics are being served)
// and starts the computation as a task on the current runtime; nothing
// happens outside a runtime. Returns at once.
void start_git_temporal_computation(std::shared_ptr<SharedIndex> shared, std::filesystem::path root,
                                    std::uint64_t generation);

// "just now", "today", "{n}d ago", "{n}w ago", "{n}mo ago".
std::string format_relative_age(double days);

// Test seam: runs instead of the computation when set (it may throw).
void set_git_temporal_compute_for_testing(GitTemporalIndex (*compute)(const std::filesystem::path& root));

}  // namespace tessarin::live_index
