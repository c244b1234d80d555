// The health and stats endpoints: the index's size, state and age, and the
// seven hook counters, as compact JSON with keys in declared order. Neither
// touches the disk or changes a counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/change/impact.h"
#include "tools/core/index_state.h"

namespace tessarin::sidecar {

struct SidecarHealth {
  std::uint64_t file_count = 0;
  std::uint64_t symbol_count = 0;
  std::string index_state;
  std::uint64_t uptime_secs = 0;
};

struct SidecarStats {
  std::uint64_t read_fires = 0;
  std::uint64_t read_saved_tokens = 0;
  std::uint64_t edit_fires = 0;
  std::uint64_t edit_saved_tokens = 0;
  std::uint64_t write_fires = 0;
  std::uint64_t grep_fires = 0;
  std::uint64_t grep_saved_tokens = 0;
};

// `builds` (may be null) tells a first build running over the empty
// placeholder, which then reads "Loading" as the health tool shows it.
// `uptime_secs` counts from the version's build time; 0 when `now` is
// earlier (a clock set back).
SidecarHealth handle_health(const tools::handlers::SidecarContext& state, const tools::IndexStateSource* builds,
                            std::chrono::system_clock::time_point now);

// Seven atomic loads, one after another (no snapshot).
SidecarStats handle_stats(const tools::handlers::SidecarContext& state);

std::string write_sidecar_health_json(const SidecarHealth& health);
std::string write_sidecar_stats_json(const SidecarStats& stats);

}  // namespace tessarin::sidecar
