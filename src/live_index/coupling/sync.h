// Bringing a coupling store up to HEAD: nothing to do, a delta over the
// commits that entered and left the window, or a cold build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "live_index/coupling/store.h"
#include "live_index/coupling/walk.h"

namespace tessarin::live_index {

// 2^(-age / half-life): 1.0 below one second of age or with no half-life.
double coupling_recency_factor(std::int64_t age_seconds, std::uint32_t half_life_days);

// The walk options of one sync at `reference_ts`.
CommitWalkOptions coupling_walk_options(std::int64_t reference_ts);

struct CouplingDeltaUnchanged {
  std::string head_oid;
};
struct CouplingDeltaApplied {
  std::optional<std::string> head_oid;
  std::size_t added_commits = 0;
  std::size_t expired_commits = 0;
  double decay_factor = 1.0;
};
using CouplingDeltaOutcome = std::variant<CouplingDeltaUnchanged, CouplingDeltaApplied>;

// Errors are one line: a reader's, the walk's, or "committing cold build" /
// "committing coupling delta" for a write that was rolled back.
Result<void> sync_coupling_store(CouplingStore& store, const std::string& repo_root);
Result<void> sync_coupling_store_at(CouplingStore& store, const std::string& repo_root, std::int64_t reference_ts);

Result<void> cold_build_coupling_store(CouplingStore& store, const std::string& repo_root,
                                       const CommitWalkOptions& options);
Result<CouplingDeltaOutcome> apply_coupling_delta(CouplingStore& store, const std::string& repo_root,
                                                  const CommitWalkOptions& options);

}  // namespace tessarin::live_index
