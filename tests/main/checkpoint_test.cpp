#include "main/checkpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "live_index/persist/snapshot.h"
#include "support/support.h"

namespace tessarin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<live_index::SharedIndex> one_file_index() {
  live_index::LiveIndex index = live_index::new_empty_live_index();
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
  runtime::Runtime rt(2);
  testkit::TempDir dir;
  const fs::path snapshot = live_index::persist::snapshot_path(dir.path());
  PeriodicCheckpoint checkpoint(rt, dir.path(), 300ms, one_file_index());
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
  runtime::Runtime rt(2);
  testkit::TempDir dir;
  PeriodicCheckpoint checkpoint(rt, dir.path(), 50ms,
                                live_index::new_shared_index(live_index::new_empty_live_index()));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(live_index::persist::snapshot_path(dir.path())));
  checkpoint.cancel();
}

}  // namespace
}  // namespace tessarin::app
