/*
 * These tests run the coupling sync against real git repositories and compare the tables it leaves
 * behind. A first sync builds the store from the history; later ones bring it up to date by
 * decaying old scores, subtracting commits that expired or became unreachable, and adding new
 * ones. Each sync gets its time as an argument, so ages and scores can be worked out by hand.
 * Snapshot copies the store into plain values, which shows both what a sync changed and that an
 * unchanged HEAD or a failed write changed nothing.
 */
#include "live_index/coupling/sync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
// A fixed reference time in Unix seconds. Commit dates are given relative to it, so results don't
// depend on when the tests run.
constexpr std::int64_t kT = 1750000000;
constexpr std::int64_t kDay = 86400;

// The value columns of one coupling row. The anchor and partner keys form the map key instead.
struct Row {
  std::int64_t shared;
  double score;
  std::int64_t last;
};
using Rows = std::map<std::pair<std::string, std::string>, Row>;

// The whole store as plain values, to compare before and after.
struct Snapshot {
  Rows rows;
  std::set<std::string> active;
  // Only the number of ledger rows is kept, not their contents.
  std::size_t ledger = 0;
  std::map<std::string, std::string> meta;
  // Scores may differ by up to 1e-12 to allow for rounding, and everything else must match
  // exactly. With equal map sizes, finding each key of one side in the other is enough to show
  // that the key sets are the same.
  bool operator==(const Snapshot& o) const {
    if (rows.size() != o.rows.size() || active != o.active || ledger != o.ledger || meta != o.meta) return false;
    for (const auto& [k, r] : rows) {
      auto it = o.rows.find(k);
      if (it == o.rows.end() || it->second.shared != r.shared || it->second.last != r.last ||
          std::fabs(it->second.score - r.score) > 1e-12)
        return false;
    }
    return true;
  }
};

// The four reads happen inside one with_connection call, so they describe a single state of the
// store.
Snapshot snapshot(CouplingStore& store) {
  return store.with_connection([](sqlite::Connection& c) {
    Snapshot s;
    auto rows = c.prepare("SELECT anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts FROM coupling");
    // The star unwraps the result of step, and the value inside says whether there is a row. The
    // loop ends at the first false.
    while (*rows->step())
      s.rows[{*rows->column_text(0), *rows->column_text(1)}] = {*rows->column_int64(2), *rows->column_double(3),
                                                                *rows->column_int64(4)};
    auto active = c.prepare("SELECT commit_oid FROM coupling_active_commits");
    while (*active->step()) s.active.insert(*active->column_text(0));
    auto ledger = c.prepare("SELECT count(*) FROM coupling_commit_edges");
    (void)ledger->step();
    s.ledger = static_cast<std::size_t>(*ledger->column_int64(0));
    auto meta = c.prepare("SELECT key, value FROM coupling_meta");
    while (*meta->step()) s.meta[*meta->column_text(0)] = *meta->column_text(1);
    return s;
  });
}

// As a void helper it can use ASSERT, but a failure returns from here only and the test itself
// continues.
void exec(CouplingStore& store, const std::string& sql) {
  auto r = store.with_connection([&](sqlite::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// A repository with its store, both inside one temporary directory. The order of the members
// matters: the repository needs the directory's path when it is built, and on destruction the
// store handle goes first, before the directory it lies in.
struct Project {
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.path() / "p"};
  CouplingStoreHandle store;
  // A constructor can't use gtest's ASSERT macros, hence EXPECT.
  Project() {
    auto s = open_coupling_store(repo.dir() / ".tessarin" / "coupling.db");
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
  }
  // Takes the time of the sync as an argument, which lets a test move the clock forwards or
  // backwards at will.
  void sync(std::int64_t at) {
    auto r = sync_coupling_store_at(*store, repo.dir().string(), at);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  Snapshot snap() { return snapshot(*store); }
};

// The recency factor for an age in seconds, with a half-life of 30 days: f(30 * kDay) is 0.5.
double f(std::int64_t age) { return coupling_recency_factor(age, 30); }
// The weight of a commit with two paths. For n paths it is 1 / log2(n + 1), so two paths give 1 /
// log2(3) and three give exactly 0.5.
constexpr double kW2 = 0.6309297535714575;

TEST(CouplingSync, ColdBuildOfTheScriptedHistory) {
  Project p;
  // The ids come back in the order of the commits listed, so ids[3] is HEAD.
  const auto ids = p.repo.import_commits({{{"a.c", "b.c", "c.c"}, kT - 3 * kDay},
                                          {{"a.c", "b.c"}, kT - 2 * kDay},
                                          {{"a.c", "b.c"}, kT - kDay},
                                          {{"solo.c"}, kT + 100}});
  p.sync(kT);
  const Snapshot s = p.snap();
  // The files a, b and c make three pairs, and each is stored in both directions.
  ASSERT_EQ(s.rows.size(), 6u);
  const Row ab = s.rows.at({"file:a.c", "file:b.c"});
  EXPECT_EQ(ab.shared, 3);
  // Each commit adds its weight times its recency: 0.5 for the three-file commit, kW2 for the two
  // with two files.
  EXPECT_NEAR(ab.score, 0.5 * f(3 * kDay) + kW2 * f(2 * kDay) + kW2 * f(kDay), 1e-12);
  EXPECT_EQ(ab.last, kT - kDay);
  EXPECT_EQ(s.rows.at({"file:c.c", "file:a.c"}).shared, 1);
  // solo.c changes alone and pairs nothing, so its commit isn't active. It is still recorded as
  // the indexed HEAD below.
  EXPECT_EQ(s.active, (std::set<std::string>{ids[0], ids[1], ids[2]}));
  // A commit with n paths writes n * (n - 1) ledger rows: 3 * 2, then 2 * 1 twice.
  EXPECT_EQ(s.ledger, 6u + 2u + 2u);
  EXPECT_EQ(s.meta.at("last_indexed_head_oid"), ids[3]);
  EXPECT_EQ(s.meta.at("last_reference_ts"), std::to_string(kT));
  EXPECT_EQ(s.meta.at("cold_build_completed_at"), std::to_string(kT));
  EXPECT_EQ(s.meta.at("schema_version"), "1");

  // HEAD unchanged: the next sync writes nothing, not even a decay.
  p.sync(kT + 30 * kDay);
  // A decay over those 30 days would have halved the scores, and last_reference_ts would have
  // moved as well.
  EXPECT_EQ(p.snap(), s);
  // A stored build mark that is no number leads to a cold build again.
  exec(*p.store, "UPDATE coupling_meta SET value = 'yesterday' WHERE key = 'cold_build_completed_at'");
  p.sync(kT + 10);
  // HEAD is still the same, so the new mark can only come from a full build.
  EXPECT_EQ(p.snap().meta.at("cold_build_completed_at"), std::to_string(kT + 10));
}

// The oracle: pairs and weights from `git log --name-only`.
TEST(CouplingSync, ColdBuildMatchesGitLog) {
  Project p;
  std::vector<testkit::ImportCommit> history;
  // The generator starts from a fixed seed, and unsigned arithmetic wraps by definition, so the
  // history is the same on each run.
  unsigned seed = 7;
  for (int i = 0; i < 60; ++i) {
    std::set<std::string> changed;
    // Gives 1 to 5 draws. With five, the last repeats the first path (k = 4 adds 12, which is 0
    // modulo 12), and the set drops it.
    const int n = 1 + static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 5;
    for (int k = 0; k < n; ++k) changed.insert(fmt::format("d{}/f{}.c", k % 2, ((seed >> 8) + 3 * k) % 12));
    // The commits run from 200 down to 141 days before kT, oldest first.
    history.push_back({{changed.begin(), changed.end()}, kT - (200 - i) * kDay});
  }
  std::vector<std::string> wide;
  // With 201 paths this commit is one over the limit of 200, so it must not add any pairs.
  for (int k = 0; k < 201; ++k) wide.push_back(fmt::format("wide/{}.c", k));
  history.push_back({wide, kT - 10 * kDay});
  p.repo.import_commits(history);
  p.sync(kT);

  // The @ in front of each header line tells it apart from the path lines. The limit of 500 is
  // well above the 61 commits made here.
  std::istringstream log(p.repo.git({"log", "--name-only", "--format=@%H %ct", "-n", "500"}));
  std::map<std::pair<std::string, std::string>, Row> want;
  std::string line, ts;
  std::vector<std::string> paths;
  std::int64_t commit_ts = 0;
  // Works out the expected rows for one commit directly from the rules, without using the code
  // under test: distinct paths, 2 to 200 of them, each pair in both directions.
  const auto flush = [&] {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.size() >= 2 && paths.size() <= 200) {
      const double w = 1.0 / std::log2(static_cast<double>(paths.size()) + 1);
      for (const auto& a : paths)
        for (const auto& b : paths) {
          if (a == b) continue;
          // try_emplace inserts a zero row for a new pair and otherwise returns the row already
          // there, so later commits add to it.
          Row& r = want.try_emplace({"file:" + a, "file:" + b}, Row{0, 0.0, 0}).first->second;
          ++r.shared;
          r.score += w * f(kT - commit_ts);
          r.last = std::max(r.last, commit_ts);
        }
    }
    paths.clear();
  };
  while (std::getline(log, line)) {
    if (line.starts_with("@")) {
      // A header ends the commit before it. At the very first header there are no paths yet, so
      // this does nothing.
      flush();
      commit_ts = std::stoll(line.substr(line.find(' ') + 1));
    } else if (!line.empty()) {
      paths.push_back(line);
    }
  }
  // No header follows the last commit, so it has to be closed here.
  flush();
  const Snapshot s = p.snap();
  ASSERT_EQ(s.rows.size(), want.size());
  for (const auto& [k, r] : want) {
    auto it = s.rows.find(k);
    ASSERT_NE(it, s.rows.end()) << k.first << " " << k.second;
    EXPECT_EQ(it->second.shared, r.shared);
    // The scores are sums of many rounded terms, so the tolerance is wider than in the small
    // cases.
    EXPECT_NEAR(it->second.score, r.score, 1e-9);
    EXPECT_EQ(it->second.last, r.last);
  }
  // Of the 61 commits, the wide one and those with fewer than two distinct paths don't become
  // active.
  EXPECT_EQ(s.active.size(), 61u - 1u - static_cast<std::size_t>(std::count_if(
                                            history.begin(), history.end(), [](const auto& c) {
                                              return std::set<std::string>(c.files.begin(), c.files.end()).size() < 2;
                                            })));
}

// Takes one store through a chain of changes. Each step starts from the state the last one left,
// so the steps can't be reordered.
TEST(CouplingSync, DeltasFollowHead) {
  Project p;
  const auto ids = p.repo.import_commits({{{"a.c", "b.c"}, kT - 10 * kDay}, {{"a.c", "b.c", "c.c"}, kT - 5 * kDay}});
  p.sync(kT);
  const Snapshot built = p.snap();

  // Advance within the same second: no decay, the new pair's rows appear.
  const auto next = p.repo.import_commits({{{"a.c", "d.c"}, kT - kDay}});
  p.sync(kT);
  Snapshot s = p.snap();
  EXPECT_NEAR(s.rows.at({"file:a.c", "file:b.c"}).score, built.rows.at({"file:a.c", "file:b.c"}).score, 1e-15);
  EXPECT_EQ(s.rows.at({"file:d.c", "file:a.c"}).shared, 1);
  EXPECT_NEAR(s.rows.at({"file:a.c", "file:d.c"}).score, kW2 * f(kDay), 1e-12);
  EXPECT_EQ(s.meta.at("last_indexed_head_oid"), next[0]);
  EXPECT_EQ(s.active.size(), 3u);
  // Two rows from the first commit, six from the three-file one and two from the new one.
  EXPECT_EQ(s.ledger, 2u + 6u + 2u);

  // One half-life later with one more commit: every old score halves first.
  const Snapshot before = s;
  p.repo.import_commits({{{"e.c", "f.c"}, kT + kDay}});
  p.sync(kT + 30 * kDay);
  s = p.snap();
  EXPECT_NEAR(s.rows.at({"file:a.c", "file:b.c"}).score, before.rows.at({"file:a.c", "file:b.c"}).score / 2, 1e-12);
  // The new commit is dated one day after kT and synced at 30 days, so its age is 29 days. It
  // doesn't take part in the halving.
  EXPECT_NEAR(s.rows.at({"file:e.c", "file:f.c"}).score, kW2 * f(29 * kDay), 1e-12);
  EXPECT_EQ(s.meta.at("last_reference_ts"), std::to_string(kT + 30 * kDay));
  // A delta leaves the time of the full build alone.
  EXPECT_EQ(s.meta.at("cold_build_completed_at"), std::to_string(kT));

  // Reset: the commits no longer reachable expire like aged ones.
  p.repo.git({"reset", "-q", "--hard", ids[1]});
  // The time is the same as in the last sync, so nothing decays and only the subtraction shows.
  p.sync(kT + 30 * kDay);
  s = p.snap();
  EXPECT_FALSE(s.rows.contains({"file:a.c", "file:d.c"}));
  EXPECT_FALSE(s.rows.contains({"file:e.c", "file:f.c"}));
  EXPECT_EQ(s.active, (std::set<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(s.rows.at({"file:a.c", "file:b.c"}).shared, 2);
  // What remains is what a fresh build at this time would give: the commits of 5 and 10 days
  // before kT are now 35 and 40 days old.
  EXPECT_NEAR(s.rows.at({"file:a.c", "file:b.c"}).score, 0.5 * f(35 * kDay) + kW2 * f(40 * kDay), 1e-12);

  // Past 1095 days the older commit expires: shared drops, last_commit_ts is recomputed.
  p.repo.import_commits({{{"solo.c"}, kT + 2 * kDay}});
  // The new commit is needed because an unchanged HEAD would end the sync early. At this time
  // ids[0] is 1095 days and one second old and expires, while ids[1] is five days younger and
  // stays.
  p.sync(kT - 10 * kDay + 1095 * kDay + 1);
  s = p.snap();
  EXPECT_EQ(s.active, (std::set<std::string>{ids[1]}));
  EXPECT_EQ(s.rows.at({"file:a.c", "file:b.c"}).shared, 1);
  EXPECT_EQ(s.rows.at({"file:a.c", "file:b.c"}).last, kT - 5 * kDay);
  EXPECT_EQ(s.ledger, 6u);

  // An orphan branch without commits: everything expires, the HEAD key goes.
  p.repo.git({"checkout", "-q", "--orphan", "empty"});
  p.sync(kT + 1100 * kDay);
  s = p.snap();
  EXPECT_TRUE(s.rows.empty());
  EXPECT_TRUE(s.active.empty());
  EXPECT_EQ(s.ledger, 0u);
  EXPECT_FALSE(s.meta.contains("last_indexed_head_oid"));
  EXPECT_TRUE(s.meta.contains("cold_build_completed_at"));
  p.sync(kT + 1200 * kDay);  // both absent: nothing to do
  // The time of the previous sync is still stored, so the second sync on the empty branch wrote
  // nothing.
  EXPECT_EQ(p.snap().meta.at("last_reference_ts"), std::to_string(kT + 1100 * kDay));
}

// A sync dated before the last one must not raise the old scores, which a negative age would do if
// it were used as it is.
TEST(CouplingSync, ClockBackAndUnchangedDelta) {
  Project p;
  p.repo.import_commits({{{"a.c", "b.c"}, kT - 10 * kDay}});
  p.sync(kT);
  const double score = p.snap().rows.at({"file:a.c", "file:b.c"}).score;
  // HEAD has to move, or the sync would return before it gets to the times.
  p.repo.import_commits({{{"c.c", "d.c"}, kT - 9 * kDay}});
  p.sync(kT - 100);  // the clock went back: no decay, the earlier time is kept
  Snapshot s = p.snap();
  EXPECT_NEAR(s.rows.at({"file:a.c", "file:b.c"}).score, score, 1e-15);
  EXPECT_EQ(s.meta.at("last_reference_ts"), std::to_string(kT - 100));
  // Calls the delta step directly, because the sync's own result doesn't show which outcome it
  // had.
  auto same = apply_coupling_delta(*p.store, p.repo.dir().string(), coupling_walk_options(kT - 100));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(std::holds_alternative<CouplingDeltaUnchanged>(*same));
  EXPECT_EQ(p.snap(), s);
}

// Makes one insert fail in the middle of a delta, then of a cold build. Both have to roll back
// completely.
TEST(CouplingSync, AFailedWriteLeavesTablesAndMeta) {
  Project p;
  p.repo.import_commits({{{"a.c", "b.c"}, kT - 10 * kDay}});
  p.sync(kT);
  // The fault comes from a trigger: connections open with triggers off, so
  // this test turns them on for its own.
  ASSERT_TRUE(p.store->with_connection([](sqlite::Connection& c) -> Result<void> {
    if (sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr) != SQLITE_OK)
      return Error("triggers stay off");
    return {};
  }).ok());
  exec(*p.store,
       "CREATE TRIGGER no_x BEFORE INSERT ON coupling_commit_edges WHEN NEW.anchor_key = 'file:x.c' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const Snapshot before = p.snap();
  p.repo.import_commits({{{"a.c", "x.c"}, kT - kDay}});
  // The sync comes 30 days later so that it has a decay to do. If that decay outlived the failure,
  // the old scores would be halved and the snapshots would differ.
  auto delta = sync_coupling_store_at(*p.store, p.repo.dir().string(), kT + 30 * kDay);
  ASSERT_FALSE(delta.ok());
  EXPECT_EQ(delta.error().message(), "committing coupling delta");
  EXPECT_EQ(p.snap(), before);

  // Without this mark the next sync takes the cold build path, and the history now contains x.c,
  // so it meets the same trigger.
  exec(*p.store, "DELETE FROM coupling_meta WHERE key = 'cold_build_completed_at'");
  const Snapshot unbuilt = p.snap();
  auto cold = sync_coupling_store_at(*p.store, p.repo.dir().string(), kT + 30 * kDay);
  ASSERT_FALSE(cold.ok());
  EXPECT_EQ(cold.error().message(), "committing cold build");
  // A cold build replaces the old rows, so finding them all again shows that their removal was
  // undone too.
  EXPECT_EQ(p.snap(), unbuilt);
  // The store is usable afterwards: no transaction was left open.
  exec(*p.store, "DROP TRIGGER no_x");
  p.sync(kT + 30 * kDay);
  EXPECT_EQ(p.snap().rows.at({"file:x.c", "file:a.c"}).shared, 1);
}

// Tells two cases apart: a directory without a repository is an error, while a repository without
// commits is a valid, empty history.
TEST(CouplingSync, NotARepositoryNeverBuilds) {
  testkit::TempDir tmp;
  auto store = open_coupling_store(tmp.path() / ".tessarin" / "coupling.db");
  ASSERT_TRUE(store.ok());
  auto r = sync_coupling_store_at(**store, tmp.path().string(), kT);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("opening repository at " + tmp.path().string() + ": "))
      << r.error().message();
  // A failed sync must not leave a build mark, or later syncs would take the store for complete.
  EXPECT_EQ(*read_cold_build_completed_at(**store), std::nullopt);

  testkit::GitRepo unborn(tmp.path() / "u");
  auto s2 = open_coupling_store(unborn.dir() / ".tessarin" / "coupling.db");
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE(sync_coupling_store_at(**s2, unborn.dir().string(), kT).ok());
  const Snapshot s = snapshot(**s2);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_FALSE(s.meta.contains("last_indexed_head_oid"));
  // An empty history still counts as built, so the next sync can go on with deltas.
  EXPECT_EQ(s.meta.at("cold_build_completed_at"), std::to_string(kT));
}

// The factor is 0.5 raised to age over half-life. Ages of zero or less give exactly 1, so a commit
// dated in the future gains no extra weight, and a half-life of 0 turns the decay off.
TEST(CouplingSync, RecencyFactor) {
  EXPECT_EQ(coupling_recency_factor(0, 30), 1.0);
  EXPECT_EQ(coupling_recency_factor(-5, 30), 1.0);
  EXPECT_EQ(coupling_recency_factor(1000, 0), 1.0);
  EXPECT_NEAR(coupling_recency_factor(30 * kDay, 30), 0.5, 1e-15);
  EXPECT_NEAR(coupling_recency_factor(60 * kDay, 30), 0.25, 1e-15);
}

}  // namespace
}  // namespace tessarin::live_index
