/*
 * Decides whether a project's own configuration under .tessarin lets an edit pass silently, pass
 * with a warning, or be refused. The gate looks for the configuration first, then locates the
 * user's trust store and has the project evaluated against it. Only an untrusted result makes it
 * build the status line and read the mode from the environment.
 */
#include "edit_safety/trust/gate.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "edit_safety/trust/store.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety::trust {

// An unset variable or another word, such as "strict", falls back to LogOnly.
TrustMode parse_trust_mode(const std::optional<std::string>& value) {
  return value && text::ascii_iequals(*value, "enforce") ? TrustMode::Enforce : TrustMode::LogOnly;
}

TrustMode trust_mode_from_env() { return parse_trust_mode(platform::get_env("TESSARIN_PROJECT_CONFIG_TRUST_MODE")); }

std::string trust_status_line(const TrustEvaluation& ev) {
  std::string line = fmt::format("status={}", trust_status_name(ev.status));
  if (ev.status.kind == TrustStatus::Kind::ContentChanged) line += " expected_hash=" + ev.status.expected_hash;
  line += " actual_hash=" + ev.actual_hash;
  if (ev.project_key) line += " project_key=" + *ev.project_key;
  if (!ev.warnings.empty()) line += " warning=\"" + collapse_whitespace(ev.warnings.front()) + "\"";
  return line;
}

TrustGateOutcome check_project_config_trust(const fs::path& root) {
  // Presence follows links: a dangling config.toml counts as absent. The
  // paths are joined as text, since every edit pays for this check.
  struct stat st;
  std::string data = root.native();
  // "/repo" becomes "/repo/", while "/" stays as it is.
  if (!data.empty() && data.back() != '/') data.push_back('/');
  data += ".tessarin/";
  const std::size_t base = data.size();
  data += "config.toml";
  const bool has_file = ::stat(data.c_str(), &st) == 0;
  // Cuts "/repo/.tessarin/config.toml" back to "/repo/.tessarin/" so the same buffer serves the
  // second name.
  data.resize(base);
  data += "config";
  // The second stat runs only when config.toml is absent. Returning here spares a project without
  // configuration the store lookup and the evaluation.
  if (!has_file && ::stat(data.c_str(), &st) != 0) return {};
  const auto store = trust_store_path();
  if (!store) {
    return {false,
            "ProjectConfigTrustWarning: status=Unavailable warning=\"could not determine user-local data directory\"; "
            "mode=LOG_ONLY; operation_allowed=true"};
  }
  const TrustEvaluation ev = load_project_config_trust(*store, root);
  if (ev.status.kind == TrustStatus::Kind::Trusted || ev.status.kind == TrustStatus::Kind::EnvOverride) return {};
  const std::string line = trust_status_line(ev);
  if (trust_mode_from_env() == TrustMode::Enforce) {
    return {true, fmt::format("ProjectConfigTrustEnforced: {}; mode=ENFORCE; operation_allowed=false; run `tessarin "
                              "trust project-config accept --project {}` with reviewed actual_hash before retrying",
                              line, root.string())};
  }
  return {false, fmt::format("ProjectConfigTrustWarning: {}; mode=LOG_ONLY; operation_allowed=true", line)};
}

}  // namespace tessarin::edit_safety::trust
