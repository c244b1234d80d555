/*
 * Reads a health body in one parse whose callback also watches for repeated keys, then copies the
 * members out by name; the first that does not fit leaves the caller with nothing rather than a
 * half-filled record.
 */
#include "daemon/client/health.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace tessarin::daemon::client {

std::optional<DaemonHealth> parse_daemon_health(std::string_view body) {
  // nlohmann keeps the last of two equal keys; the callback sees every key
  // of the top-level object and refuses a repeat.
  std::set<std::string> seen;
  bool duplicate = false;
  const nlohmann::json::parser_callback_t track = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    // The outer object's keys arrive at depth 1, so {"pid":1,"pid":2} is refused, while a repeat
    // inside a nested object comes deeper and passes.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    // False here would drop the value from the parsed tree.
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), track, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;

  DaemonHealth h;
  const auto count = [&](const char* name, std::uint64_t& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  const auto text = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!count("project_count", h.project_count) || !count("session_count", h.session_count) ||
      !text("daemon_version", h.daemon_version) || !text("executable_path", h.executable_path))
    return std::nullopt;
  if (auto it = j.find("auth_required"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    h.auth_required = it->get<bool>();
  }
  if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
    // Checked before the cast, which would otherwise turn 4294967296 into pid 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    h.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return h;
}

}  // namespace tessarin::daemon::client
