/*
 * Checks the small formatters and counters behind the health report against exact text. The first
 * tests hand filled structs straight to the formatters, while the two capability tests work from
 * real state: environment variables, a temporary folder, a git repository and a coupling database.
 * In the repository test the order of steps matters, because later expectations build on files,
 * commits and store entries that earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "analytics/token_stats.h"
#include "health_fixture.h"
#include "live_index/coupling/lifecycle.h"
#include "live_index/coupling/store.h"
#include "live_index/ranking/frecency.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/render/health_lines.h"

namespace tessarin::tools::render {
namespace {

namespace fs = std::filesystem;
namespace li = live_index;
using namespace std::chrono_literals;

TEST(HealthLines, GitTemporalStatus) {
  auto record = [](li::GitTemporalState::Kind kind, std::string reason = {}) {
    li::GitTemporalIndex g = li::GitTemporalIndex::empty(li::GitTemporalState{kind, std::move(reason)});
    return g;
  };
  li::GitTemporalIndex ready = record(li::GitTemporalState::Kind::Ready);
  ready.commits_analyzed = 3;
  // 1.9996 s tells truncation from rounding: the expected text is 1999ms, where rounding to the
  // nearest millisecond would give 2000ms.
  ready.compute_duration = 1s + 999600us;
  li::GitTemporalIndex busy = ready;
  // Seven hotspots go in and f0 to f4 are expected, so the list stops at five and keeps the given
  // order although later ones score higher. The scores also hit exact rounding ties: 0.125 prints
  // as 0.12 and 0.375 as 0.38, both to the even digit.
  for (int i = 0; i < 7; ++i) busy.hotspots.push_back({fmt::format("f{}.rs", i), 0.125f * static_cast<float>(i)});
  busy.co_change_pairs.push_back({"a.rs", "b.rs", 0.555f});
  busy.co_change_pairs.push_back({"c.rs", "d.rs", 0.5f});
  const li::GitTemporalIndex pending = record(li::GitTemporalState::Kind::Pending);
  const li::GitTemporalIndex computing = record(li::GitTemporalState::Kind::Computing);
  const li::GitTemporalIndex unavailable = record(li::GitTemporalState::Kind::Unavailable, "not a repo");
  const std::pair<const li::GitTemporalIndex*, std::string> rows[] = {
      {nullptr, "Git temporal: pending"},
      {&pending, "Git temporal: pending"},
      {&computing, "Git temporal: computing..."},
      {&unavailable, "Git temporal: unavailable (not a repo)"},
      {&ready, "Git temporal: ready (3 commits over 90d, computed in 1999ms)"},
      {&busy,
       "Git temporal: ready (3 commits over 90d, computed in 1999ms)\n  Hotspots: f0.rs (0.00), f1.rs (0.12), f2.rs "
       "(0.25), f3.rs (0.38), f4.rs (0.50)\n  Strongest coupling: a.rs \u2194 b.rs (0.56)"},
  };
  for (const auto& [git, want] : rows) EXPECT_EQ(format_git_temporal_status(git), want);
}

// By name alone edit would come first; its single call puts it behind the three tools with two
// calls, which are then ordered by name.
TEST(HealthLines, ToolCallCountsLargestFirstThenByName) {
  analytics::TokenStats stats;
  EXPECT_TRUE(collect_tool_call_counts(stats).empty());
  for (const char* name : {"explore", "edit_plan", "edit", "search_text", "search_text", "explore", "edit_plan"})
    analytics::count_tool_call(stats, name);
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"edit_plan", 2}, {"explore", 2}, {"search_text", 2}, {"edit", 1}};
  EXPECT_EQ(collect_tool_call_counts(stats), want);
}

// The total comes from the view's counts, the entries from its lists: 8 + 5 = 13 in total, ten
// shown, three omitted. Unexpected partials fill entries 0 to 7, which leaves two places for
// failed files, so entry 8 is the first failed one and carries its error text.
TEST(HealthLines, QuarantineSummaryAndVerifyCounts) {
  li::IndexStatusView view;
  view.unexpected_partial_count = 8;
  view.failed_count = 5;
  for (int i = 0; i < 8; ++i) view.unexpected_partial_paths.push_back(fmt::format("u{}.py", i));
  for (int i = 0; i < 5; ++i) view.failed_files.emplace_back(fmt::format("f{}.rs", i), "boom");
  ParseQuarantineSummary q = build_parse_quarantine_summary(view);
  EXPECT_EQ(q.total, 13u);
  EXPECT_EQ(q.showing(), 10u);
  EXPECT_EQ(q.omitted(), 3u);
  EXPECT_EQ(q.entries[7].path, "u7.py");
  EXPECT_EQ(q.entries[8].path, "f0.rs");
  EXPECT_EQ(q.entries[8].category, QuarantineCategory::Failed);
  EXPECT_EQ(q.entries[8].detail, "boom");
  // Lists longer than the counts: showing can exceed total, omitted stays 0.
  li::IndexStatusView odd;
  // The counts stay at zero while two paths are listed. A plain 0 - 2 in unsigned arithmetic would
  // wrap to a huge number, so omitted has to stop at zero.
  odd.expected_vendor_partial_paths = {"a.scss", "b.scss"};
  q = build_parse_quarantine_summary(odd);
  EXPECT_EQ(q.total, 0u);
  EXPECT_EQ(q.showing(), 2u);
  EXPECT_EQ(q.omitted(), 0u);

  struct Row {
    li::SnapshotVerifyState state;
    // Caps the paths listed, not the mismatch count. Omitted is the mismatches minus the paths
    // shown: of 5 mismatches, two known paths give omitted=3, while four known paths under a limit
    // of 3 give showing=3 omitted=2. Zero mismatches drop the fields after the count.
    std::size_t limit;
    std::string suffix;
  };
  const Row rows[] = {
      {li::VerifyNotNeeded{}, 3, ""},
      {li::VerifyPending{}, 3, ""},
      {li::VerifyRunning{}, 3, ""},
      {li::VerifyCompleted{{0, {}}}, 3, " mismatches=0"},
      {li::VerifyCompleted{{5, {"a.rs", "b.rs"}}}, 3, " mismatches=5 showing=2 omitted=3 paths=a.rs, b.rs"},
      {li::VerifyCompleted{{5, {"a.rs", "b.rs", "c.rs", "d.rs"}}}, 3,
       " mismatches=5 showing=3 omitted=2 paths=a.rs, b.rs, c.rs"},
      {li::VerifyCompleted{{2, {}}}, 10, " mismatches=2 showing=0 omitted=2"},
  };
  for (const Row& r : rows) {
    // The starting text proves that the function appends and keeps what the caller already wrote.
    std::string line = "x";
    format_quarantine_counts(line, r.state, r.limit);
    EXPECT_EQ(line, "x" + r.suffix);
  }
  EXPECT_EQ(verify_state_label(li::VerifyRunning{}), "running");
}

// The time is passed in, so the edge is hit exactly: 3599 s after the start the count of 4 stands,
// at 3600 s it reads 0 and the stored count is cleared too. A start 10 s in the future still
// counts as a live window.
TEST(HealthLines, ActivityWindowRestartsAfterAnHour) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Row {
    std::chrono::seconds started_ago;
    std::uint64_t shown;
  };
  for (const Row& r : {Row{3599s, 4}, Row{3600s, 0}, Row{7200s, 0}, Row{-10s, 4}}) {
    ActivityCounter c;
    c.count = 4;
    c.window_start = t0 - r.started_ago;
    EXPECT_EQ(read_activity_count(c, t0), r.shown) << r.started_ago.count();
    EXPECT_EQ(c.count.load(), r.shown);
  }
}

TEST(HealthLines, CapabilityStatesOutsideARepository) {
  testkit::TempDir tmp;
  auto env = testkit::health_env_cleared();
  {
    // Environment variables belong to the whole process, so these settings live in an inner block
    // that ends before the second set is applied.
    testkit::ScopedEnv clear(env);
    const CapabilityStates none = capability_states(nullptr, std::nullopt);
    EXPECT_EQ(none.frecency, "unavailable/no-repository-root");
    EXPECT_EQ(none.co_change, "unavailable/no-repository-root");
    EXPECT_EQ(none.worktree, "explicit-call enabled");
    EXPECT_EQ(none.ranking, "call-time explain available/default-off");
    // A frecency.db that is a folder is no history file; the root is no repository.
    fs::create_directories(tmp.path() / ".tessarin" / "frecency.db");
    const CapabilityStates plain = capability_states(nullptr, tmp.path());
    EXPECT_EQ(plain.frecency, "ready/session/no-history fallback-used-on-empty");
    EXPECT_EQ(plain.co_change, "unavailable/not-a-git-repo");
  }
  env["TESSARIN_FRECENCY"] = "off";
  env["TESSARIN_COUPLING"] = "off";
  env["TESSARIN_WORKTREE_AWARE"] = "off";
  env["TESSARIN_DEBUG_RANKING"] = "1";
  testkit::ScopedEnv set(env);
  const CapabilityStates off = capability_states(nullptr, std::nullopt);
  EXPECT_EQ(off.frecency, "unavailable/no-repository-root");  // no root comes before the policy
  EXPECT_EQ(off.co_change, "disabled by policy");             // the policy comes before the root
  EXPECT_EQ(off.worktree, "disabled by policy");
  EXPECT_EQ(off.ranking, "call-time explain available/default-on");
  // With a root given, the check for a missing root passes and the policy decides.
  EXPECT_EQ(capability_states(nullptr, tmp.path()).frecency, "disabled by policy");
}

TEST(HealthLines, CapabilityStatesOfAGitRepository) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path() / "repo");
  // The commit id is kept because it is later stored as the last indexed head, which is what makes
  // the store current.
  const std::string head = repo.commit_files({{"a.rs", "fn a() {}\n"}}, "one", 1700000000);
  const fs::path root = repo.dir();
  auto env = testkit::health_env_cleared();
  env["TESSARIN_FRECENCY"] = "1";
  testkit::ScopedEnv scoped(env);
  CapabilityStates s = capability_states(nullptr, root);
  EXPECT_EQ(s.frecency, "ready/persistent/no-history fallback-used-on-empty");
  EXPECT_EQ(s.co_change, "preparing/lazy-on-request fallback-used-on-request");
  {
    testkit::ScopedEnv warm(testkit::EnvVars{{"TESSARIN_COUPLING", "warm"}});
    EXPECT_EQ(capability_states(nullptr, root).co_change, "preparing/warm-on-start fallback-used-on-request");
  }
  // A history file written by the frecency store.
  li::bump_frecency(root, std::vector<std::string>{"a.rs"});
  EXPECT_EQ(capability_states(nullptr, root).frecency, "ready/persistent");
  {
    // An empty optional stands for an unset variable. The history file is still on disk, so the
    // state names both session and persistent.
    testkit::ScopedEnv session(testkit::EnvVars{{"TESSARIN_FRECENCY", std::nullopt}});
    EXPECT_EQ(capability_states(nullptr, root).frecency, "ready/session+persistent");
  }

  // A store file that is no database.
  const fs::path garbage = root / ".tessarin" / "coupling.db";
  fs::create_directories(garbage.parent_path());
  { std::ofstream(garbage) << std::string(4096, 'x'); }
  EXPECT_TRUE(capability_states(nullptr, root).co_change.starts_with("unavailable/store-open-failed ("))
      << capability_states(nullptr, root).co_change;
  fs::remove(garbage);

  // The coupling store through its life: opened, cold-built, head recorded.
  auto store = li::open_coupling_store(li::coupling_db_path(root));
  ASSERT_TRUE(store.ok()) << store.error().message();
  // Writes progress markers straight into the metadata table, which puts the store at a chosen
  // stage without running a build. A failed ASSERT in the inner lambda leaves that lambda alone;
  // the test body goes on.
  auto set_meta = [&](const std::string& key, const std::string& value) {
    (*store)->with_connection([&](sqlite::Connection& c) {
      ASSERT_TRUE(c.exec(fmt::format("INSERT OR REPLACE INTO coupling_meta (key, value) VALUES ('{}', '{}')", key,
                                     value))
                      .ok());
    });
  };
  // The store passes through its stages in order: no completion mark, a mark without a head, then
  // a head equal to the repository's.
  EXPECT_EQ(capability_states(nullptr, root).co_change, "preparing/cold-build-pending fallback-used-on-request");
  set_meta("cold_build_completed_at", "1700000000");
  EXPECT_EQ(coupling_store_status(**store, root), "preparing/no-head-recorded fallback-used-on-request");
  set_meta("last_indexed_head_oid", head);
  EXPECT_EQ(coupling_store_status(**store, root), "ready/current");
  // The index's own store is read before the file is looked for.
  li::LiveIndex index = li::new_empty_live_index();
  index.coupling_store = *store;
  EXPECT_EQ(capability_states(&index, root).co_change, "ready/current");
  repo.commit_files({{"b.rs", "fn b() {}\n"}}, "two", 1700000100);
  EXPECT_EQ(coupling_store_status(**store, root), "stale/head-mismatch fallback-used-on-request");
  fs::remove_all(root / ".git");
  // Without the repository the two entry points differ: capability_states reports that there is
  // none, while coupling_store_status tries to read the head and passes on the git error.
  EXPECT_EQ(capability_states(&index, root).co_change, "unavailable/not-a-git-repo");
  EXPECT_TRUE(coupling_store_status(**store, root).starts_with("unavailable/head-read-failed (failed to open git repository: "));
}

}  // namespace
}  // namespace tessarin::tools::render
