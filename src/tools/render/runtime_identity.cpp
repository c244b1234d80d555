/*
 * Collects what identifies the answering process, project and index version, and prints it as one
 * "Runtime:" line. build_runtime_identity takes a snapshot of the counters and ids into a
 * RuntimeIdentity; the text functions then work from that value alone and do not look at the
 * server again. The full and the compact line share one formatter, so their common keys cannot
 * drift apart.
 */
#include "tools/render/runtime_identity.h"

#include "tools/core/daemon_proxy.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "install/version.h"
#include "live_index/version/shared_index.h"
#include "tools/core/project_id.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools::render {

std::string_view runtime_mode_label(RuntimeMode mode) {
  switch (mode) {
    case RuntimeMode::LocalProcess: return "local_process";
    case RuntimeMode::DaemonReusedSession: return "daemon_reused_session";
    case RuntimeMode::DaemonDegradedLocalFallback: return "daemon_degraded_local_fallback";
  }
  // Reached only by a value outside the enumeration, which is reported as a local process.
  return "local_process";
}

// Both conditions are needed: a degraded flag without a held session still counts as a local
// process. DaemonReusedSession is not produced here; a caller has to pass that mode itself.
RuntimeMode runtime_mode_for(bool holds_daemon_session, bool daemon_degraded) {
  return holds_daemon_session && daemon_degraded ? RuntimeMode::DaemonDegradedLocalFallback
                                                 : RuntimeMode::LocalProcess;
}

RuntimeMode local_runtime_mode(const ToolContext& server) {
  // The flag is optional, and an unset one counts as not degraded.
  const bool degraded = server.daemon_degraded && server.daemon_degraded->load();
  return runtime_mode_for(holds_daemon_session(server), degraded);
}

std::string root_text(const std::filesystem::path& root) {
  std::string t = text::decode_utf8_lossy(root.native());
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

std::string derive_project_id(const std::optional<std::filesystem::path>& root) {
  if (!root) return "project-unknown";
  return project_id_for_root(*root);
}

// Ids and root passed by the caller win; each missing one is filled in from this process.
RuntimeIdentity build_runtime_identity(const ToolContext& server, const live_index::SharedIndex* shared,
                                       const live_index::IndexStatusView& view, RuntimeMode mode,
                                       std::optional<std::string> project_id, std::optional<std::string> session_id,
                                       std::optional<std::filesystem::path> project_root) {
  // The root is settled first because the fallback project id below is derived from it.
  std::optional<std::filesystem::path> root = project_root ? std::move(project_root) : current_repo_root(server);
  RuntimeIdentity id;
  id.mode = mode;
  id.project_id = project_id ? std::move(*project_id) : derive_project_id(root);
  // Without a session the process id stands in, so process 4242 reports "local-process-4242".
  id.session_id = session_id ? std::move(*session_id) : fmt::format("local-process-{}", ::getpid());
  if (root) id.project_root = root_text(*root);
  id.index_generation = view.generation;
  id.load_source = view.load_source;
  if (shared != nullptr) {
    // The two counters are loaded one after the other, not as one atomic pair.
    id.project_generation = shared->project_generation.load();
    const std::uint64_t marker = shared->index_folder_generation.load();
    if (marker != 0) id.reset_generation = marker;
  }
  return id;
}

// Project id "project-0123456789abcdef" with project generation 2 and index generation 5 gives
// "index-0123456789ab-p2-g5". An id without the "project-" start is used from its first character,
// and a short one is used whole.
std::string format_index_id(const RuntimeIdentity& identity) {
  std::string_view source = identity.project_id;
  if (source.size() >= 8 && source.substr(0, 8) == "project-") source.remove_prefix(8);
  // Twelve characters, never cut inside one.
  std::size_t i = 0;
  // Only the advance of i matters here; the decoded character is dropped.
  for (int n = 0; n < 12 && i < source.size(); ++n) (void)text::next_code_point(source, i);
  return fmt::format("index-{}-p{}-g{}", text::decode_utf8_lossy(source.substr(0, i)), identity.project_generation,
                     identity.index_generation);
}

// Compares the generation marked by the last folder reset with the present one: marker 3 gives
// "current_project:p3" while the project generation is 3, and "previous_project:p3" once it
// differs.
std::string reset_state_text(const RuntimeIdentity& identity) {
  if (!identity.reset_generation) return "none";
  if (*identity.reset_generation == identity.project_generation)
    return fmt::format("current_project:p{}", *identity.reset_generation);
  return fmt::format("previous_project:p{}", *identity.reset_generation);
}

std::string index_state_text(const RuntimeIdentity& identity) {
  // A reset of the present project outranks the load source. The zero test keeps an identity
  // without a project generation from passing as reset.
  if (identity.project_generation != 0 && identity.reset_generation &&
      *identity.reset_generation == identity.project_generation)
    return "index_folder_reset";
  switch (identity.load_source) {
    case live_index::IndexLoadSource::EmptyBootstrap: return "empty_bootstrap";
    case live_index::IndexLoadSource::FreshLoad: return "fresh_process";
    case live_index::IndexLoadSource::SnapshotRestore: return "snapshot_loaded_reused";
  }
  return "empty_bootstrap";
}

namespace {

// The flag adds one key, runtime_state, which repeats the mode label; the remaining keys and their
// order are the same for both lines.
std::string runtime_keys(const RuntimeIdentity& id, bool with_runtime_state) {
  const std::string_view mode = runtime_mode_label(id.mode);
  std::string out = fmt::format("Runtime: mode={}", mode);
  if (with_runtime_state) out += fmt::format(" | runtime_state={}", mode);
  out += fmt::format(
      " | version={} | project_root={} | project_id={} | session_id={} | index_id={} | index_generation={} | "
      "project_generation={} | load_source={} | reset_state={} | index_state={}",
      install::kVersion, id.project_root.value_or("<unknown>"), id.project_id, id.session_id, format_index_id(id),
      id.index_generation, id.project_generation, live_index::index_load_source_word(id.load_source),
      reset_state_text(id), index_state_text(id));
  return out;
}

}  // namespace

std::string format_runtime_line(const RuntimeIdentity& identity) { return runtime_keys(identity, true); }
std::string format_compact_runtime_line(const RuntimeIdentity& identity) { return runtime_keys(identity, false); }

}  // namespace tessarin::tools::render
