// The pieces both health reports share: the sidecar probe of the server's
// project, tool call counts, the git-history line, the capability states,
// the parse quarantine summary and the verification details, and the
// published state one report reads once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/runtime_files.h"
#include "live_index/version/verify_state.h"

namespace tessarin::live_index {
struct IndexStatusView;
struct LiveIndex;
struct GitTemporalIndex;
class SharedIndex;
class CouplingStore;
}  // namespace tessarin::live_index

namespace tessarin::tools {
struct ToolContext;
struct ActivityCounter;
}  // namespace tessarin::tools

namespace tessarin::analytics {
struct TokenStats;
}

namespace tessarin::tools::render {

// The clocks a report reads: the wall clock for ages, the steady one for
// the activity window.
struct HealthNow {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};
HealthNow health_now();

// What a report reads from the index handle, each slot loaded once.
struct HealthSnapshot {
  std::shared_ptr<const live_index::IndexStatusView> view;
  std::shared_ptr<const live_index::LiveIndex> index;        // null without an index
  std::shared_ptr<const live_index::GitTemporalIndex> git;  // null: pending
  const live_index::SharedIndex* shared = nullptr;
  // The view's state word, except that an empty index reads "Loading"
  // while the server's gate says the first build runs, and a restored
  // index still being checked against the disk reads
  // "Ready (verifying: N of M checked)".
  std::string state_label;
};
HealthSnapshot load_health_snapshot(const ToolContext& server);
std::uint64_t stale_rejections(const HealthSnapshot& snapshot);

// TESSARIN_SIDECAR_BIND when set and UTF-8 (an empty value too), else 127.0.0.1.
std::string sidecar_probe_host();
install::SidecarStatus read_server_sidecar_status(const ToolContext& server);
std::string format_optional_pid(std::optional<std::uint32_t> pid);
std::string format_optional_port(std::optional<std::uint16_t> port);

// Largest count first, then names in byte order.
std::vector<std::pair<std::string, std::uint64_t>> collect_tool_call_counts(const analytics::TokenStats& stats);

// `git` null reads as pending.
std::string format_git_temporal_status(const live_index::GitTemporalIndex* git);

struct CapabilityStates {
  std::string frecency;
  std::string co_change;
  std::string worktree;
  std::string ranking;
};
CapabilityStates capability_states(const live_index::LiveIndex* index, const std::optional<std::filesystem::path>& root);
std::string coupling_store_status(live_index::CouplingStore& store, const std::filesystem::path& root);

enum class QuarantineCategory : std::uint8_t { UnexpectedPartial = 0, ExpectedVendorPartial = 1, Failed = 2 };
std::string_view quarantine_kind(QuarantineCategory category);

struct QuarantineEntry {
  std::string path;
  QuarantineCategory category = QuarantineCategory::UnexpectedPartial;
  std::string detail;
};

inline constexpr std::size_t kQuarantineEntryLimit = 10;
inline constexpr std::string_view kUnexpectedPartialDetail =
    "repo-owned partial parse; best-effort symbols may be incomplete";
inline constexpr std::string_view kVendorPartialDetail = "expected vendor: tree-sitter-scss C/header parser limitation";

struct ParseQuarantineSummary {
  std::vector<QuarantineEntry> entries;  // at most 10
  std::uint64_t total = 0;
  std::uint64_t unexpected_partial = 0;
  std::uint64_t expected_vendor_partial = 0;
  std::uint64_t failed = 0;
  std::uint64_t showing() const { return entries.size(); }
  std::uint64_t omitted() const { return total > showing() ? total - showing() : 0; }
};
void push_quarantine_entry(ParseQuarantineSummary& summary, std::string_view path, QuarantineCategory category,
                           std::string_view detail);
ParseQuarantineSummary build_parse_quarantine_summary(const live_index::IndexStatusView& view);

std::string_view verify_state_label(const live_index::SnapshotVerifyState& state);
// Appends " mismatches=…" (and what was shown) for a completed verification.
void format_quarantine_counts(std::string& line, const live_index::SnapshotVerifyState& state, std::size_t limit);

// The count of edit calls without working_directory; a window that started
// an hour or more before `now` restarts first (count 0).
std::uint64_t read_activity_count(ActivityCounter& counter, std::chrono::steady_clock::time_point now);

// The duration in whole milliseconds (seconds × 1000 + nanoseconds / 10^6).
std::uint64_t whole_millis(std::chrono::nanoseconds d);

}  // namespace tessarin::tools::render
