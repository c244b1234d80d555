// Whether a project's own configuration is trusted: its hash against the
// record in the per-user store, read afresh at every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::edit_safety::trust {

struct TrustStatus {
  enum class Kind : std::uint8_t { Trusted, Untrusted, ContentChanged, EnvOverride };
  Kind kind = Kind::Untrusted;
  std::string expected_hash;  // ContentChanged: the stored hash
  std::string actual_hash;    // ContentChanged
};

// "Trusted", "Untrusted", "ContentChanged", "EnvOverride".
std::string_view trust_status_name(const TrustStatus& status);

struct TrustEvaluation {
  std::string actual_hash;  // empty when hashing failed
  std::vector<std::string> warnings;
  std::optional<std::string> project_key;
  TrustStatus status;
};

// Never fails: every problem is a warning and, where it matters, Untrusted.
TrustEvaluation load_project_config_trust(const std::filesystem::path& store_path, const std::filesystem::path& root);

// Runs of white space as single blanks, none at either end.
std::string collapse_whitespace(std::string_view text);

}  // namespace tessarin::edit_safety::trust
