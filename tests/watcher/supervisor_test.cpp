/*
 * Drives the supervisor through its life: starting, failing, restarting, degrading, sweeping and
 * stopping. In most tests a scripted source stands in for the real watcher: it hands out start
 * results in order, and the test feeds batches into the channel of a started session and watches
 * the counters, the mode and the log. The supervisor runs on the runtime's threads, so tests poll
 * for an effect before they check it, and end the task before the objects its hooks refer to go
 * away. A few tests use the real watcher on a temporary folder.
 */
#include <cstdlib>
#include <deque>
#include <fstream>

#include <gtest/gtest.h>

#include <future>

#include "live_index/coupling/lifecycle.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "watcher/supervisor.h"
#include "watcher/watcher_testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessarin::watcher {
namespace {

using testkit::eventually;
using testkit::LogCapture;

// A watcher source that plays a script: each start takes the next outcome
// (an error, or success with a channel the test feeds).
struct Script {
  // Guards the fields below: the source runs on the supervisor's side while the test reads them
  // from its own thread.
  std::mutex mu;
  std::deque<std::optional<WatchError>> outcomes;  // nullopt: succeed; an empty script succeeds
  // Failed starts are recorded as well, so the size is the number of starts tried.
  std::vector<std::uint64_t> debounces;
  std::vector<std::shared_ptr<EventChannel>> channels;

  // The returned function keeps a pointer to this script, which must outlive the supervisor that
  // calls it.
  WatcherSource source() {
    return [this](const fs::path&, std::uint64_t debounce_ms) -> StartResult {
      std::lock_guard lock(mu);
      debounces.push_back(debounce_ms);
      std::optional<WatchError> next;
      if (!outcomes.empty()) {
        next = outcomes.front();
        outcomes.pop_front();
      }
      if (next) return *next;
      // A channel is added for a successful start alone, so channel(1) is the second session and
      // not the second attempt: after two failures and a success, starts() is 3 and the session is
      // channel(0).
      auto ch = std::make_shared<EventChannel>();
      channels.push_back(ch);
      return WatcherSession(nullptr, ch);
    };
  }
  std::size_t starts() {
    std::lock_guard lock(mu);
    return debounces.size();
  }
  // Null until that session has started, which lets tests poll it as the sign of a start. The
  // pointer is copied under the lock, so it stays good when the vector grows.
  std::shared_ptr<EventChannel> channel(std::size_t i) {
    std::lock_guard lock(mu);
    return i < channels.size() ? channels[i] : nullptr;
  }
};

WatchError error_of(WatchErrorKind kind) {
  WatchError e;
  e.kind = kind;
  e.message = "scripted";
  return e;
}

WatcherEventBatch errors_batch(std::size_t n, WatchErrorKind kind) {
  std::vector<WatchError> errors(n, error_of(kind));
  return WatcherEventBatch{std::move(errors)};
}

WatcherEventBatch one_event(const fs::path& p) {
  WatchEvent e;
  e.kind = WatchEventKind::Modify;
  e.paths = {p};
  return WatcherEventBatch{std::vector<WatchEvent>{e}};
}

// The hooks made by options() capture this object, so a test has to see its task finished before
// the rig goes out of scope.
struct Rig {
  runtime::Runtime rt{2};
  std::shared_ptr<live_index::SharedIndex> index =
      live_index::new_shared_index(live_index::new_empty_live_index());
  std::shared_ptr<WatcherStatus> status = new_watcher_status();
  Script script;
  std::atomic<int> overflow_sweeps{0}, periodic_sweeps{0}, ticks{0}, applied{0};
  std::function<void()> on_apply;

  // Sweeps, ticks and event application are replaced by counters, so nothing here reads the disk
  // or changes the index, and /project need not exist.
  SupervisorOptions options() {
    SupervisorOptions o;
    o.pool = &rt.blocking();
    o.source = script.source();
    o.overflow_sweep = [this](auto&&...) { ++overflow_sweeps; };
    o.periodic_sweep = [this](auto&&...) { ++periodic_sweeps; };
    o.coupling_tick = [this](auto&&...) { ++ticks; };
    o.apply_events = [this](std::vector<WatchEvent>, const fs::path&, const auto&, const auto&,
                            const std::atomic<bool>&, std::uint64_t, PathBurstMap m) {
      // Counted before the hook runs, so on_apply sees 1 during the first batch, and a batch whose
      // hook throws is counted too. The burst map is handed back unchanged.
      ++applied;
      if (on_apply) on_apply();
      return m;
    };
    return o;
  }
  WatcherTaskHandle spawn(SupervisorOptions o) { return spawn_watcher_task(rt.executor(), "/project", index, status, o); }
  WatcherMode mode() const { return status->snapshot().mode; }
};

// A leading plus is accepted; a minus, a space, trailing text or an empty value gives the default
// of 30. The largest 64-bit number is taken as it is, and one more gives 30 rather than wrapping
// to 0, which would turn the sweeps off.
TEST(ReconcileInterval, ValuesOfTheVariable) {
  struct Row {
    std::optional<std::string> value;
    std::uint64_t secs;
  } rows[] = {
      {std::nullopt, 30}, {"0", 0},   {"+15", 15},  {"15", 15},  {"-5", 30},
      {" 15", 30},        {"15a", 30}, {"", 30},    {"+", 30},   {"-", 30},
      {"1234567890123456789012345", 30}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 30}, {std::string("1\xff"), 30},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_reconcile_interval(r.value), r.secs) << r.value.value_or("(unset)");
}

TEST(Supervisor, CancelBeforeBeginStartsNothing) {
  Rig rig;
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // A new status is already in local fallback, so the mode is moved away first; otherwise the last
  // check would pass without the supervisor having set it.
  rig.status->set_mode(WatcherMode::Active);
  rig.rt.block_on(supervise_watcher("/project", rig.index, rig.status, cancel, rig.options()));
  EXPECT_EQ(rig.script.starts(), 0u);
  EXPECT_EQ(rig.mode(), WatcherMode::LocalFallback);
}

// A watcher told to start after a restored index's check starts nothing
// until the check is through, and then follows the generation the check
// left (a rebuild by it moved it), not the one it was spawned at.
TEST(Supervisor, AStartAfterTheCheckWaitsForItAndFollowsItsGeneration) {
  Rig rig;
  std::promise<void> checked;
  std::atomic<std::uint64_t> applied_at{0};
  SupervisorOptions o = rig.options();
  o.start_after = checked.get_future().share();
  // Replaces the rig's counter to record the generation a batch is applied with. The initial 0
  // means that nothing has been applied yet, which is why the test uses a generation other than 0.
  o.apply_events = [&](std::vector<WatchEvent>, const fs::path&, const auto&, const auto&, const std::atomic<bool>&,
                       std::uint64_t generation, PathBurstMap m) {
    applied_at = generation;
    return m;
  };
  auto handle = rig.spawn(o);
  // There is no event to wait for when nothing should happen, so the test gives a wrong start 200
  // ms to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.script.starts(), 0u);
  // The generation has to be stored before the promise is set, or the supervisor could wake and
  // read the old one.
  rig.index->project_generation.store(7);
  checked.set_value();
  ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
  rig.script.channel(0)->send(one_event("/project/a.rs"));
  ASSERT_TRUE(eventually([&] { return applied_at.load() != 0; }));
  EXPECT_EQ(applied_at.load(), 7u);
  handle.cancel_flag()->store(true);
  handle.abort();
  // The hook refers to locals of this test, so the task must be over before they go out of scope.
  ASSERT_TRUE(handle.wait_finished(20s));
}

TEST(Supervisor, MissingRootDegradesAfterThreeAttempts) {
  LogCapture logs;
  Rig rig;
  tessarin::testkit::TempDir tmp;
  SupervisorOptions o = rig.options();
  o.source = nullptr;  // the real watcher
  auto handle = spawn_watcher_task(rig.rt.executor(), tmp.path() / "missing", rig.index, rig.status, o);
  ASSERT_TRUE(handle.wait_finished(20s));
  EXPECT_EQ(rig.mode(), WatcherMode::Degraded);
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(logs.count(fmt::format("watcher: start_watcher failed (attempt {}): watch root does not exist", attempt)),
              1u)
        << logs.text();
  EXPECT_EQ(logs.count("watcher: start_watcher failed (attempt 4)"), 0u);
  EXPECT_EQ(logs.count("watcher: entering degraded mode after 3 consecutive failures"), 1u);
}

TEST(Supervisor, TwoFailedStartsThenSuccessThenRestartThatFails) {
  LogCapture logs;
  Rig rig;
  // The first two failures count 1 and 2, and the success clears the count. Closing the channel
  // then counts as failure 1 without an attempt line, so the next two failed starts log attempts 2
  // and 3, and the third failure degrades. That makes five starts in all.
  rig.script.outcomes = {error_of(WatchErrorKind::Io), error_of(WatchErrorKind::Io), std::nullopt,
                         error_of(WatchErrorKind::PathNotFound), error_of(WatchErrorKind::PathNotFound)};
  auto handle = rig.spawn(rig.options());
  ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
  EXPECT_EQ(rig.mode(), WatcherMode::Active);
  rig.script.channel(0)->close_sender();
  ASSERT_TRUE(handle.wait_finished(20s));
  EXPECT_EQ(logs.count("watcher: event channel closed, restarting"), 1u);
  EXPECT_EQ(logs.count("(attempt 1)"), 1u);
  EXPECT_EQ(logs.count("(attempt 2)"), 2u);  // before the success, and the first start after the restart
  EXPECT_EQ(logs.count("(attempt 3)"), 1u);
  EXPECT_EQ(rig.mode(), WatcherMode::Degraded);
  EXPECT_EQ(rig.script.starts(), 5u);
}

TEST(Supervisor, ErrorBatchesCountReconcileAndRestart) {
  LogCapture logs;
  Rig rig;
  auto handle = rig.spawn(rig.options());
  ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
  // Nine errors stay one below the limit of ten, and this kind does not mean lost events, so
  // neither a restart nor a sweep may follow.
  rig.script.channel(0)->send(errors_batch(9, WatchErrorKind::PathNotFound));
  ASSERT_TRUE(eventually([&] { return logs.count("watcher: notify error: No path was found.") == 9; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.overflow_sweeps.load(), 0);
  EXPECT_EQ(rig.script.starts(), 1u);
  // The tenth error of the session forces a restart; a lost-events kind
  // also starts one overflow reconciliation for its batch.
  std::vector<WatchError> two_io(2, error_of(WatchErrorKind::Io));
  // The session total goes from 9 to 11, past the limit within one batch, and the two lost-event
  // errors share a single sweep.
  rig.script.channel(0)->send(WatcherEventBatch{two_io});
  ASSERT_TRUE(eventually([&] { return rig.script.channel(1) != nullptr; }));
  EXPECT_EQ(logs.count("watcher: buffer overflow detected \xE2\x80\x94 running full reconciliation"), 1u);
  EXPECT_EQ(logs.count("watcher: too many session errors, restarting watcher"), 1u);
  EXPECT_TRUE(eventually([&] { return rig.overflow_sweeps.load() == 1; }));
  // A new session counts from 0 again.
  rig.script.channel(1)->send(errors_batch(9, WatchErrorKind::WatchNotFound));
  // Sent behind the nine errors, so once it is applied they have been taken in as well and the
  // start count can be checked without a sleep.
  rig.script.channel(1)->send(one_event("/project/a.c"));
  ASSERT_TRUE(eventually([&] { return rig.applied.load() == 1; }));
  EXPECT_EQ(rig.script.starts(), 2u);
  EXPECT_EQ(rig.mode(), WatcherMode::Active);
  handle.cancel_flag()->store(true);
  ASSERT_TRUE(handle.wait_finished(5s));
  EXPECT_EQ(rig.mode(), WatcherMode::LocalFallback);
}

TEST(Supervisor, PanicInEventApplicationIsLoggedAndTheNextBatchApplied) {
  LogCapture logs;
  Rig rig;
  // Throws for the first batch alone, since the counter is already 1 when the hook runs.
  rig.on_apply = [&] {
    if (rig.applied.load() == 1) throw std::runtime_error("parser blew up");
  };
  auto handle = rig.spawn(rig.options());
  ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
  rig.script.channel(0)->send(one_event("/project/a.c"));
  // Batches queued together are applied as one; this one comes after.
  ASSERT_TRUE(eventually([&] { return rig.applied.load() == 1; }));
  rig.script.channel(0)->send(one_event("/project/b.c"));
  ASSERT_TRUE(eventually([&] { return rig.applied.load() == 2; }));
  // The counter moves before the throw and the log line comes after it, so the line has to be
  // waited for separately.
  EXPECT_TRUE(eventually([&] { return logs.count("watcher: process_events panicked: parser blew up") == 1; }));
  // The exception costs one batch and not the session: there was no second start.
  EXPECT_EQ(rig.script.starts(), 1u);
  handle.cancel_flag()->store(true);
  ASSERT_TRUE(handle.wait_finished(5s));
}

TEST(Supervisor, RestartReadsTheDebounceAnewAndSpawnShowsLocalFallbackFirst) {
  Rig rig;
  rig.status->set_mode(WatcherMode::Active);
  // Changes the debounce while the first session is running. That session keeps its 200; the new
  // value counts from the next start.
  rig.on_apply = [&] {
    std::lock_guard lock(rig.status->mu);
    rig.status->fields.debounce_ms = 500;
  };
  // Held on a strand that is busy: the new task has not begun yet.
  std::promise<void> release;
  auto busy = release.get_future().share();
  // Two blocking jobs match the 2 given to the rig's runtime, so no thread is free to begin the
  // task until the release.
  for (std::size_t i = 0; i < 2; ++i) boost::asio::post(rig.rt.io(), [busy] { busy.wait(); });
  auto handle = rig.spawn(rig.options());
  // The task cannot have run yet, so the mode was set by the spawn call itself.
  EXPECT_EQ(rig.mode(), WatcherMode::LocalFallback);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
  EXPECT_EQ(rig.mode(), WatcherMode::Active);
  rig.script.channel(0)->send(one_event("/project/a.c"));
  ASSERT_TRUE(eventually([&] { return rig.applied.load() == 1; }));
  rig.script.channel(0)->close_sender();
  ASSERT_TRUE(eventually([&] { return rig.script.channel(1) != nullptr; }));
  EXPECT_EQ(rig.script.debounces, (std::vector<std::uint64_t>{200, 500}));
  handle.cancel_flag()->store(true);
  ASSERT_TRUE(handle.wait_finished(5s));
}

TEST(Supervisor, AbortEndsTheTaskWhereItWaits) {
  Rig rig;
  auto handle = rig.spawn(rig.options());
  ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
  handle.abort();
  ASSERT_TRUE(handle.wait_finished(5s));
  // An abort drops the task without its closing steps, so the mode stays as it was, while a
  // cancelled task sets local fallback.
  EXPECT_EQ(rig.mode(), WatcherMode::Active);
}

TEST(Supervisor, ReconcileIntervalTable) {
  struct Row {
    const char* value;
    bool expect_sweeps;
  } rows[] = {{"1", true}, {"+1", true}, {"0", false}};
  for (const Row& r : rows) {
    ::setenv("TESSARIN_RECONCILE_INTERVAL", r.value, 1);
    // A new rig for each row, made after the variable is set, so counts and interval do not carry
    // over from the row before.
    Rig rig;
    const auto spawned = std::chrono::steady_clock::now();
    auto handle = rig.spawn(rig.options());
    ASSERT_TRUE(eventually([&] { return rig.script.channel(0) != nullptr; }));
    // Keep events coming: a busy supervisor still reconciles on time.
    for (int i = 0; i < 25; ++i) {
      // 25 rounds of 100 ms last at least 2.5 seconds, time for two intervals of one second.
      rig.script.channel(0)->send(one_event("/project/a.c"));
      std::this_thread::sleep_for(100ms);
    }
    if (r.expect_sweeps) {
      EXPECT_TRUE(eventually([&] { return rig.periodic_sweeps.load() >= 1 && rig.ticks.load() >= 1; })) << r.value;
      // One sweep per interval, not one per event, however long the loop took.
      const auto sweeps = rig.periodic_sweeps.load();
      // The division gives whole seconds: after 2.6 seconds at most 2 + 1 = 3 sweeps are allowed,
      // far fewer than the 25 events. The count is read before the clock, so a sweep in between
      // cannot break the bound.
      EXPECT_LE(sweeps, (std::chrono::steady_clock::now() - spawned) / 1s + 1) << r.value;
    } else {
      // An interval of 0 turns off the coupling tick along with the sweep.
      EXPECT_EQ(rig.periodic_sweeps.load(), 0) << r.value;
      EXPECT_EQ(rig.ticks.load(), 0) << r.value;
    }
    handle.cancel_flag()->store(true);
    ASSERT_TRUE(handle.wait_finished(5s));
  }
  ::unsetenv("TESSARIN_RECONCILE_INTERVAL");
}

TEST(Supervisor, DeletedRootRestartsThenDegrades) {
  LogCapture logs;
  Rig rig;
  tessarin::testkit::TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  fs::create_directories(root);
  SupervisorOptions o = rig.options();
  o.source = nullptr;
  auto handle = spawn_watcher_task(rig.rt.executor(), root, rig.index, rig.status, o);
  // Started once the root's watch is in place: a write shows up.
  ASSERT_TRUE(eventually([&] {
    // Written again on each poll, because a write made before the watch exists goes unnoticed.
    std::ofstream(root / "a.c") << "int a;\n";
    return rig.applied.load() > 0;
  }));
  fs::remove_all(root);
  ASSERT_TRUE(handle.wait_finished(20s));
  // The closed channel is the first failure, with no attempt line of its own. The two starts on
  // the missing root are the second and third, and the third degrades.
  EXPECT_EQ(logs.count("watcher: event channel closed, restarting"), 1u);
  EXPECT_EQ(logs.count("(attempt 2)"), 1u);
  EXPECT_EQ(logs.count("(attempt 3)"), 1u);
  EXPECT_EQ(rig.mode(), WatcherMode::Degraded);
}

TEST(Supervisor, ItsOwnCouplingTickRefreshesTheStoreWhenHeadMoves) {
  tessarin::testkit::TempDir tmp;
  tessarin::testkit::GitRepo repo(tmp.path() / "proj");
  const fs::path root = repo.dir();
  repo.import_commits({{{"a.c", "b.c"}, 1700000000}, {{"a.c", "b.c"}, 1700086400}});
  ASSERT_TRUE(live_index::prepare_coupling_store(live_index::coupling_db_path(root), root).ok());
  // This commit comes after the store was prepared, so HEAD is now one commit ahead of what the
  // store has recorded.
  const std::string moved = repo.import_commits({{{"a.c", "c.c"}, 1700172800}})[0];
  auto store = live_index::open_existing_coupling_store(root);
  ASSERT_TRUE(store.ok() && *store);
  // Makes sure the store really is behind; otherwise the wait below would pass at once and prove
  // nothing.
  ASSERT_NE(*live_index::read_last_indexed_head_oid(**store), std::optional<std::string>(moved));

  ::setenv("TESSARIN_RECONCILE_INTERVAL", "1", 1);
  Rig rig;
  SupervisorOptions o = rig.options();
  o.source = nullptr;
  o.coupling_tick = nullptr;  // the supervisor's own
  auto handle = spawn_watcher_task(rig.rt.executor(), root, rig.index, rig.status, o);
  EXPECT_TRUE(eventually([&] {
    // The store opened before the spawn is read again on each poll, so the test sees what the
    // supervisor's tick has written to it.
    return *live_index::read_last_indexed_head_oid(**store) == std::optional<std::string>(moved);
  }));
  handle.cancel_flag()->store(true);
  ASSERT_TRUE(handle.wait_finished(5s));
  ::unsetenv("TESSARIN_RECONCILE_INTERVAL");
}

}  // namespace
}  // namespace tessarin::watcher
