// Path ranking's question to the coupling store: the files that most often
// changed together with an anchor file. Never fails and never waits for a
// build; a missing, unbuilt or stale store starts a bounded background
// preparation and the answer says that path ranking alone was returned.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/capability.h"

namespace tessarin::live_index {

struct LiveIndex;

using SignalStatus = CapabilityState;

struct CouplingPartnerEvidence {
  std::string reason;
  std::array<std::uint8_t, 4> codes{};
  SignalStatus status = SignalStatus::Unavailable;
  // partner path -> (shared_commits, score); only with status Ready.
  std::optional<std::unordered_map<std::string, std::pair<std::uint32_t, float>>> partners;
};

CouplingPartnerEvidence query_coupling_partners(const LiveIndex& index,
                                                const std::optional<std::filesystem::path>& repo_root,
                                                std::string_view anchor_path);

CouplingPartnerEvidence start_bounded_coupling_prepare(const std::filesystem::path& repo_root,
                                                       std::string_view situation);
CouplingPartnerEvidence start_bounded_coupling_refresh(const std::filesystem::path& repo_root);

}  // namespace tessarin::live_index
