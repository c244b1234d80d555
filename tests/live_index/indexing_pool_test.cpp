#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "live_index/build/indexing_pool.h"
#include "platform/threads.h"
#include "support/support.h"
#include "support/writable_heap.h"

using namespace tessarin;
using namespace tessarin::live_index;
using namespace std::chrono_literals;

TEST(IndexingPoolConfig, StackSize) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t bytes;
    StackSizeChoice::Warning warning;
  };
  using W = StackSizeChoice::Warning;
  const Case cases[] = {
      {std::nullopt, 4194304, W::none},  {std::string("1048576"), 3145728, W::too_small},
      {std::string("0"), 3145728, W::too_small}, {std::string(" 4194304"), 4194304, W::invalid},
      {std::string("+5000000"), 5000000, W::none}, {std::string("-5000000"), 4194304, W::invalid},
      {std::string(""), 4194304, W::invalid},    {std::string("+"), 4194304, W::invalid},
      {std::string("99999999999999999999"), 4194304, W::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto got = choose_stack_size(c.value);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.warning, c.warning);
  }
}

TEST(IndexingPoolConfig, ThreadCountAndInflightCapacity) {
  using S = std::optional<std::string>;
  EXPECT_EQ(choose_thread_count(S("0"), S(), 8), 8u);
  EXPECT_EQ(choose_thread_count(S("abc"), S("3"), 8), 3u);
  EXPECT_EQ(choose_thread_count(S("+2"), S("3"), 8), 2u);
  EXPECT_EQ(choose_thread_count(S(), S("0"), 8), 8u);
  EXPECT_EQ(choose_thread_count(S(), S(), 0), 1u);
  EXPECT_EQ(choose_thread_count(S("100000"), S(), 8), 65535u);
  EXPECT_EQ(choose_inflight_capacity(S(" 1024 ")), 1024u);
  EXPECT_EQ(choose_inflight_capacity(S("0")), kDefaultInflightBytes);
  EXPECT_EQ(choose_inflight_capacity(S("x")), kDefaultInflightBytes);
  EXPECT_EQ(choose_inflight_capacity(S()), kDefaultInflightBytes);
}

TEST(IndexingPool, MapKeepsInputOrderRunsInlineOnPoolThreadsAndRethrows) {
  IndexingPool pool(4, kDefaultStackBytes);
  std::vector<int> in(1000);
  for (int i = 0; i < 1000; ++i) in[i] = i;
  auto out = pool.map(in, [&](int v) {
    EXPECT_TRUE(IndexingPool::on_pool_thread());
    // A nested step from a pool thread runs inline instead of deadlocking.
    int inner = 0;
    pool.parallel_for(3, [&](std::size_t) { ++inner; });
    return v * 2 + inner - 3;
  });
  ASSERT_EQ(out.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(out[i], i * 2);
  EXPECT_FALSE(IndexingPool::on_pool_thread());
  EXPECT_THROW(pool.parallel_for(10, [](std::size_t i) { if (i == 7) throw std::runtime_error("bad file"); }),
               std::runtime_error);
  // The pool stays usable after a failed step.
  std::atomic<int> count{0};
  pool.parallel_for(50, [&](std::size_t) { ++count; });
  EXPECT_EQ(count.load(), 50);
}

// Pieces of unequal size (a map's shards, the trigram ranges) are handed
// out largest first, ties in index order; on one thread that is the order
// they run in, and on several every piece still runs once.
TEST(IndexingPool, LargestFirstHandsOutTheLargestPiecesFirstAndEachOnce) {
  const std::vector<std::uint64_t> sizes{3, 9, 0, 9, 5, 1, 9};
  IndexingPool one(1, kDefaultStackBytes);
  std::vector<std::size_t> order;
  one.parallel_for_largest_first(sizes, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 6, 4, 0, 5, 2}));

  IndexingPool four(4, kDefaultStackBytes);
  std::vector<std::uint64_t> many(500);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i * 7919) % 61;
  std::vector<std::atomic<int>> runs(many.size());
  four.parallel_for_largest_first(many, [&](std::size_t i) { runs[i].fetch_add(1); });
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "piece " << i;
  std::size_t none = 0;
  four.parallel_for_largest_first({}, [&](std::size_t) { ++none; });
  EXPECT_EQ(none, 0u);
}

// A child forked from a process whose pool runs (a death test, a spawn)
// has none of its threads: its steps run in the child instead of waiting
// for them forever.
TEST(IndexingPool, AForkedChildRunsItsStepsItself) {
  IndexingPool pool(4, kDefaultStackBytes);
  pool.parallel_for(8, [](std::size_t) {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a hang ends the child instead of the suite
    int sum = 0;
    pool.parallel_for(10, [&](std::size_t i) { sum += static_cast<int>(i); });
    std::_Exit(sum == 45 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Run on a pool thread.
void expect_pool_thread_name_and_stack(std::size_t at_least) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  EXPECT_EQ(std::string(name).rfind("tessarin-index-", 0), 0u);
  pthread_attr_t attr;
  std::size_t stack = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  EXPECT_GE(stack, at_least);
}

TEST(IndexingPool, ThreadsHaveTheirNamesAndStack) {
  IndexingPool pool(2, 3145728);
  std::vector<std::string> names(2);
  std::atomic<int> seen{0};
  pool.parallel_for(64, [&](std::size_t) {
    expect_pool_thread_name_and_stack(3145728);
    ++seen;
  });
  EXPECT_EQ(seen.load(), 64);
}

// A rebuild's threads give way to the answering ones; the caller and the
// ordinary pool keep their priority, and the scoped pool is undone.
TEST(IndexingPool, RebuildPoolRunsInTheBackgroundOnlyInItsScope) {
  auto niceness = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); };
  const int caller = niceness();
  IndexingPool& rebuild = rebuild_pool();
  EXPECT_GE(rebuild.thread_count(), 1u);
  EXPECT_LT(rebuild.thread_count(), std::max<std::size_t>(2, platform::usable_cpus()));
  {
    ScopedIndexingPool scope(rebuild);
    EXPECT_EQ(&indexing_pool(), &rebuild);
    indexing_pool().parallel_for(rebuild.thread_count() * 8, [&](std::size_t) {
      EXPECT_EQ(niceness(), std::min(19, caller + 10));
      EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
    });
  }
  EXPECT_NE(&indexing_pool(), &rebuild);
  indexing_pool().parallel_for(16, [&](std::size_t) { EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER); });
  EXPECT_EQ(niceness(), caller);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// A rebuild's threads start with their heaps writable ahead: what they
// then allocate beside the answering threads, at their low priority, takes
// no memory-map lock until it outgrows that.
TEST(IndexingPool, RebuildPoolThreadsStartWithTheirHeapsWritableAhead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator has no thread heaps";
#endif
  auto writable_here = [] {
    void* p = std::malloc(64);
    const std::size_t writable = test::writable_bytes_from(p);
    std::free(p);
    return writable;
  };
  constexpr std::size_t kAtLeast = kLoadHeapAheadBytes - (std::size_t{1} << 20);
  IndexingPool& rebuild = rebuild_pool();
  std::mutex mu;
  std::vector<std::size_t> ahead;
  rebuild.parallel_for(rebuild.thread_count() * 4, [&](std::size_t) {
    const std::size_t writable = writable_here();
    std::lock_guard lock(mu);
    ahead.push_back(writable);
  });
  for (std::size_t writable : ahead) EXPECT_GE(writable, kAtLeast);
}

TEST(InflightBudget, LargeFilesWaitForRoomAndErrorsGiveItBack) {
  auto budget = new_inflight_budget(1000);
  {
    auto g = acquire_inflight_budget(budget, 5000);  // capped at the capacity
    EXPECT_EQ(g.amount(), 1000u);
    EXPECT_EQ(budget->available(), 0u);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      auto g2 = acquire_inflight_budget(budget, 600);
      got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    { auto moved = std::move(g); }  // released here
    waiter.join();
    EXPECT_TRUE(got.load());
  }
  EXPECT_EQ(budget->available(), 1000u);
  EXPECT_EQ(acquire_inflight_budget(budget, 0).amount(), 1u);

  testkit::TempDir dir;
  auto small = dir.write("small.rs", std::string(262144, 'a'));
  auto big = dir.write("big.rs", std::string(262145, 'b'));
  auto r1 = read_file_with_budget(budget, small, 262144);
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(r1->guard.has_value());
  {
    auto r2 = read_file_with_budget(budget, big, 262145);
    ASSERT_TRUE(r2.ok());
    ASSERT_TRUE(r2->guard.has_value());
    EXPECT_EQ(budget->available(), 0u);
  }  // dropping the read gives the amount back
  EXPECT_EQ(budget->available(), 1000u);
  auto missing = read_file_with_budget(budget, dir.path() / "gone.rs", 500000);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(budget->available(), 1000u);
}

// A read carries the time its file had, below and above the budget's size
// alike: the load stamps each file with it instead of asking the disk
// again by name.
TEST(InflightBudget, AReadCarriesItsFilesModificationTime) {
  auto budget = new_inflight_budget(1u << 20);
  testkit::TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    struct timespec when;
  };
  const Case cases[] = {
      {"small.rs", 1000, {1'600'000'123, 456'789'000}},
      {"big.rs", 300000, {1'700'000'000, 0}},
      {"empty.rs", 0, {1'500'000'001, 1}},
  };
  for (const Case& c : cases) {
    const auto path = dir.write(c.name, std::string(c.size, 'x'));
    const struct timespec times[2] = {c.when, c.when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name;
    auto read = read_file_with_budget(budget, path, c.size);
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read->content.size(), c.size) << c.name;
    EXPECT_EQ(read->modified.tv_sec, c.when.tv_sec) << c.name;
    EXPECT_EQ(read->modified.tv_nsec, c.when.tv_nsec) << c.name;
  }
}

// What a pool thread keeps for itself (parsers, cursors, walk stacks) sits
// among the pages a closed project's records held: a trim request ends
// each thread, freeing it, and a fresh one takes the place with the same
// name and stack; the pool works on as before.
std::atomic<int> g_local_states_made{0};
std::atomic<int> g_local_states_ended{0};
struct CountedLocalState {
  CountedLocalState() { ++g_local_states_made; }
  ~CountedLocalState() { ++g_local_states_ended; }
  int uses = 0;
};

TEST(IndexingPool, ATrimRequestFreesEveryThreadsLocalStateAndThePoolWorksOn) {
  IndexingPool pool(3, 3145728);
  const auto touch_locals = [&](std::size_t items) {
    std::atomic<int> sum{0};
    pool.parallel_for(items, [&](std::size_t i) {
      thread_local CountedLocalState state;
      ++state.uses;
      expect_pool_thread_name_and_stack(3145728);
      sum += static_cast<int>(i);
    });
    EXPECT_EQ(sum.load(), static_cast<int>(items * (items - 1) / 2));
  };
  touch_locals(300);
  const int made = g_local_states_made.load();
  ASSERT_GT(made, 0);
  // Returns once every thread has ended and its successor trimmed.
  IndexingPool::release_every_thread_memory();
  EXPECT_EQ(g_local_states_ended.load(), made) << "a pool thread kept its local state past the trim";
  // Two requests in a row, then work again on the fresh threads.
  IndexingPool::release_every_thread_memory();
  IndexingPool::release_every_thread_memory();
  EXPECT_EQ(g_local_states_ended.load(), g_local_states_made.load());
  touch_locals(300);
  EXPECT_EQ(pool.thread_count(), 3u);
}

// Items are claimed without the pool's lock: callers on several threads at
// once each get every item of theirs run exactly once, and a trim asked for
// while a long job runs is answered between two of its items, not once the
// job has run out.
TEST(IndexingPool, ConcurrentCallersGetEveryItemOnceAndATrimLandsBetweenItems) {
  IndexingPool pool(4, kDefaultStackBytes);
  constexpr std::size_t kCallers = 4, kItems = 5000;
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kItems);
  {
    std::vector<std::jthread> callers;
    for (std::size_t c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (int round = 0; round < 3; ++round) pool.parallel_for(kItems, [&](std::size_t i) { ++runs[c][i]; });
      });
  }
  for (std::size_t c = 0; c < kCallers; ++c)
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(runs[c][i].load(), 3) << "caller " << c << ", item " << i;

  constexpr std::size_t kSlow = 600;
  std::atomic<std::size_t> done{0};
  std::vector<std::atomic<int>> slow(kSlow);
  std::jthread job([&] {
    pool.parallel_for(kSlow, [&](std::size_t i) {
      std::this_thread::sleep_for(2ms);
      ++slow[i];
      ++done;
    });
  });
  while (done.load() < 8) std::this_thread::sleep_for(1ms);
  IndexingPool::release_every_thread_memory();
  EXPECT_LT(done.load(), kSlow) << "the trim waited for the job's last item";
  job.join();
  for (std::size_t i = 0; i < kSlow; ++i) EXPECT_EQ(slow[i].load(), 1) << "item " << i;
  EXPECT_EQ(pool.thread_count(), 4u);
}

// Steps handed behind others wait while another caller's steps are left,
// give way to them between two of their own, and are all run once each;
// a behind caller beside a behind caller is plain order again.
TEST(IndexingPool, StepsHandedBehindOthersGiveWayBetweenTheirStepsAndAllRunOnce) {
  IndexingPool pool(2, kDefaultStackBytes);
  constexpr std::size_t kBehind = 400;
  std::vector<std::atomic<int>> behind_runs(kBehind);
  std::atomic<std::size_t> behind_done{0};
  std::atomic<std::size_t> behind_at_ahead_end{0};
  std::jthread behind([&] {
    BehindOtherSteps scope;
    pool.parallel_for(kBehind, [&](std::size_t i) {
      std::this_thread::sleep_for(1ms);
      ++behind_runs[i];
      ++behind_done;
    });
  });
  while (behind_done.load() < 4) std::this_thread::sleep_for(1ms);
  // Three rounds of steps on this thread between runs on the pool, as a
  // build's maps have.
  std::atomic<int> ahead_runs{0};
  for (int round = 0; round < 3; ++round) pool.parallel_for(8, [&](std::size_t) { ++ahead_runs; });
  behind_at_ahead_end = behind_done.load();
  EXPECT_EQ(ahead_runs.load(), 24);
  EXPECT_LT(behind_at_ahead_end.load(), kBehind / 2) << "the other caller's steps waited behind the whole job";
  behind.join();
  for (std::size_t i = 0; i < kBehind; ++i) ASSERT_EQ(behind_runs[i].load(), 1) << "item " << i;

  // Both behind: neither starves the other, every step runs once.
  std::vector<std::atomic<int>> a(500), b(500);
  {
    std::jthread first([&] {
      BehindOtherSteps scope;
      pool.parallel_for(a.size(), [&](std::size_t i) { ++a[i]; });
    });
    BehindOtherSteps scope;
    pool.parallel_for(b.size(), [&](std::size_t i) { ++b[i]; });
  }
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i].load() == 1 && b[i].load() == 1) << "item " << i;
  // The scope ends with its thread's steps back in plain order.
  std::atomic<int> plain{0};
  pool.parallel_for(10, [&](std::size_t) { ++plain; });
  EXPECT_EQ(plain.load(), 10);
}

// The process's threads whose name starts with `prefix`.
std::size_t threads_named(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// An idle pool asked to trim keeps no thread (each one's stack and
// thread-local state stay resident for nothing until the next project):
// its places stay empty until a job starts threads in them again, with
// their names and stack. A pool with work waiting hands each place over,
// so that no job is left without threads.
// The pool is started from blocking threads, which yield on wake-up; a new
// thread takes its starter's policy, so without care every indexing thread
// (first started, or started again after an idle trim) would yield too.
TEST(IndexingPool, ThreadsStartedFromAYieldingThreadRunAtTheNormalPolicy) {
  std::thread starter([] {
    platform::yield_on_wakeup();
    ASSERT_EQ(sched_getscheduler(0), SCHED_BATCH);
    IndexingPool pool(3, 3145728, "tessarin-policy");
    const auto every_step_normal = [&](const char* when) {
      std::atomic<int> batch{0};
      pool.parallel_for(64, [&](std::size_t) {
        if (sched_getscheduler(0) != SCHED_OTHER) ++batch;
        std::this_thread::sleep_for(100us);
      });
      EXPECT_EQ(batch.load(), 0) << when;
    };
    every_step_normal("first start");
    IndexingPool::release_every_thread_memory();
    every_step_normal("started again by the next job");
    EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH) << "the starter keeps its own policy";
  });
  starter.join();
}

TEST(IndexingPool, AnIdlePoolsThreadsEndOnATrimAndItsNextJobStartsThemAgain) {
  IndexingPool pool(3, 3145728, "tessarin-idle");
  const auto run = [&](std::size_t items) {
    std::atomic<std::size_t> ran{0};
    pool.parallel_for(items, [&](std::size_t) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      EXPECT_EQ(std::string(name).rfind("tessarin-idle-", 0), 0u) << name;
      ++ran;
    });
    EXPECT_EQ(ran.load(), items);
  };
  // A thread names itself once it runs, which may be after the job it came
  // for; a joined thread's task may still be listed for a moment, as the
  // kernel wakes the joiner before it removes the task.
  const auto named_soon = [](std::size_t n) {
    for (int i = 0; i < 500 && threads_named("tessarin-idle-") != n; ++i) std::this_thread::sleep_for(10ms);
    return threads_named("tessarin-idle-");
  };
  run(100);
  EXPECT_EQ(named_soon(3), 3u);
  IndexingPool::release_every_thread_memory();
  EXPECT_EQ(named_soon(0), 0u) << "an idle pool kept its threads past the trim";
  // A second request finds no thread to wait for.
  const auto before = std::chrono::steady_clock::now();
  IndexingPool::release_every_thread_memory();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  run(100);
  EXPECT_EQ(named_soon(3), 3u);
  EXPECT_EQ(pool.thread_count(), 3u);

  // Asked while a job runs: the job ends on fresh threads.
  std::atomic<std::size_t> done{0};
  std::jthread job([&] {
    pool.parallel_for(200, [&](std::size_t) {
      std::this_thread::sleep_for(2ms);
      ++done;
    });
  });
  while (done.load() < 4) std::this_thread::sleep_for(1ms);
  IndexingPool::release_every_thread_memory();
  job.join();
  EXPECT_EQ(done.load(), 200u);
  run(10);
}

// A trim of one pool ends its threads alone: another pool's stay.
TEST(IndexingPool, ATrimOfOnePoolLeavesAnotherPoolsThreads) {
  IndexingPool mine(3, 3145728, "tessarin-mine");
  IndexingPool other(2, 3145728, "tessarin-oth");
  const auto run = [](IndexingPool& pool, std::size_t items) {
    std::atomic<std::size_t> ran{0};
    pool.parallel_for(items, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), items);
  };
  const auto named_soon = [](const char* prefix, std::size_t n) {
    for (int i = 0; i < 500 && threads_named(prefix) != n; ++i) std::this_thread::sleep_for(10ms);
    return threads_named(prefix);
  };
  run(mine, 100);
  run(other, 100);
  EXPECT_EQ(named_soon("tessarin-mine-", 3), 3u);
  EXPECT_EQ(named_soon("tessarin-oth-", 2), 2u);
  mine.release_thread_memory_here();
  EXPECT_EQ(named_soon("tessarin-mine-", 0), 0u) << "the pool kept its threads past its trim";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(threads_named("tessarin-oth-"), 2u) << "another pool's threads ended";
  run(mine, 100);
  EXPECT_EQ(named_soon("tessarin-mine-", 3), 3u);
  run(other, 10);
}

// A pass beside the answers runs every item once, on fewer threads at a
// time than the process has cores (one when it has one), and still hands
// on what an item threw.
TEST(IndexingPool, APassLeavingACoreRunsEachItemOnceOnOneThreadFewerThanTheCores) {
  const std::size_t cores = platform::usable_cpus();
  const std::size_t most = cores > 1 ? cores - 1 : 1;
  for (const std::size_t threads : {std::size_t{1}, cores, cores + 2}) {
    IndexingPool pool(threads, kDefaultStackBytes);
    const std::size_t n = 6 * (threads + 1);
    std::vector<std::atomic<int>> runs(n);
    std::atomic<std::size_t> now{0}, peak{0};
    pool.parallel_for_leaving_a_core(n, [&](std::size_t i) {
      const std::size_t here = ++now;
      std::size_t seen = peak.load();
      while (here > seen && !peak.compare_exchange_weak(seen, here)) {
      }
      std::this_thread::sleep_for(1ms);  // room for the others to overlap
      ++runs[i];
      --now;
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << threads;
    EXPECT_GE(peak.load(), 1u);
    EXPECT_LE(peak.load(), std::min(threads, most)) << threads << " threads, " << cores << " cores";
    EXPECT_THROW(pool.parallel_for_leaving_a_core(n, [&](std::size_t i) {
                   if (i == n / 2) throw std::runtime_error("item");
                 }),
                 std::runtime_error);
  }
  // Nothing to do starts nothing.
  IndexingPool pool(2, kDefaultStackBytes);
  pool.parallel_for_leaving_a_core(0, [](std::size_t) { FAIL(); });
}
