/*
 * Assembles the two health reports as one growing string, each block bringing its own line breaks,
 * so a block without data can be left out and no blank gap stays behind. Both reports load the
 * index snapshot first and keep it to the end, so the index figures in different blocks come from
 * the same view. The compact form writes its lines here and cuts lists down to counts or a first
 * line, while the full form hands parsing, token, hook adoption and frecency blocks to section
 * renderers. Session counters and a daemon session's project counters arrive separately, and the
 * two forms combine them differently.
 */
#include "tools/render/health_report.h"

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "install/path_shadow.h"
#include "install/version.h"
#include "install/version_drift.h"
#include "live_index/version/shared_index.h"
#include "tools/core/tool_context.h"
#include "tools/edit/apply/batch_journal.h"
#include "tools/render/health_sections.h"
#include "watcher/status.h"

namespace tessarin::tools::render {

namespace li = live_index;

namespace {

watcher::WatcherStatusFields watcher_fields(const ToolContext& server) {
  // A copy taken under the status lock: the report reads one consistent
  // state without holding the watcher up behind the sidecar probe.
  if (server.watcher_status) return server.watcher_status->snapshot();
  // Default fields stand in when the server has no watcher status, so both reports can format the
  // watcher line without a null check.
  return {};
}

// Reading can also restart an expired window, so this call may change the shared counter. It uses
// the steady clock, which wall clock adjustments do not move. A server without a counter reads 0.
std::uint64_t activity_count(const ToolContext& server, const HealthNow& now) {
  return server.activity_counter ? read_activity_count(*server.activity_counter, now.steady) : 0;
}

std::string drift_notice(const HealthRequest& request) {
  // The result carries its own leading line break and is empty both without a home folder and
  // without a notice, so callers append it unconditionally.
  if (!request.home) return {};
  auto notice = install::format_version_drift_notice(*request.home);
  return notice ? fmt::format("\n{}", *notice) : std::string();
}

// The running executable against the bare `tessarin` a shell would run;
// it probes both copies, so it runs with the report on the blocking pool.
std::optional<install::PathShadow> running_shadow() {
  auto exe = install::current_exe_path();
  // Without a known executable path there is nothing to compare, and the callers then leave the
  // line out.
  if (!exe) return std::nullopt;
  return install::diagnose_path_shadow(*exe);
}

// Cuts at the first line feed and drops a carriage return just before it: "a\r\nb" gives "a". The
// size test limits this to text that was really cut, so "a\r" with no line feed stays as it is.
// Empty text gives an empty line.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// The discovered figure is the sum of the three admission tiers, so 120 indexed, 30 metadata-only
// and 5 skipped files read as 155 discovered. The block ends without a line break, which is why
// whatever follows must start with one.
std::string format_status_block(const li::IndexStatusView& view, std::string_view state_label,
                                std::string_view watcher_line, std::uint64_t stale) {
  return fmt::format(
      "Status: {}\nFiles:  {} indexed ({} parsed, {} partial, {} failed)\nSymbols: {}\nLoaded in: {}ms\n{}\n"
      "Stale-mutation rejections: {}\nAdmission: {} files discovered\n  Tier 1 (indexed): {}\n  Tier 2 (metadata "
      "only): {}\n  Tier 3 (hard-skipped): {}",
      state_label, view.file_count, view.parsed_count, view.partial_count, view.failed_count, view.total_symbols,
      whole_millis(view.load_duration), watcher_line, stale,
      view.indexed_count + view.metadata_only_count + view.hard_skipped_count, view.indexed_count,
      view.metadata_only_count, view.hard_skipped_count);
}

// Keep `snap` alive for the whole function: `v` is a reference into the view it owns. The view is
// dereferenced at once, so the snapshot must carry one even when it has no index.
std::string render_compact_health(const ToolContext& server, const HealthRequest& request, const HealthNow& now) {
  const HealthSnapshot snap = load_health_snapshot(server);
  const li::IndexStatusView& v = *snap.view;
  const RuntimeIdentity identity = build_runtime_identity(server, snap.shared, v, request.mode, request.project_id,
                                                          request.session_id, request.project_root);
  const watcher::WatcherStatusFields w = watcher_fields(server);

  std::string out = fmt::format(
      "Status: {} | Files: {} indexed ({} parsed, {} partial, {} failed) | Symbols: {} | Loaded: {}ms\nWatcher: {} | "
      "Stale-mutation rejections: {} | Admission tiers: {}/{}/{} (indexed/metadata/skipped)",
      snap.state_label, v.file_count, v.parsed_count, v.partial_count, v.failed_count, v.total_symbols,
      whole_millis(v.load_duration), watcher::format_compact_watcher_text(w), stale_rejections(snap), v.indexed_count,
      v.metadata_only_count, v.hard_skipped_count);
  if (v.partial_count > 0 || v.failed_count > 0) {
    out += fmt::format(
        "\nParse issues: {} unexpected partial, {} expected vendor partial, {} failed; use full health for path lists",
        v.unexpected_partial_count, v.expected_vendor_partial_count, v.failed_count);
  }
  // The total counts beyond the entries kept, and those stop at ten: 14 quarantined files give
  // showing=10 and omitted=4. Only the counts are printed here, not the entries.
  const ParseQuarantineSummary q = build_parse_quarantine_summary(v);
  if (q.total > 0) {
    out += fmt::format(
        "\nParse/span quarantine: total={} unexpected_partial={} expected_vendor_partial={} failed={} showing={} "
        "omitted={}",
        q.total, q.unexpected_partial, q.expected_vendor_partial, q.failed, q.showing(), q.omitted());
  }
  // A restored index gets this line whatever its verify state. An index loaded another way gets it
  // only when its verify state is something other than not needed.
  if (v.load_source == li::IndexLoadSource::SnapshotRestore ||
      !std::holds_alternative<li::VerifyNotNeeded>(v.snapshot_verify_state)) {
    out += fmt::format("\nSnapshot: load_source={} verify={}", li::index_load_source_word(v.load_source),
                       verify_state_label(v.snapshot_verify_state));
    // The limit of 3 keeps this line short; the full report passes 10 to the same helper.
    format_quarantine_counts(out, v.snapshot_verify_state, 3);
  }
  // Only the first journal line fits the compact form, and the empty test must come before
  // front().
  if (const auto journal = edit::batch_journal_health_lines(current_repo_root(server)); !journal.empty())
    out += "\n" + journal.front();
  out += fmt::format("\n{}", format_compact_runtime_line(identity));
  // The probe runs after the watcher status was copied, so a slow answer does not hold the
  // watcher's lock.
  const install::SidecarStatus sidecar = read_server_sidecar_status(server);
  if (sidecar.state == install::SidecarState::None) {
    out += "\nSidecar: none";
  } else {
    out += fmt::format("\nSidecar: {} pid={} port={}", install::sidecar_state_word(sidecar.state),
                       format_optional_pid(sidecar.pid), format_optional_port(sidecar.port));
  }
  if (server.token_stats) {
    // Two sources are in play: `t` holds the session's tool calls, while `hooks` switches to the
    // project's counters when the request brings them.
    const analytics::TokenStats& t = *server.token_stats;
    // The hook counters of a daemon session are its project's.
    const analytics::TokenStats& hooks = request.project_stats ? *request.project_stats : t;
    // Writes count as fires but add nothing to the savings sum below. With 4 read, 2 edit, 1 write
    // and 3 grep fires the line says 10. Each counter is loaded on its own, so the sums are not
    // one instant's picture while hooks are running.
    const std::uint64_t fires =
        hooks.read_fires.load() + hooks.edit_fires.load() + hooks.write_fires.load() + hooks.grep_fires.load();
    const std::uint64_t saved =
        hooks.read_saved_tokens.load() + hooks.edit_saved_tokens.load() + hooks.grep_saved_tokens.load();
    if (fires > 0) out += fmt::format("\nToken savings: ~{} tokens saved across {} hook fires", saved, fires);
    const auto calls = collect_tool_call_counts(t);
    std::uint64_t sum = 0;
    for (const auto& [_, n] : calls) sum += n;
    // Both tests matter: a list whose counts are all zero prints no line, just like an empty list.
    if (!calls.empty() && sum > 0) out += fmt::format("\nTool calls: {} recorded across {} tools", sum, calls.size());
  }
  // The git status can span several lines, and the worktree figure is joined to it on the same
  // line, so only its first line is used. An empty one falls back to a fixed text to keep the line
  // readable.
  std::string git = first_line(format_git_temporal_status(snap.git.get()));
  if (git.empty()) git = "Git temporal: unknown";
  out += fmt::format("\n{} | Worktree misuse/hour: {}", git, activity_count(server, now));
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  const CapabilityStates caps = capability_states(snap.index.get(), root);
  out += fmt::format("\nCapabilities: frecency={}; co-change={}; worktree={}; ranking={}", caps.frecency,
                     caps.co_change, caps.worktree, caps.ranking);
  out += drift_notice(request);
  if (auto shadow = running_shadow()) out += "\n" + install::format_compact_shadow_line(*shadow);
  return out;
}

// Follows the compact report's order for the shared blocks but prints lists and details in full.
// As there, `v` points into `snap`, which must outlive every use of it.
std::string render_health_report(const ToolContext& server, const HealthRequest& request, const HealthNow& now) {
  const HealthSnapshot snap = load_health_snapshot(server);
  const li::IndexStatusView& v = *snap.view;
  const RuntimeIdentity identity = build_runtime_identity(server, snap.shared, v, request.mode, request.project_id,
                                                          request.session_id, request.project_root);
  const watcher::WatcherStatusFields w = watcher_fields(server);

  std::string out =
      format_status_block(v, snap.state_label, watcher::format_watcher_line(w, now.wall), stale_rejections(snap));
  out += render_parse_sections(v);
  if (v.load_source == li::IndexLoadSource::SnapshotRestore ||
      !std::holds_alternative<li::VerifyNotNeeded>(v.snapshot_verify_state)) {
    out += fmt::format("\nSnapshot verify: load_source={} state={}", li::index_load_source_word(v.load_source),
                       verify_state_label(v.snapshot_verify_state));
    // Up to 10 mismatches may be listed here, against 3 in the compact form.
    format_quarantine_counts(out, v.snapshot_verify_state, 10);
  }
  for (const std::string& line : edit::batch_journal_health_lines(current_repo_root(server))) out += "\n" + line;
  out += fmt::format("\n{}", format_runtime_line(identity));
  const install::SidecarStatus sidecar = read_server_sidecar_status(server);
  if (sidecar.state == install::SidecarState::None) {
    out += "\nSidecar: none (.tessarin/sidecar.* absent)";
  } else {
    out += fmt::format("\nSidecar: pid={} port={} state={}", format_optional_pid(sidecar.pid),
                       format_optional_port(sidecar.port), install::sidecar_state_word(sidecar.state));
    if (sidecar.issues) out += fmt::format(" ({})", *sidecar.issues);
  }
  if (server.token_stats) out += render_token_sections(*server.token_stats);
  // The project's hook figures come as a second block under their own label, after the session's.
  // The compact report instead lets them replace the session's hook figures.
  if (request.project_stats) out += render_hook_savings(*request.project_stats, "this project");
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  // Without a repository root the hook adoption lookup falls back to the current directory. The
  // session id is read from that same folder, so the counts and the id belong together.
  const std::filesystem::path hook_root = root.value_or(".");
  if (auto counts = count_hook_adoption(hook_root, read_sidecar_session_id(hook_root)))
    out += render_hook_adoption(*counts);
  // The git status brings no line break of its own, so one is added here. All of its lines are
  // printed, unlike in the compact form.
  out += "\n";
  out += format_git_temporal_status(snap.git.get());
  const CapabilityStates caps = capability_states(snap.index.get(), root);
  // This text ends with a line break, so the worktree heading after it starts without one; change
  // both together.
  out += fmt::format(
      "\nCapabilities:\n  frecency: {}\n  co-change: {}\n  worktree routing: {}\n  ranking diagnostics: {}\n",
      caps.frecency, caps.co_change, caps.worktree, caps.ranking);
  out += fmt::format(
      "\u2500\u2500 Worktree-awareness misuse \u2500\u2500\nedit tool calls without working_directory (last hour): {}",
      activity_count(server, now));
  const auto wall_secs = std::chrono::duration_cast<std::chrono::seconds>(now.wall.time_since_epoch()).count();
  // A wall clock set before 1970 gives negative seconds, which are clamped to 0. The root may be
  // absent and is passed on as an optional.
  out += render_frecency_sections(root, wall_secs > 0 ? wall_secs : 0);
  out += drift_notice(request);
  if (auto shadow = running_shadow()) out += "\n" + install::format_install_drift_warnings(*shadow);
  return out;
}

}  // namespace tessarin::tools::render
