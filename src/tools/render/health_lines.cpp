/*
 * Gathers the state behind a health answer and words it as short status texts. A snapshot is
 * loaded from the shared index first, and the formatters then work on it or on the parts handed to
 * them. Capability states are derived from settings, the repository root and files or stores on
 * disk, checked in an order where the first obstacle found becomes the answer. Failures met on the
 * way are put into words in the status text, so one broken part does not cost the whole report.
 */
#include "tools/render/health_lines.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analytics/token_stats.h"
#include "git/head.h"
#include "git/repo_read.h"
#include "live_index/coupling/lifecycle.h"
#include "live_index/coupling/store.h"
#include "live_index/ranking/frecency.h"
#include "live_index/version/shared_index.h"
#include "platform/platform.h"
#include "tools/core/tool_context.h"
#include "tools/render/provenance.h"
#include "worktree/routing.h"

namespace tessarin::tools::render {

namespace fs = std::filesystem;
namespace li = live_index;

// Wall-clock and steady time travel together: the steady one suits measuring intervals, as it does
// not jump when the system clock is set.
HealthNow health_now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

// `shared` is a plain pointer that owns nothing, so the snapshot must not be used after the
// server's shared index is gone.
HealthSnapshot load_health_snapshot(const ToolContext& server) {
  HealthSnapshot s;
  s.shared = server.shared_index.get();
  if (s.shared != nullptr) {
    s.view = li::load_index_status_view(*s.shared);
    s.index = li::load_live_index(*s.shared);
    s.git = li::load_git_temporal_state(*s.shared);
  } else {
    // Built once and shared by later calls, so `view` can be read below even without a shared
    // index.
    static const auto kEmptyView = std::make_shared<const li::IndexStatusView>();
    s.view = kEmptyView;
  }
  s.state_label = li::index_state_word(s.view->state);
  // An empty published view is shown as loading while the server's own index reports that it is
  // still being loaded.
  if (s.view->state == li::IndexState::Empty && server.index &&
      server.index->index_status().state == IndexState::Loading)
    s.state_label = "Loading";
  // A running check only extends the label, as in "Ready (verifying: 40 of 120 checked)"; the
  // state in the view stays Ready.
  if (s.view->state == li::IndexState::Ready && s.shared != nullptr) {
    if (auto count = li::running_verify_count(*s.shared))
      s.state_label = fmt::format("Ready (verifying: {} of {} checked)", count->checked, count->total);
  }
  return s;
}

std::uint64_t stale_rejections(const HealthSnapshot& snapshot) {
  return snapshot.shared != nullptr ? snapshot.shared->stale_rejections.load() : 0;
}

std::string sidecar_probe_host() {
  if (auto v = platform::get_env("TESSARIN_SIDECAR_BIND")) return *v;
  return "127.0.0.1";
}

install::SidecarStatus read_server_sidecar_status(const ToolContext& server) {
  const std::optional<fs::path> root = current_repo_root(server);
  // Without a repository root the folder is relative and so resolves against the process's working
  // directory.
  const fs::path folder = root ? *root / ".tessarin" : fs::path(".tessarin");
  return install::inspect_sidecar_status(folder, sidecar_probe_host());
}

std::string format_optional_pid(std::optional<std::uint32_t> pid) {
  return pid ? std::to_string(*pid) : std::string("unknown");
}

std::string format_optional_port(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("unknown");
}

std::vector<std::pair<std::string, std::uint64_t>> collect_tool_call_counts(const analytics::TokenStats& stats) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  {
    // The lock covers only the copy; sorting happens afterwards, so threads that count calls are
    // not held up by it.
    std::lock_guard lock(stats.tool_call_counts_mu);
    out.assign(stats.tool_call_counts.begin(), stats.tool_call_counts.end());
  }
  // Highest count first, ties by name, which makes the order repeatable: read 3, find 7, grep 3
  // come out as find, grep, read.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

std::string format_git_temporal_status(const li::GitTemporalIndex* git) {
  if (git == nullptr) return "Git temporal: pending";
  switch (git->state.kind) {
    case li::GitTemporalState::Kind::Pending: return "Git temporal: pending";
    case li::GitTemporalState::Kind::Computing: return "Git temporal: computing...";
    case li::GitTemporalState::Kind::Unavailable: return fmt::format("Git temporal: unavailable ({})", git->state.reason);
    // Only the ready state leaves the switch; the others have returned their one-line text.
    case li::GitTemporalState::Kind::Ready: break;
  }
  std::string out = fmt::format("Git temporal: ready ({} commits over {}d, computed in {}ms)", git->commits_analyzed,
                                git->window_days, whole_millis(git->compute_duration));
  if (!git->hotspots.empty()) {
    std::vector<std::string> parts;
    // Takes the first five in stored order without sorting, so the ranking is whatever order the
    // index holds.
    for (std::size_t i = 0; i < git->hotspots.size() && i < 5; ++i)
      parts.push_back(fmt::format("{} ({:.2f})", git->hotspots[i].path, git->hotspots[i].churn_score));
    out += fmt::format("\n  Hotspots: {}", fmt::join(parts, ", "));
  }
  if (!git->co_change_pairs.empty()) {
    // The first pair is presented as the strongest, which holds only while the pairs are stored
    // strongest first.
    const auto& p = git->co_change_pairs.front();
    out += fmt::format("\n  Strongest coupling: {} \u2194 {} ({:.2f})", p.path_a, p.path_b, p.jaccard);
  }
  return out;
}

namespace {

bool history_file_present(const fs::path& root) {
  std::error_code ec;
  // The status is that of the entry itself, so a symbolic link at this path does not count as a
  // history file. The error code form does not throw on file system errors; a failed lookup reads
  // as absent.
  const fs::file_status st = fs::symlink_status(root / ".tessarin" / "frecency.db", ec);
  return !ec && fs::is_regular_file(st);
}

std::string frecency_state(const std::optional<fs::path>& root) {
  if (!root) return "unavailable/no-repository-root";
  // Only the file's presence is tested; the database is not opened, so "ready" says nothing about
  // its contents.
  const bool present = history_file_present(*root);
  switch (li::frecency_mode_from_env()) {
    case li::FrecencyMode::Session:
      return present ? "ready/session+persistent" : "ready/session/no-history fallback-used-on-empty";
    case li::FrecencyMode::Persistent:
      return present ? "ready/persistent" : "ready/persistent/no-history fallback-used-on-empty";
    case li::FrecencyMode::Off: return "disabled by policy";
  }
  return "disabled by policy";
}

// The checks run from policy to root to repository to store, so a disabled feature touches neither
// the repository nor the store.
std::string co_change_state(const li::LiveIndex* index, const std::optional<fs::path>& root) {
  const li::CouplingMode mode = li::coupling_mode_from_env();
  if (mode == li::CouplingMode::Disabled) return "disabled by policy";
  if (!root) return "unavailable/no-repository-root";
  if (!git::open_repo_or_message(*root)) return "unavailable/not-a-git-repo";
  // A store already held by the index is used before one is opened from disk.
  if (index != nullptr && index->coupling_store) return coupling_store_status(*index->coupling_store, *root);
  auto opened = li::open_existing_coupling_store(*root);
  if (!opened) return fmt::format("unavailable/store-open-failed ({})", opened.error().message());
  // The result has two levels: an error means opening failed, while an empty value means there is
  // no store yet and falls through to the preparing texts.
  if (*opened) return coupling_store_status(**opened, *root);
  return mode == li::CouplingMode::WarmOnStart ? "preparing/warm-on-start fallback-used-on-request"
                                               : "preparing/lazy-on-request fallback-used-on-request";
}

std::string ranking_state() {
  switch (debug_ranking_setting()) {
    case RankingDiagnosticsMode::Disabled: return "disabled by policy";
    case RankingDiagnosticsMode::DefaultOn: return "call-time explain available/default-on";
    case RankingDiagnosticsMode::DefaultOff: return "call-time explain available/default-off";
  }
  return "disabled by policy";
}

}  // namespace

// The first unmet condition decides the text: build finished, head recorded, current head
// readable, heads equal. In each store read the outer result carries an error and the inner one a
// value that may not be recorded yet.
std::string coupling_store_status(li::CouplingStore& store, const fs::path& root) {
  try {
    auto built = li::read_cold_build_completed_at(store);
    if (!built) return fmt::format("unavailable/store-build-state-error ({})", built.error().message());
    // Asked before the head, so a recorded head alone cannot make an unfinished build read as
    // ready.
    if (!*built) return "preparing/cold-build-pending fallback-used-on-request";
    auto recorded = li::read_last_indexed_head_oid(store);
    if (!recorded) return fmt::format("unavailable/store-head-state-error ({})", recorded.error().message());
    if (!*recorded) return "preparing/no-head-recorded fallback-used-on-request";
    auto head = git::read_head_commit_oid(root);
    if (!head) return fmt::format("unavailable/head-read-failed ({})", head.error().message());
    return **recorded == *head ? "ready/current" : "stale/head-mismatch fallback-used-on-request";
  } catch (const li::CouplingPoisoned& e) {
    return fmt::format("unavailable/store-build-state-error ({})", e.what());
  }
}

CapabilityStates capability_states(const li::LiveIndex* index, const std::optional<fs::path>& root) {
  CapabilityStates s;
  s.frecency = frecency_state(root);
  s.co_change = co_change_state(index, root);
  s.worktree = worktree::worktree_routing_allowed() ? "explicit-call enabled" : "disabled by policy";
  s.ranking = ranking_state();
  return s;
}

std::string_view quarantine_kind(QuarantineCategory category) {
  switch (category) {
    case QuarantineCategory::UnexpectedPartial: return "unexpected_partial";
    case QuarantineCategory::ExpectedVendorPartial: return "expected_vendor_partial";
    case QuarantineCategory::Failed: return "failed";
  }
  return "failed";
}

void push_quarantine_entry(ParseQuarantineSummary& summary, std::string_view path, QuarantineCategory category,
                           std::string_view detail) {
  // Entries past the limit are dropped without a mark, so the list's length must not be taken for
  // the number of files.
  if (summary.entries.size() >= kQuarantineEntryLimit) return;
  summary.entries.push_back({std::string(path), category, std::string(detail)});
}

ParseQuarantineSummary build_parse_quarantine_summary(const li::IndexStatusView& view) {
  ParseQuarantineSummary s;
  // The counts come from the view and not from the entries, so they stay exact when the list is
  // cut at its limit.
  s.unexpected_partial = view.unexpected_partial_count;
  s.expected_vendor_partial = view.expected_vendor_partial_count;
  s.failed = view.failed_count;
  s.total = s.unexpected_partial + s.expected_vendor_partial + s.failed;
  // The order of the three loops sets who gets the limited places: unexpected partials first, then
  // vendor partials, then failures.
  for (const auto& p : view.unexpected_partial_paths)
    push_quarantine_entry(s, p, QuarantineCategory::UnexpectedPartial, kUnexpectedPartialDetail);
  for (const auto& p : view.expected_vendor_partial_paths)
    push_quarantine_entry(s, p, QuarantineCategory::ExpectedVendorPartial, kVendorPartialDetail);
  for (const auto& [path, reason] : view.failed_files) push_quarantine_entry(s, path, QuarantineCategory::Failed, reason);
  return s;
}

std::string_view verify_state_label(const li::SnapshotVerifyState& state) {
  // Goes by position in the variant, so reordering its alternatives would change the labels
  // without a compile error.
  switch (state.index()) {
    case 0: return "not_needed";
    case 1: return "pending";
    case 2: return "running";
    default: return "completed";
  }
}

// Adds nothing unless the check has completed, and stops after "mismatches=0" when there is
// nothing to list.
void format_quarantine_counts(std::string& line, const li::SnapshotVerifyState& state, std::size_t limit) {
  const auto* done = std::get_if<li::VerifyCompleted>(&state);
  if (done == nullptr) return;
  const li::SnapshotVerifyReport& r = done->report;
  line += fmt::format(" mismatches={}", r.mismatch_count);
  if (r.mismatch_count == 0) return;
  const std::size_t shown = std::min(limit, r.mismatched_paths.size());
  // Measured against the full count, as the path list may be shorter: 12 mismatches, 10 paths and
  // a limit of 5 give showing=5 omitted=7. The comparison keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t omitted = r.mismatch_count > shown ? r.mismatch_count - shown : 0;
  line += fmt::format(" showing={} omitted={}", shown, omitted);
  if (shown > 0) {
    line += " paths=";
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) line += ", ";
      line += r.mismatched_paths[i];
    }
  }
}

// Reading also maintains the window: once an hour has passed since its start, the counter restarts
// from zero at `now`.
std::uint64_t read_activity_count(ActivityCounter& counter, std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(counter.mu);
    // A `now` before the window's start changes nothing, so an older time passed in cannot reset
    // the counter.
    if (now >= counter.window_start && now - counter.window_start >= std::chrono::seconds(3600)) {
      counter.window_start = now;
      counter.count.store(0);
    }
  }
  return counter.count.load();
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  // Negative durations become 0 before the unsigned cast, which would otherwise make them huge.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  // Whole seconds and the remainder are converted apart and rounded down: 1234567890 ns gives 1000
  // + 234 = 1234.
  return ns / 1000000000u * 1000u + (ns % 1000000000u) / 1000000u;
}

}  // namespace tessarin::tools::render
