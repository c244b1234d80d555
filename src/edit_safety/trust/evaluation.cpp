/*
 * Decides whether a project's configuration may be trusted. load_project_config_trust starts from
 * Untrusted and returns early with that verdict at each obstacle, leaving a warning that says why.
 * It hashes the config, finds the project key, considers the environment override, and only then
 * compares the hash with the stored record. The order counts: the override is looked at before the
 * store and before skipped paths, but after hashing has succeeded.
 */
#include "edit_safety/trust/evaluation.h"

#include <fmt/format.h>

#include "common/text.h"
#include "edit_safety/trust/config_hash.h"
#include "edit_safety/trust/store.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety::trust {
namespace {

bool recognised_ci() {
  for (const char* name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI", "JENKINS_URL",
                           "TEAMCITY_VERSION", "TF_BUILD", "APPVEYOR", "DRONE"}) {
    // Any non-empty raw value counts, whatever it says.
    const char* raw = std::getenv(name);
    // So CI=false counts as CI, while an empty CI leaves the decision to the next names.
    if (raw != nullptr && *raw != '\0') return true;
  }
  return false;
}

}  // namespace

std::string_view trust_status_name(const TrustStatus& status) {
  switch (status.kind) {
    case TrustStatus::Kind::Trusted: return "Trusted";
    case TrustStatus::Kind::Untrusted: return "Untrusted";
    case TrustStatus::Kind::ContentChanged: return "ContentChanged";
    case TrustStatus::Kind::EnvOverride: return "EnvOverride";
  }
  // Reached only by a value outside the four kinds. Without a default case the compiler can warn
  // when a new kind is not handled.
  return "";
}

// A blank is held back until the next visible character, so "  a \n b " becomes "a b": leading
// space finds out empty, and trailing space is never written.
std::string collapse_whitespace(std::string_view in) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t at = i;
    const char32_t cp = text::next_code_point(in, i);
    if (text::is_unicode_whitespace(cp)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    // Copies the original bytes and not the decoded code point, so the text between blanks stays
    // byte for byte the same.
    out.append(in.substr(at, i - at));
  }
  return out;
}

TrustEvaluation load_project_config_trust(const fs::path& store_path, const fs::path& root) {
  TrustEvaluation ev;
  ev.status.kind = TrustStatus::Kind::Untrusted;
  auto hashed = hash_project_config(root);
  if (!hashed) {
    ev.warnings.push_back(fmt::format("{}; project config trust is untrusted", hashed.error().message()));
    // The key is still wanted without a hash: revoke removes a record by it.
    if (auto key = canonical_project_key(root)) ev.project_key = *key;
    return ev;
  }
  ev.actual_hash = hashed->hash;
  ev.warnings = hashed->warnings;
  // Taken before other warnings join the list, so it tells of skipped paths alone.
  const bool skipped = !ev.warnings.empty();
  if (auto key = canonical_project_key(root)) {
    ev.project_key = *key;
  } else {
    ev.warnings.push_back(fmt::format("could not canonicalize project path {}: {}; project config is untrusted",
                                      root.string(), key.error().message()));
  }
  // Only the exact value 1 asks for the override. A failed hash has already returned, so the
  // override can't cover a config that could not be read.
  if (platform::get_env("TESSARIN_TRUST_PROJECT_CONFIG") == std::optional<std::string>("1")) {
    if (recognised_ci()) {
      ev.status.kind = TrustStatus::Kind::EnvOverride;
      return ev;
    }
    // Outside CI the variable costs only a warning, and the store still decides.
    ev.warnings.push_back("TESSARIN_TRUST_PROJECT_CONFIG=1 ignored because the process is not recognized as CI");
  }
  // A matching hash says nothing about paths left out of it, and without a key there is no record
  // to look up, so the store is not read.
  if (skipped || !ev.project_key) return ev;

  auto loaded = deserialize_trust_store(store_path);
  // Whatever the reason, an unusable store leaves the project Untrusted; the kinds differ only in
  // their warning.
  if (auto* err = std::get_if<TrustStoreLoadError>(&loaded)) {
    switch (err->kind) {
      case TrustStoreLoadError::Kind::NotFound:
        ev.warnings.push_back(
            fmt::format("trust store {} does not exist; project config is untrusted", store_path.string()));
        break;
      case TrustStoreLoadError::Kind::UnsupportedSchemaVersion:
        ev.warnings.push_back(
            fmt::format("trust store schema version {} is unsupported; project config is untrusted", err->version));
        break;
      case TrustStoreLoadError::Kind::Corrupt:
        ev.warnings.push_back(fmt::format("trust store is corrupt: {}; project config is untrusted", err->message));
        break;
      case TrustStoreLoadError::Kind::Io:
        ev.warnings.push_back(fmt::format("could not read trust store {}: {}; project config is untrusted",
                                          store_path.string(), err->message));
        break;
    }
    return ev;
  }
  const auto& store = std::get<TrustStore>(loaded);
  auto it = store.records.find(*ev.project_key);
  if (it == store.records.end()) {
    ev.warnings.push_back("no trust record for canonical project key; project config is untrusted");
    return ev;
  }
  // Checked before the comparison, so a damaged record is reported as such and not as changed
  // content.
  if (!is_trust_hash(it->second.trusted_hash)) {
    ev.warnings.push_back("trust record contains a malformed hash; project config is untrusted");
    return ev;
  }
  if (it->second.trusted_hash == ev.actual_hash) {
    ev.status.kind = TrustStatus::Kind::Trusted;
  } else {
    // Carries both hashes, so the status report can show the stored one beside the current one. No
    // warning is added, as the kind itself says what happened.
    ev.status = TrustStatus{TrustStatus::Kind::ContentChanged, it->second.trusted_hash, ev.actual_hash};
  }
  return ev;
}

}  // namespace tessarin::edit_safety::trust
