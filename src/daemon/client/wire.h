// The daemon's session answers as the client reads them (its /health
// answer has its own reader, health.h): one JSON object, members
// matched by name in any order, unknown members skipped, a member given
// twice or anything but white space after the object a failure. Counts are
// plain non-negative integers (no fraction, exponent, sign or quotes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::daemon::client {

struct OpenProjectResponse {
  std::string project_id;
  std::string session_id;
  std::string project_name;
  std::string canonical_root;
  std::uint64_t session_count = 0;
};

struct HeartbeatResponse {
  std::string session_id;
  bool known_session = false;
};

struct CloseSessionResponse {
  std::string session_id;
  std::string project_id;
  bool project_removed = false;
  std::uint64_t remaining_sessions = 0;
};

Result<OpenProjectResponse> decode_open_project_response(std::string_view body);
Result<HeartbeatResponse> decode_heartbeat_response(std::string_view body);
Result<CloseSessionResponse> decode_close_session_response(std::string_view body);

}  // namespace tessarin::daemon::client
