/*
 * Answers two read-only queries from shared state. Health takes one view of the index version and
 * derives its counts, state word and age from it, while stats copies counters; the two writers
 * then turn the plain structs into JSON text.
 */
#include "sidecar/handlers/health.h"

#include <nlohmann/json.hpp>

#include "live_index/version/shared_index.h"

namespace tessarin::sidecar {

namespace li = live_index;

SidecarHealth handle_health(const tools::handlers::SidecarContext& state, const tools::IndexStateSource* builds,
                            std::chrono::system_clock::time_point now) {
  SidecarHealth h;
  // Without an index there is no view to load, so the counts and uptime stay 0 and the state reads
  // as empty.
  if (!state.index) {
    h.index_state = li::index_state_word(li::IndexState::Empty);
    return h;
  }
  const std::shared_ptr<const li::IndexStatusView> view = li::load_index_status_view(*state.index);
  h.file_count = view->file_count;
  h.symbol_count = view->total_symbols;
  h.index_state = li::index_state_word(view->state);
  // Only an empty view is overridden; in any other state the view's own word stands, even while a
  // build is loading.
  if (view->state == li::IndexState::Empty && builds != nullptr &&
      builds->index_status().state == tools::IndexState::Loading)
    h.index_state = "Loading";
  // The difference is signed and the field unsigned, so a negative age would wrap to a huge
  // number. Part seconds are cut: 1.9 s reports 1.
  if (now >= view->built_at)
    h.uptime_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - view->built_at).count());
  return h;
}

SidecarStats handle_stats(const tools::handlers::SidecarContext& state) {
  SidecarStats s;
  if (!state.token_stats) return s;
  const analytics::TokenStats& t = *state.token_stats;
  s.read_fires = t.read_fires.load();
  s.read_saved_tokens = t.read_saved_tokens.load();
  s.edit_fires = t.edit_fires.load();
  s.edit_saved_tokens = t.edit_saved_tokens.load();
  s.write_fires = t.write_fires.load();
  s.grep_fires = t.grep_fires.load();
  s.grep_saved_tokens = t.grep_saved_tokens.load();
  return s;
}

std::string write_sidecar_health_json(const SidecarHealth& health) {
  // The ordered type keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["file_count"] = health.file_count;
  j["symbol_count"] = health.symbol_count;
  j["index_state"] = health.index_state;
  j["uptime_secs"] = health.uptime_secs;
  return j.dump();
}

std::string write_sidecar_stats_json(const SidecarStats& stats) {
  nlohmann::ordered_json j;
  j["read_fires"] = stats.read_fires;
  j["read_saved_tokens"] = stats.read_saved_tokens;
  j["edit_fires"] = stats.edit_fires;
  j["edit_saved_tokens"] = stats.edit_saved_tokens;
  j["write_fires"] = stats.write_fires;
  j["grep_fires"] = stats.grep_fires;
  j["grep_saved_tokens"] = stats.grep_saved_tokens;
  return j.dump();
}

}  // namespace tessarin::sidecar
