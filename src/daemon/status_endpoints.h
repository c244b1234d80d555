// The token routes that report what the daemon holds: its projects, one
// project's health and one project's sessions. Each copies a few values
// under the read locks (never both at once) and writes its JSON after
// releasing them; none changes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "daemon/registry.h"

namespace tessarin::daemon {

struct ProjectHealth {
  std::string project_id;
  std::string project_name;
  std::string canonical_root;
  std::uint64_t session_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t symbol_count = 0;
  std::string index_state;  // "Empty", "Loading", "Ready", "Degraded"
  std::uint64_t opened_at_unix_secs = 0;
};

// The listings as the routes answer them, sorted.
std::vector<DaemonProjectEntry> list_projects_in_registry(const DaemonState& registry);
// None for an id that is not registered (exact bytes).
std::optional<ProjectHealth> project_health_in_registry(const DaemonState& registry, const std::string& project_id);
std::optional<std::vector<DaemonSessionEntry>> list_project_sessions_in_registry(const DaemonState& registry,
                                                                               const std::string& project_id);

nlohmann::ordered_json project_entries_json(const std::vector<DaemonProjectEntry>& entries);
nlohmann::ordered_json project_health_json(const ProjectHealth& health);
nlohmann::ordered_json session_entries_json(const std::vector<DaemonSessionEntry>& entries);
// The same listing's compact text written directly, byte for byte the dump of
// session_entries_json; none when a text is not UTF-8 (the dump would throw).
std::optional<std::string> session_entries_text(const std::vector<DaemonSessionEntry>& entries);

// The bodies after the token check: 200 with JSON, or 404 status-only.
http::Reply list_projects_reply(const DaemonState& registry);
http::Reply project_health_reply(const DaemonState& registry, const std::string& project_id);
http::Reply list_project_sessions_reply(const DaemonState& registry, const std::string& project_id);

}  // namespace tessarin::daemon
