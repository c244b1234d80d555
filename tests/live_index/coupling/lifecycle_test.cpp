/*
 * Follows a coupling store through its states, using real git repositories in temporary folders:
 * when it is created, opened, built, refreshed or refused, and what a partner query answers each
 * time. The mode comes from an environment variable, and one shared flag per repository root shows
 * that a background preparation is running. Tests wait for that flag to clear before they check
 * the results, or set it themselves to hold a preparation off. The variable belongs to the whole
 * process, so these tests must not run in parallel threads.
 */
#include "live_index/coupling/lifecycle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "live_index/coupling/partners.h"
#include "live_index/coupling/sync.h"
#include "live_index/version/shared_index.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kDay = 86400;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets TESSARIN_COUPLING for one scope.
struct ModeEnv {
  // Null stands for an unset variable, which is a different case from an empty value.
  explicit ModeEnv(const char* value) {
    if (value != nullptr) {
      setenv("TESSARIN_COUPLING", value, 1);
    } else {
      unsetenv("TESSARIN_COUPLING");
    }
  }
  // Unsets the variable and does not bring back an earlier value. After a nested ModeEnv ends, the
  // rest of the outer scope therefore runs in the default lazy mode.
  ~ModeEnv() { unsetenv("TESSARIN_COUPLING"); }
};

// Polls up to 1000 times with 10 ms between, so about ten seconds, and returns false if the
// preparation is still running then.
bool wait_idle(const fs::path& root) {
  auto guard = coupling_guard_for_root(root);
  for (int i = 0; i < 1000 && guard->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !guard->load();
}

// Puts bare files straight into the file map. A path is all that the partner queries here need,
// since they ask whether the anchor is indexed.
LiveIndex index_of(std::initializer_list<std::string> paths) {
  LiveIndex idx = new_empty_live_index();
  for (const auto& p : paths) {
    IndexedFile f;
    f.relative_path = p;
    idx.files.set(p, std::make_shared<const IndexedFile>(std::move(f)));
  }
  return idx;
}

struct Scripted {
  testkit::TempDir tmp;
  // Declared after tmp, because it is initialised from tmp's path; on destruction the repository
  // goes first and the folder after it.
  testkit::GitRepo repo{tmp.path() / "proj"};
  Scripted() {
    // Commit times are counted back from the present, so the history stays recent on whatever day
    // the test runs. a.c and b.c share three commits, a.c and c.c just one.
    const std::int64_t t = now();
    repo.import_commits({{{"a.c", "b.c", "c.c"}, t - 3 * kDay}, {{"a.c", "b.c"}, t - 2 * kDay},
                         {{"a.c", "b.c"}, t - kDay}});
  }
  fs::path root() const { return repo.dir(); }
};

TEST(CouplingMode, FromTheEnvironment) {
  // Values are trimmed and matched without regard to case. An unknown word falls back to Lazy, but
  // a value that is not valid UTF-8 turns the feature off.
  const std::pair<const char*, CouplingMode> cases[] = {
      {nullptr, CouplingMode::Lazy},          {"", CouplingMode::Lazy},
      {"   ", CouplingMode::Lazy},            {" Warm-On-Start ", CouplingMode::WarmOnStart},
      {"ON", CouplingMode::WarmOnStart},      {"1", CouplingMode::WarmOnStart},
      {"warm_on_start", CouplingMode::WarmOnStart}, {"Off", CouplingMode::Disabled},
      {"disable", CouplingMode::Disabled},    {"0", CouplingMode::Disabled},
      {"\xFF", CouplingMode::Disabled},       {"lazy_on_request", CouplingMode::Lazy},
      {"sometimes", CouplingMode::Lazy},
  };
  for (const auto& [value, mode] : cases) {
    ModeEnv env(value);
    EXPECT_EQ(coupling_mode_from_env(), mode) << (value ? value : "(unset)");
  }
}

TEST(CouplingGuard, OneGuardPerRootSpelling) {
  // Compares the guards by identity: different spellings of one root must give the same flag, or
  // two preparations could run on one store.
  EXPECT_EQ(coupling_guard_for_root("/x/proj"), coupling_guard_for_root("/x//proj/"));
  EXPECT_EQ(coupling_guard_for_root("/x/proj"), coupling_guard_for_root("/x/./proj"));
  EXPECT_NE(coupling_guard_for_root("/x/proj"), coupling_guard_for_root("/x/proj2"));
}

TEST(CouplingLifecycle, LazyLoadCreatesNothingAndTheFirstQueryPrepares) {
  ModeEnv env(nullptr);
  Scripted s;
  EXPECT_EQ(init_coupling_store(s.root()), nullptr);
  EXPECT_FALSE(fs::exists(coupling_db_path(s.root())));
  auto shared = new_shared_index(new_empty_live_index());
  run_coupling_tick(s.root(), shared->project_generation.load(), *shared);  // lazy without a file: nothing
  EXPECT_FALSE(fs::exists(coupling_db_path(s.root())));

  const LiveIndex idx = index_of({"a.c", "b.c", "c.c"});
  // The query does not wait for the preparation it starts. It answers at once with the path
  // ranking, and a later query finds the finished store.
  auto first = query_coupling_partners(idx, s.root(), "a.c");
  EXPECT_EQ(first.reason,
            "no coupling store exists for this workspace; bounded background preparation started; path ranking "
            "returned");
  EXPECT_EQ(first.status, SignalStatus::Preparing);
  EXPECT_EQ(first.codes, (std::array<std::uint8_t, 4>{0, 1, 3, 2}));
  ASSERT_TRUE(wait_idle(s.root()));
  auto ready = query_coupling_partners(idx, s.root(), ".\\a.c");
  EXPECT_EQ(ready.reason, "ready coupling store loaded usable partner rows for anchor_path=a.c");
  EXPECT_EQ(ready.status, SignalStatus::Ready);
  ASSERT_TRUE(ready.partners.has_value());
  // The first value of a partner is the number of shared commits. A partner needs at least two, so
  // b.c is in with 3 and c.c is out with 1.
  EXPECT_EQ(ready.partners->at("b.c").first, 3u);
  EXPECT_FALSE(ready.partners->contains("c.c"));  // one shared commit

  // A new commit makes the store stale; two queries start one refresh. A
  // write lock held elsewhere keeps that refresh running meanwhile.
  s.repo.import_commits({{{"a.c", "c.c"}, now() - 10}});
  LiveIndex attached = index_of({"a.c", "b.c", "c.c"});
  auto handle = open_existing_coupling_store(s.root());
  ASSERT_TRUE(handle.ok() && *handle);
  attached.coupling_store = *handle;  // reads only: they pass the write lock
  auto blocker = sqlite::Connection::open(coupling_db_path(s.root()).string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(blocker.ok());
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write. Until the ROLLBACK below, the refresh cannot write, so the store stays stale for all
  // three queries.
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE").ok());
  std::vector<CouplingPartnerEvidence> answers(2);
  std::thread t1([&] { answers[0] = query_coupling_partners(attached, s.root(), "a.c"); });
  std::thread t2([&] { answers[1] = query_coupling_partners(attached, s.root(), "a.c"); });
  t1.join();
  t2.join();
  int started = 0;
  // Either thread may win the flag, so the test counts the answers that report a start and does
  // not expect it from a particular one.
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, SignalStatus::Stale) << a.reason;
    started += a.reason == "coupling store is stale for the current HEAD; bounded background refresh started; path "
                           "ranking returned";
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(query_coupling_partners(attached, s.root(), "a.c").reason,
            "coupling store is stale for the current HEAD; bounded background refresh already in progress; path "
            "ranking returned");
  ASSERT_TRUE(blocker->exec("ROLLBACK").ok());
  ASSERT_TRUE(wait_idle(s.root()));
  // idx has no store attached, so this query opens the file itself and sees what the refresh
  // wrote. The new commit lifts c.c from one shared commit to two, which makes it a partner.
  auto refreshed = query_coupling_partners(idx, s.root(), "a.c");
  EXPECT_EQ(refreshed.status, SignalStatus::Ready) << refreshed.reason;
  EXPECT_EQ(refreshed.partners->at("c.c").first, 2u);

  // Lazy mode opens the existing store at load.
  EXPECT_NE(init_coupling_store(s.root()), nullptr);
}

TEST(CouplingLifecycle, WarmLoadBuildsInTheBackgroundUnlessAPreparationRuns) {
  ModeEnv env("warm-on-start");
  Scripted s;
  auto guard = coupling_guard_for_root(s.root());
  // Setting the flag by hand stands in for a running preparation. The warm load still creates and
  // opens the store, but must not start a second build.
  guard->store(true);
  auto held = init_coupling_store(s.root());
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(fs::exists(coupling_db_path(s.root())));
  // Gives a wrongly started thread time to show itself; without the pause the next check could
  // pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*read_cold_build_completed_at(*held), std::nullopt);  // no init thread ran
  guard->store(false);

  auto handle = init_coupling_store(s.root());
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(wait_idle(s.root()));
  EXPECT_TRUE(read_cold_build_completed_at(*handle)->has_value());

  // The tick refreshes after HEAD moved, and skips for a stale generation.
  const auto moved = s.repo.import_commits({{{"a.c", "d.c"}, now() - 5}});
  auto shared = new_shared_index(new_empty_live_index());
  shared->project_generation.store(4);
  // Generation 3 no longer matches the index's 4, so the tick must do no work beyond counting one
  // rejection, and the store keeps its old head.
  run_coupling_tick(s.root(), 3, *shared);
  EXPECT_EQ(shared->stale_rejections.load(), 1u);
  EXPECT_NE(*read_last_indexed_head_oid(*handle), std::optional<std::string>(moved[0]));
  run_coupling_tick(s.root(), 4, *shared);
  // The tick does its refresh before it returns, so the new head can be read right away without
  // wait_idle.
  EXPECT_EQ(*read_last_indexed_head_oid(*handle), std::optional<std::string>(moved[0]));
  EXPECT_FALSE(guard->load());
}

TEST(CouplingLifecycle, NoRepositoryFolderStoreAndThreadFailures) {
  ModeEnv env("warm");
  testkit::TempDir tmp;
  // Even the warm mode creates no store outside a git repository; the load gives null, while the
  // explicit prepare call reports an error.
  EXPECT_EQ(init_coupling_store(tmp.path()), nullptr);
  auto spawn = spawn_coupling_lazy_prepare(tmp.path());
  ASSERT_FALSE(spawn.ok());
  EXPECT_EQ(spawn.error().message(), "not a git repository");

  Scripted s;
  fs::create_directories(coupling_db_path(s.root()));  // a folder in the store's place
  {
    ModeEnv lazy("lazy");
    EXPECT_EQ(init_coupling_store(s.root()), nullptr);
    // A folder in the store's place counts as no store: the call succeeds and holds a null handle,
    // so callers have to check both.
    auto none = open_existing_coupling_store(s.root());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, nullptr);
  }
  fs::remove(coupling_db_path(s.root()));

  // The failure stays in force until it is set back to 0, so each use is reset right after the one
  // call it is meant for.
  set_coupling_thread_start_failure_for_testing(EAGAIN);
  auto failed = spawn_coupling_lazy_prepare(s.root());
  set_coupling_thread_start_failure_for_testing(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            fmt::format("coupling lazy prepare spawn failed: {}", std::strerror(EAGAIN)));
  EXPECT_FALSE(coupling_guard_for_root(s.root())->load());  // a later request may try again
  const LiveIndex idx = index_of({"a.c"});
  set_coupling_thread_start_failure_for_testing(EAGAIN);
  // This also depends on the flag having been cleared after the failed start above; otherwise the
  // answer would be that a preparation is already in progress.
  auto answer = query_coupling_partners(idx, s.root(), "a.c");
  set_coupling_thread_start_failure_for_testing(0);
  EXPECT_EQ(answer.status, SignalStatus::Unavailable);
  EXPECT_EQ(answer.reason, fmt::format("no coupling store exists for this workspace; unable to start bounded "
                                       "preparation: coupling lazy prepare spawn failed: {}; path ranking returned",
                                       std::strerror(EAGAIN)));
}

TEST(CouplingPartners, OutcomesWithoutAReadyStore) {
  Scripted s;
  const LiveIndex idx = index_of({"src/main.rs", "a.c"});
  {
    ModeEnv off("off");
    // The mode is off, yet the answer names the missing file: the anchor is checked before the
    // policy.
    auto a = query_coupling_partners(idx, s.root(), "missing.rs");
    EXPECT_EQ(a.reason, "anchor_path=missing.rs is not indexed; path ranking returned");
    EXPECT_EQ(a.status, SignalStatus::FallbackUsed);
    EXPECT_EQ(a.codes, (std::array<std::uint8_t, 4>{0, 1, 3, 0}));
    // The leading ./ and the trailing slash are removed before the lookup, so this finds
    // src/main.rs and gets as far as the policy check.
    auto b = query_coupling_partners(idx, s.root(), "./src/main.rs/");
    EXPECT_EQ(b.reason, "operator policy disabled co-change preparation and ranking; path ranking returned");
    EXPECT_EQ(b.status, SignalStatus::DisabledByPolicy);
    EXPECT_FALSE(fs::exists(coupling_db_path(s.root())));
  }
  ModeEnv lazy(nullptr);
  auto c = query_coupling_partners(idx, std::nullopt, ".\\src\\main.rs");
  EXPECT_EQ(c.reason, "no repository root is bound; path ranking returned");
  EXPECT_EQ(c.status, SignalStatus::Unavailable);

  fs::create_directories(coupling_db_path(s.root()).parent_path());
  // SQLite does not read the file when it opens it, so the bad content is noticed at the first
  // statement, which is why the reason speaks of applying the schema.
  std::ofstream(coupling_db_path(s.root())) << std::string(4096, 'x');
  auto d = query_coupling_partners(idx, s.root(), "a.c");
  EXPECT_EQ(d.reason, "unable to open coupling store: applying coupling schema v1; path ranking returned");
  EXPECT_EQ(d.codes, (std::array<std::uint8_t, 4>{0, 1, 3, 1}));
  fs::remove(coupling_db_path(s.root()));

  // An unbuilt store: preparation, reported with its own situation.
  auto store = open_coupling_store(coupling_db_path(s.root()));
  ASSERT_TRUE(store.ok());
  auto coupling_guard = coupling_guard_for_root(s.root());
  // With the flag set, the query starts no thread, so the store stays unbuilt for the checks that
  // follow.
  coupling_guard->store(true);
  auto unbuilt = query_coupling_partners(idx, s.root(), "a.c");
  EXPECT_EQ(unbuilt.reason,
            "coupling store exists but has not completed a cold build; bounded background preparation already in "
            "progress; path ranking returned");
  coupling_guard->store(false);

  // An attached store without a root: no state checks, the query runs (I on an unbuilt store).
  LiveIndex attached = index_of({"a.c"});
  attached.coupling_store = *store;
  auto i = query_coupling_partners(attached, std::nullopt, "a.c");
  EXPECT_EQ(i.reason, "ready coupling store has no usable partner rows for anchor_path=a.c; path ranking returned");
  EXPECT_EQ(i.codes, (std::array<std::uint8_t, 4>{0, 1, 1, 1}));

  // Rows: shared 1 never, score 0 skipped, symbol keys skipped, 20 read at most.
  auto r = (*store)->with_connection([](sqlite::Connection& conn) {
    std::string sql =
        "INSERT INTO coupling VALUES ('file:a.c', 'file:one.c', 1, 9.0, 1);"
        "INSERT INTO coupling VALUES ('file:a.c', 'file:zero.c', 2, 0.0, 1);"
        "INSERT INTO coupling VALUES ('file:a.c', 'symbol:a.c#f#fn', 5, 25.5, 1);";
    // p0.c to p29.c score 1 to 30, and the symbol row with 25.5 falls between p24.c and p25.c. The
    // best 20 rows are thus p29.c down to p11.c plus the symbol row, which uses up a place and is
    // then skipped, leaving 19.
    for (int k = 0; k < 30; ++k)
      sql += fmt::format("INSERT INTO coupling VALUES ('file:a.c', 'file:p{}.c', 2, {}, 1);", k, 1.0 + k);
    return conn.exec(sql);
  });
  ASSERT_TRUE(r.ok());
  auto h = query_coupling_partners(attached, std::nullopt, "a.c");
  ASSERT_EQ(h.status, SignalStatus::Ready);
  EXPECT_EQ(h.partners->size(), 19u);  // the 20 best rows, less the symbol key
  EXPECT_TRUE(h.partners->contains("p29.c"));
  EXPECT_FALSE(h.partners->contains("p10.c"));
  EXPECT_FLOAT_EQ(h.partners->at("p29.c").second, 30.0f);

  // SQLite keeps text that it cannot turn into a number, so the column now holds a string. p29.c
  // is the best row and sure to be read, and one unreadable row makes the whole query fail instead
  // of being passed over.
  ASSERT_TRUE((*store)->with_connection([](sqlite::Connection& conn) {
    return conn.exec("UPDATE coupling SET weighted_score = 'text' WHERE partner_key = 'file:p29.c'");
  }).ok());
  auto g = query_coupling_partners(attached, std::nullopt, "a.c");
  EXPECT_EQ(g.status, SignalStatus::Unavailable);
  EXPECT_TRUE(g.reason.starts_with("unable to query coupling store: Invalid column type Text at index: 3"))
      << g.reason;
}

}  // namespace
}  // namespace tessarin::live_index
