// The project-configuration trust gate of the editing tools: silent without
// configuration, a warning for an untrusted one, a refusal under ENFORCE.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "edit_safety/trust/evaluation.h"

namespace tessarin::edit_safety::trust {

struct TrustGateOutcome {
  bool refused = false;
  std::optional<std::string> message;
};

enum class TrustMode : std::uint8_t { LogOnly, Enforce };

// TESSARIN_PROJECT_CONFIG_TRUST_MODE: exactly "enforce" in any ASCII case is ENFORCE.
TrustMode trust_mode_from_env();
TrustMode parse_trust_mode(const std::optional<std::string>& value);

// The items of an untrusted evaluation: "status=… [expected_hash=…] actual_hash=… [project_key=…] [warning=\"…\"]".
std::string trust_status_line(const TrustEvaluation& evaluation);

TrustGateOutcome check_project_config_trust(const std::filesystem::path& root);

}  // namespace tessarin::edit_safety::trust
