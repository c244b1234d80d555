#include "main/checkpoint.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "hash/sha256.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/persist/snapshot.h"
#include "support/support.h"

namespace tessarin::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<live_index::SharedIndex> one_file_index(const fs::path& root) {
  live_index::LiveIndex index = live_index::new_empty_live_index();
  index.root = root;
  live_index::IndexedFile f;
  f.relative_path = "a.rs";
  f.content = "fn a() {}";
  index.files.set("a.rs", std::make_shared<const live_index::IndexedFile>(std::move(f)));
  index.is_empty = false;
  return live_index::new_shared_index(std::move(index));
}

bool appears_within(const fs::path& p, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fs::exists(p);
}

TEST(PeriodicCheckpoint, WritesEachIntervalUntilCancelled) {
  testkit::TempDir dir;  // outlives the runtime, whose end waits for the jobs
  runtime::Runtime rt(2);
  const fs::path snapshot = live_index::persist::snapshot_path(dir.path());
  PeriodicCheckpoint checkpoint(rt, 300ms, one_file_index(dir.path()));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(snapshot));  // one whole interval first
  ASSERT_TRUE(appears_within(snapshot, 10s));
  fs::remove(snapshot);
  ASSERT_TRUE(appears_within(snapshot, 10s));  // and again
  checkpoint.cancel();
  std::this_thread::sleep_for(100ms);  // a cycle already running may finish
  fs::remove(snapshot);
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(fs::exists(snapshot));
}

TEST(PeriodicCheckpoint, NeverWritesTheEmptyPlaceholder) {
  testkit::TempDir dir;  // outlives the runtime, whose end waits for the jobs
  runtime::Runtime rt(2);
  PeriodicCheckpoint checkpoint(rt, 50ms, live_index::new_shared_index(live_index::new_empty_live_index()));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(live_index::persist::snapshot_path(dir.path())));
  checkpoint.cancel();
}

// Each write goes to the root of the version it writes: after a switch of
// project the old folder's snapshot is left alone.
TEST(PeriodicCheckpoint, WritesUnderTheRootOfTheVersion) {
  testkit::TempDir a, b;
  runtime::Runtime rt(2);
  auto shared = one_file_index(a.path());
  PeriodicCheckpoint checkpoint(rt, 50ms, shared);
  ASSERT_TRUE(appears_within(live_index::persist::snapshot_path(a.path()), 10s));
  {
    live_index::LiveIndex next = live_index::clone_live_index(*live_index::load_live_index(*shared));
    next.root = b.path();
    std::lock_guard lock(shared->writer_lock);
    live_index::publish_index(*shared, std::move(next));
  }
  std::this_thread::sleep_for(100ms);  // a cycle that read the old version may finish
  fs::remove(live_index::persist::snapshot_path(a.path()));
  ASSERT_TRUE(appears_within(live_index::persist::snapshot_path(b.path()), 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(live_index::persist::snapshot_path(a.path())));
  checkpoint.cancel();
}

// A cancel that lands while a cycle's job completes (the loop resuming on one
// worker, the cancel delivered on another) must not touch the finished wait.
TEST(PeriodicCheckpoint, CancelRacingTheEndOfACycleIsSafe) {
  testkit::TempDir dir;
  runtime::Runtime rt(4);
  auto shared = one_file_index(dir.path());
  for (int i = 0; i < 1000; ++i) {
    // No interval: cycle follows cycle, so the cancel often meets one ending.
    PeriodicCheckpoint checkpoint(rt, 0ms, shared);
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 400));
    checkpoint.cancel();
  }
  std::this_thread::sleep_for(50ms);  // the last cycles end
}

// Publishes a copy of the current version whose a.rs holds `content`.
void publish_content(live_index::SharedIndex& shared, const std::string& content) {
  live_index::LiveIndex next = live_index::clone_live_index(*live_index::load_live_index(shared));
  live_index::IndexedFile f;
  f.relative_path = "a.rs";
  f.content = content;
  f.content_hash = hash::sha256_hex(content);
  f.size = content.size();
  next.files.set("a.rs", std::make_shared<const live_index::IndexedFile>(std::move(f)));
  std::lock_guard lock(shared.writer_lock);
  live_index::publish_index(shared, std::move(next));
}

std::string snapshot_content(const fs::path& root) {
  auto snapshot = live_index::persist::load_index_snapshot(root);
  if (!snapshot || snapshot->files.size() != 1) return "<no snapshot>";
  return snapshot->files[0].second.content;
}

// A version is written once it has rested, not while versions keep coming;
// the same files published again are not written again, even when the file
// was removed meanwhile (that is the end of the session's to mend); other
// files are.
TEST(SettledCheckpoint, WritesEachVersionThatRests) {
  testkit::TempDir dir;  // outlives the runtime, whose end waits for the jobs
  runtime::Runtime rt(2);
  auto shared = one_file_index(dir.path());
  const fs::path snapshot = live_index::persist::snapshot_path(dir.path());
  SettledCheckpoint checkpoint(rt, shared, {.poll = 10ms, .settle = 2000ms, .pause_per_write = 0});
  for (int i = 0; i < 20; ++i) {
    publish_content(*shared, "fn a() {} // " + std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(snapshot));
  ASSERT_TRUE(appears_within(snapshot, 20s));
  EXPECT_EQ(snapshot_content(dir.path()), "fn a() {} // 19");
  fs::remove(snapshot);
  publish_content(*shared, "fn a() {} // 19");
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(snapshot));
  publish_content(*shared, "fn b() {}");
  ASSERT_TRUE(appears_within(snapshot, 20s));
  EXPECT_EQ(snapshot_content(dir.path()), "fn b() {}");
  checkpoint.cancel();
}

// The threads of the indexing pool that ran some of `n` short items.
std::set<pid_t> pool_threads_running(std::size_t n) {
  std::mutex mu;
  std::set<pid_t> seen;
  std::atomic<std::size_t> ran{0};
  live_index::indexing_pool().parallel_for(n, [&](std::size_t) {
    std::this_thread::sleep_for(1ms);
    ++ran;
    std::lock_guard lock(mu);
    seen.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
  });
  EXPECT_EQ(ran.load(), n);
  seen.erase(static_cast<pid_t>(::syscall(SYS_gettid)));  // the caller may take items too
  return seen;
}

// Once a settled version is written the pool's threads end (their caches
// of the build's blocks go with them) and fresh ones take the next job.
TEST(SettledCheckpoint, AfterAWriteThePoolServesItsNextJobOnFreshThreads) {
  testkit::TempDir dir;  // outlives the runtime, whose end waits for the jobs
  runtime::Runtime rt(2);
  auto shared = one_file_index(dir.path());
  const fs::path snapshot = live_index::persist::snapshot_path(dir.path());
  const std::set<pid_t> before = pool_threads_running(256);
  ASSERT_FALSE(before.empty());
  SettledCheckpoint checkpoint(rt, shared, {.poll = 10ms, .settle = 50ms, .pause_per_write = 0});
  publish_content(*shared, "fn a() {} // settled");
  ASSERT_TRUE(appears_within(snapshot, 20s));
  // The threads are let go after the write: the first jobs may still meet some.
  std::set<pid_t> after;
  for (int i = 0; i < 100; ++i) {
    after = pool_threads_running(256);
    if (std::none_of(after.begin(), after.end(), [&](pid_t t) { return before.contains(t); })) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(after.empty());
  for (pid_t t : after) EXPECT_FALSE(before.contains(t)) << "thread " << t << " ran before the write";
  EXPECT_EQ(snapshot_content(dir.path()), "fn a() {} // settled");
  checkpoint.cancel();
}

// The placeholder of a build still to come, though it names the folder.
TEST(SettledCheckpoint, NeverWritesTheEmptyPlaceholder) {
  testkit::TempDir dir;  // outlives the runtime, whose end waits for the jobs
  runtime::Runtime rt(2);
  live_index::LiveIndex index = live_index::new_empty_live_index();
  index.root = dir.path();
  auto placeholder = live_index::new_shared_index(std::move(index));
  SettledCheckpoint checkpoint(rt, placeholder, {.poll = 10ms, .settle = 20ms, .pause_per_write = 0});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir.path() / ".tessarin"));
  checkpoint.cancel();
}

// A project folder removed under a running session (its test ended, or the
// user deleted it) is never made again by a late write, periodic or settled.
TEST(Checkpoints, NeverRecreateARemovedProjectFolder) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "periodic");
    testkit::TempDir parent;
    const fs::path root = parent.path() / "project";
    fs::create_directories(root);
    runtime::Runtime rt(2);
    auto shared = one_file_index(root);
    std::optional<PeriodicCheckpoint> periodic;
    std::optional<SettledCheckpoint> settle;
    if (settled) {
      settle.emplace(rt, shared, SettleTiming{.poll = 10ms, .settle = 20ms, .pause_per_write = 0});
    } else {
      periodic.emplace(rt, 30ms, shared);
    }
    ASSERT_TRUE(appears_within(live_index::persist::snapshot_path(root), 10s));
    // As `rm -rf` may: a write that began before the removal can make the
    // data folder again between its emptying and the root's, so try again.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(root, ec), fs::exists(root)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(fs::exists(root)) << ec.message();
    // Each version written anew: a settled write needs new files to write.
    for (int i = 0; i < 10; ++i) {
      publish_content(*shared, "fn a() {} // " + std::to_string(i));
      std::this_thread::sleep_for(60ms);
    }
    if (settle) settle->cancel();
    if (periodic) periodic->cancel();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(root));
  }
}

}  // namespace
}  // namespace tessarin::main
