/*
 * Answers which files changed together with an anchor file, as evidence with a status, a reason
 * text and codes. The query passes a row of checks, from the index and the mode to the store, its
 * completed build and its recorded HEAD, and the first that fails decides the answer. Where a
 * build or refresh is needed, it starts the shared lazy preparation and returns at once. Only when
 * all the checks pass are rows read, filtered and turned into partner scores.
 */
#include "live_index/coupling/partners.h"

#include <fmt/format.h>

#include <cmath>

#include "git/head.h"
#include "live_index/coupling/lifecycle.h"
#include "live_index/coupling/sql.h"
#include "live_index/coupling/store.h"
#include "live_index/coupling/walk.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {
namespace {

// A pair needs two shared commits to count, so a single joint change is not evidence.
constexpr std::int64_t kMinSharedCommits = 2;
constexpr std::int64_t kRowLimit = 20;
constexpr std::string_view kFallback = "path ranking returned";

// Leaves `partners` unset; only the Ready path at the end of the query fills it.
CouplingPartnerEvidence outcome(std::string reason, SignalStatus status, std::array<std::uint8_t, 4> codes) {
  CouplingPartnerEvidence e;
  e.reason = std::move(reason);
  e.status = status;
  e.codes = codes;
  return e;
}

using Rows = std::vector<CouplingRow>;

// The bind positions 1 to 3 match the placeholders of kSelectPartners: key, minimum, limit. One
// unreadable row fails the whole read, so a partial list is never returned.
Result<Rows> read_partner_rows(CouplingStore& store, const std::string& anchor_key) {
  return store.with_connection([&](sqlite::Connection& conn) -> Result<Rows> {
    auto stmt = conn.prepare(coupling_sql::kSelectPartners);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_text(1, anchor_key); !b) return b.error();
    if (auto b = stmt->bind_int64(2, kMinSharedCommits); !b) return b.error();
    if (auto b = stmt->bind_int64(3, kRowLimit); !b) return b.error();
    Rows rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return more.error();
      if (!*more) break;
      auto row = read_coupling_row(*stmt);
      if (!row) return row.error();
      rows.push_back(std::move(*row));
    }
    return rows;
  });
}

}  // namespace

// `situation` opens the reason text. The spawn answers true when a preparation already runs and
// false when it started one; both give Preparing, and only a failed start gives Unavailable.
CouplingPartnerEvidence start_bounded_coupling_prepare(const std::filesystem::path& repo_root,
                                                       std::string_view situation) {
  auto spawned = spawn_coupling_lazy_prepare(repo_root);
  if (!spawned) {
    return outcome(fmt::format("{}; unable to start bounded preparation: {}; {}", situation,
                               spawned.error().message(), kFallback),
                   SignalStatus::Unavailable, {0, 1, 3, 2});
  }
  return outcome(fmt::format("{}; bounded background preparation {}; {}", situation,
                             *spawned ? "already in progress" : "started", kFallback),
                 SignalStatus::Preparing, {0, 1, 3, 2});
}

// Runs the same preparation as above, but reports Stale, since a finished store exists and merely
// lags behind HEAD.
CouplingPartnerEvidence start_bounded_coupling_refresh(const std::filesystem::path& repo_root) {
  auto spawned = spawn_coupling_lazy_prepare(repo_root);
  if (!spawned) {
    return outcome(fmt::format("coupling store is stale for the current HEAD; unable to start bounded refresh: {}; {}",
                               spawned.error().message(), kFallback),
                   SignalStatus::Unavailable, {0, 1, 2, 2});
  }
  return outcome(fmt::format("coupling store is stale for the current HEAD; bounded background refresh {}; {}",
                             *spawned ? "already in progress" : "started", kFallback),
                 SignalStatus::Stale, {0, 1, 2, 2});
}

CouplingPartnerEvidence query_coupling_partners(const LiveIndex& index,
                                                const std::optional<std::filesystem::path>& repo_root,
                                                std::string_view anchor_path) {
  const std::string anchor = live_index::normalize_index_path(anchor_path);
  if (index.files.empty() || index.file(anchor) == nullptr) {
    return outcome(fmt::format("anchor_path={} is not indexed; {}", anchor, kFallback), SignalStatus::FallbackUsed,
                   {0, 1, 3, 0});
  }
  // The policy comes before the store, so disabling also silences a handle that the index already
  // holds.
  if (coupling_mode_from_env() == CouplingMode::Disabled) {
    return outcome(fmt::format("operator policy disabled co-change preparation and ranking; {}", kFallback),
                   SignalStatus::DisabledByPolicy, {0, 1, 3, 0});
  }
  // The local copy keeps the store alive for the rest of the query, and may be replaced below by
  // one opened on demand.
  CouplingStoreHandle store = index.coupling_store;
  if (!store) {
    if (!repo_root) {
      return outcome(fmt::format("no repository root is bound; {}", kFallback), SignalStatus::Unavailable,
                     {0, 1, 3, 0});
    }
    auto opened = open_existing_coupling_store(*repo_root);
    if (!opened) {
      return outcome(fmt::format("unable to open coupling store: {}; {}", opened.error().message(), kFallback),
                     SignalStatus::Unavailable, {0, 1, 3, 1});
    }
    // An empty handle means that there is no store file, which calls for a build; a file that
    // fails to open was reported above and starts nothing.
    if (!*opened) return start_bounded_coupling_prepare(*repo_root, "no coupling store exists for this workspace");
    store = *opened;
  }
  // Without a root there is no repository to compare with, so a store held by the index is queried
  // without checks of its build or HEAD.
  if (repo_root) {
    auto built = read_cold_build_completed_at(*store);
    if (!built) {
      return outcome(fmt::format("unable to inspect coupling store build state: {}; {}", built.error().message(),
                                 kFallback),
                     SignalStatus::Unavailable, {0, 1, 3, 1});
    }
    if (!*built)
      return start_bounded_coupling_prepare(*repo_root, "coupling store exists but has not completed a cold build");
    auto recorded = read_last_indexed_head_oid(*store);
    if (!recorded) {
      return outcome(fmt::format("unable to inspect coupling store HEAD state: {}; {}", recorded.error().message(),
                                 kFallback),
                     SignalStatus::Unavailable, {0, 1, 3, 1});
    }
    std::optional<std::string> head;
    if (auto h = git::read_head_commit_oid(*repo_root); h) head = std::move(*h);
    // Both sides are optionals. An unreadable HEAD differs from a recorded one and starts a
    // refresh, while two empty values are equal and let the query go on.
    if (head != *recorded) return start_bounded_coupling_refresh(*repo_root);
  }
  auto rows = read_partner_rows(*store, coupling_file_key(anchor));
  if (!rows) {
    return outcome(fmt::format("unable to query coupling store: {}; {}", rows.error().message(), kFallback),
                   SignalStatus::Unavailable, {0, 1, 3, 1});
  }
  std::unordered_map<std::string, std::pair<std::uint32_t, float>> partners;
  for (const auto& row : *rows) {
    // Keys of other kinds are skipped. The prefix is five characters long, so "file:src/a.cpp" is
    // stored below as "src/a.cpp".
    if (!row.partner_key.starts_with("file:")) continue;
    const auto score = static_cast<float>(row.weighted_score);
    // Tested after narrowing to float: a tiny positive double such as 1e-60 becomes 0 and is
    // dropped, as are NaN, infinite and negative scores.
    if (!std::isfinite(score) || !(score > 0.0f)) continue;
    partners[row.partner_key.substr(5)] = {row.shared_commits, score};
  }
  // The SQL limit of 20 applies before this filter, so fewer partners can remain, or none. That
  // ends in FallbackUsed, not in a Ready answer with an empty map.
  if (partners.empty()) {
    return outcome(fmt::format("ready coupling store has no usable partner rows for anchor_path={}; {}", anchor,
                               kFallback),
                   SignalStatus::FallbackUsed, {0, 1, 1, 1});
  }
  auto e = outcome(fmt::format("ready coupling store loaded usable partner rows for anchor_path={}", anchor),
                   SignalStatus::Ready, {0, 1, 0, 1});
  e.partners = std::move(partners);
  return e;
}

}  // namespace tessarin::live_index
