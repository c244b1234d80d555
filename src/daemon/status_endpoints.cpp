/*
 * Answers three read-only queries in two steps: the registry functions copy plain values out under
 * a shared lock, and the JSON functions turn those copies into text once the lock is gone, so a
 * long listing does not hold up a writer while it is being formatted. The reply functions join the
 * two steps and turn an empty optional, meaning an unregistered project id, into a bare 404.
 * Sessions have two writers, a direct one and a document-based one, and their output must stay the
 * same.
 */
#include "daemon/status_endpoints.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/json_string.h"

namespace tessarin::daemon {

std::vector<DaemonProjectEntry> list_projects_in_registry(const DaemonState& registry) {
  std::vector<DaemonProjectEntry> entries;
  {
    std::shared_lock lock(registry.projects.mu);
    entries = collect_project_listing(registry.projects.map);
    sort_projects_by_root(entries);
  }
  return entries;
}

std::optional<ProjectHealth> project_health_in_registry(const DaemonState& registry, const std::string& project_id) {
  // Held until the return, because `project` is a plain pointer into a record owned by the map; a
  // removal after an early unlock could free it while its fields are being copied.
  std::shared_lock lock(registry.projects.mu);
  const DaemonProjectRecord* project = find_project_record(registry.projects.map, project_id);
  if (project == nullptr) return std::nullopt;
  // One published view for all three figures.
  auto view = live_index::load_index_status_view(*project->index);
  ProjectHealth h;
  h.project_id = project->project_id;
  h.project_name = project->project_name;
  h.canonical_root = root_slash_text(project->canonical_root);
  h.session_count = project->session_ids.size();
  h.file_count = view->file_count;
  h.symbol_count = view->total_symbols;
  h.index_state = std::string(live_index::index_state_word(view->state));
  h.opened_at_unix_secs = unix_secs(project->opened_at);
  return h;
}

std::optional<std::vector<DaemonSessionEntry>> list_project_sessions_in_registry(const DaemonState& registry,
                                                                               const std::string& project_id) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(registry.projects.mu);
    const DaemonProjectRecord* project = find_project_record(registry.projects.map, project_id);
    // Only an unregistered id ends here; a project without sessions goes on with an empty id list.
    if (project == nullptr) return std::nullopt;
    // Copied so that the projects lock can go before the sessions lock is taken. Sessions may
    // close between the two, so an id in this list need not be in the session map any more.
    ids.assign(project->session_ids.begin(), project->session_ids.end());
  }
  // The ids are unique, so sorting them first gives the entries the order a
  // stable sort by id would, outside the lock and without moving records.
  std::sort(ids.begin(), ids.end());
  std::shared_lock lock(registry.sessions.mu);
  return collect_session_listing(ids, registry.sessions.map);
}

nlohmann::ordered_json project_entries_json(const std::vector<DaemonProjectEntry>& entries) {
  // Created as an array up front, so an empty listing is written as `[]`; a default-constructed
  // value would be written as `null`.
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["project_id"] = e.project_id;
    j["project_name"] = e.project_name;
    j["canonical_root"] = e.canonical_root;
    j["session_count"] = e.session_count;
    j["opened_at_unix_secs"] = e.opened_at_unix_secs;
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json project_health_json(const ProjectHealth& h) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // fields in the answer.
  nlohmann::ordered_json j;
  j["project_id"] = h.project_id;
  j["project_name"] = h.project_name;
  j["canonical_root"] = h.canonical_root;
  j["session_count"] = h.session_count;
  j["file_count"] = h.file_count;
  j["symbol_count"] = h.symbol_count;
  j["index_state"] = h.index_state;
  j["opened_at_unix_secs"] = h.opened_at_unix_secs;
  return j;
}

// Field names, their order and the null pid must match session_entries_text: a field added here
// has to be added there at the same place.
nlohmann::ordered_json session_entries_json(const std::vector<DaemonSessionEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["session_id"] = e.session_id;
    j["project_id"] = e.project_id;
    j["client_name"] = e.client_name;
    j["pid"] = e.pid ? nlohmann::ordered_json(*e.pid) : nlohmann::ordered_json(nullptr);
    j["opened_at_unix_secs"] = e.opened_at_unix_secs;
    j["last_seen_at_unix_secs"] = e.last_seen_at_unix_secs;
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<std::string> session_entries_text(const std::vector<DaemonSessionEntry>& entries) {
  // A thousand sessions are a thousand small documents: built as JSON
  // values first, they cost several times the writing itself.
  std::string out;
  // An estimate that saves regrowth, not a limit: 10 sessions reserve 64 + 1920 = 1984 bytes, and
  // longer names simply make the string grow.
  out.reserve(64 + entries.size() * 192);
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DaemonSessionEntry& e = entries[i];
    if (i > 0) out.push_back(',');
    out += "{\"session_id\":";
    // A text that cannot be written ends the whole listing; the partial output is dropped with
    // `out`, so a caller never sees half a document.
    if (!text::write_json_string(out, e.session_id)) return std::nullopt;
    out += ",\"project_id\":";
    if (!text::write_json_string(out, e.project_id)) return std::nullopt;
    out += ",\"client_name\":";
    if (!text::write_json_string(out, e.client_name)) return std::nullopt;
    out += ",\"pid\":";
    if (e.pid) fmt::format_to(std::back_inserter(out), "{}", *e.pid);
    else out += "null";
    // The doubled brace at the end is fmt's escape for the single `}` that closes the object:
    // times 100 and 160 give `,"opened_at_unix_secs":100,"last_seen_at_unix_secs":160}`.
    fmt::format_to(std::back_inserter(out), ",\"opened_at_unix_secs\":{},\"last_seen_at_unix_secs\":{}}}",
                   e.opened_at_unix_secs, e.last_seen_at_unix_secs);
  }
  out.push_back(']');
  return out;
}

http::Reply list_projects_reply(const DaemonState& registry) {
  return http::Reply::json(project_entries_json(list_projects_in_registry(registry)));
}

http::Reply project_health_reply(const DaemonState& registry, const std::string& project_id) {
  auto health = project_health_in_registry(registry, project_id);
  if (!health) return http::Reply::status_only(404);
  return http::Reply::json(project_health_json(*health));
}

http::Reply list_project_sessions_reply(const DaemonState& registry, const std::string& project_id) {
  auto sessions = list_project_sessions_in_registry(registry, project_id);
  if (!sessions) return http::Reply::status_only(404);
  // The writer takes the listing by const reference, so after a failure it is still whole for the
  // fallback below.
  if (auto body = session_entries_text(*sessions)) return http::Reply::json_text(std::move(*body));
  // Only the document's dump names the fault in a text that is not UTF-8.
  return http::Reply::json(session_entries_json(*sessions));
}

}  // namespace tessarin::daemon
