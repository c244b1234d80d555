// The daemon's answer to GET /health as a client reads it: members matched
// by name in any order, unknown members skipped, and every other deviation
// (a duplicate member, a wrong type, a fraction, a negative or quoted
// number, trailing bytes) a failure, so a half-understood answer is never
// mistaken for a daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::daemon::client {

struct DaemonHealth {
  std::uint64_t project_count = 0;
  std::uint64_t session_count = 0;
  std::string daemon_version;
  std::string executable_path;
  bool auth_required = false;        // false when absent
  std::optional<std::uint32_t> pid;  // absent or null: not known
};

std::optional<DaemonHealth> parse_daemon_health(std::string_view body);

}  // namespace tessarin::daemon::client
