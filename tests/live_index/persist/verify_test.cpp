#include "live_index/persist/verify.h"

#include <gtest/gtest.h>

#include <fstream>

#include "live_index/build/load.h"
#include "live_index/persist/snapshot.h"
#include "support/support.h"

namespace tessarin::live_index::persist {
namespace {

namespace fs = std::filesystem;

// A project indexed, written to its snapshot and restored from it, as a
// session start finds it.
class Restored : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("src/a.rs", "fn a() {}\n");
    tmp_.write("src/b.rs", "fn b() {}\n");
    tmp_.write("src/c.py", "def c():\n    pass\n");
    root_ = fs::canonical(tmp_.path());
  }
  void restore() {
    auto loaded = load_project(root_);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(write_index_snapshot(load_live_index(**loaded)->files, root_).ok());
    auto snapshot = load_index_snapshot(root_);
    ASSERT_TRUE(snapshot);
    RestoredIndex r = restore_live_index(std::move(*snapshot), root_);
    mtimes_ = std::move(r.snapshot_mtimes);
    shared_ = new_shared_index(std::move(r.index));
  }
  VerifyCounts verify() { return background_verify(root_, shared_, mtimes_); }
  std::shared_ptr<const LiveIndex> now() const { return load_live_index(*shared_); }
  const SnapshotVerifyReport* report() const {
    held_ = now();
    const auto* done = std::get_if<VerifyCompleted>(&held_->snapshot_verify_state);
    return done ? &done->report : nullptr;
  }
  void keep_time_rewrite(const std::string& rel, const std::string& content) {
    const auto t = fs::last_write_time(root_ / rel);
    std::ofstream(root_ / rel, std::ios::trunc) << content;
    fs::last_write_time(root_ / rel, t);
  }

  testkit::TempDir tmp_;
  fs::path root_;
  SnapshotMtimes mtimes_;
  std::shared_ptr<SharedIndex> shared_;
  mutable std::shared_ptr<const LiveIndex> held_;
};

TEST_F(Restored, NothingChanged) {
  restore();
  const VerifyCounts c = verify();
  EXPECT_EQ(c.changed + c.deleted + c.added + c.mismatched, 0u);
  ASSERT_NE(report(), nullptr);
  EXPECT_EQ(*report(), SnapshotVerifyReport{});
  EXPECT_EQ(now()->files.size(), 3u);
}

TEST_F(Restored, ChangedDeletedAndNewFiles) {
  restore();
  std::ofstream(root_ / "src/a.rs", std::ios::app) << "fn a2() {}\n";
  fs::remove(root_ / "src/b.rs");
  tmp_.write("src/d.rs", "fn d() {}\n");
  tmp_.write("src/notes.unknownext", "x");
  const VerifyCounts c = verify();
  EXPECT_EQ(c.changed, 1u);
  EXPECT_EQ(c.deleted, 1u);
  EXPECT_EQ(c.added, 1u);
  EXPECT_EQ(c.mismatched, 0u);
  EXPECT_FALSE(c.stopped);
  const auto idx = now();
  ASSERT_NE(idx->file("src/a.rs"), nullptr);
  EXPECT_EQ(idx->file("src/a.rs")->symbols.size(), 2u);
  EXPECT_EQ(idx->file("src/a.rs")->mtime,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           fs::file_time_type::clock::to_sys(fs::last_write_time(root_ / "src/a.rs"))
                                               .time_since_epoch())
                                           .count()));
  EXPECT_EQ(idx->file("src/b.rs"), nullptr);
  EXPECT_NE(idx->file("src/d.rs"), nullptr);
  ASSERT_NE(report(), nullptr);
  EXPECT_EQ(report()->mismatch_count, 0u);
}

// Same size and the restored time: only the content hash tells; with three
// files the spot check reads the first.
TEST_F(Restored, SpotCheckFindsASameSizeEdit) {
  restore();
  keep_time_rewrite("src/a.rs", "fn z() {}\n");
  const VerifyCounts c = verify();
  EXPECT_EQ(c.changed, 0u);
  EXPECT_EQ(c.mismatched, 1u);
  ASSERT_NE(report(), nullptr);
  EXPECT_EQ(report()->mismatched_paths, (std::vector<std::string>{"src/a.rs"}));
  EXPECT_EQ(now()->file("src/a.rs")->symbols.at(0).name, "z");
}

// A restored record whose content does not match its own hash (the disk
// does): the stored content is never served, the file is read again.
TEST_F(Restored, AStoredContentThatMissesItsHashIsReadAgain) {
  auto loaded = load_project(root_);
  ASSERT_TRUE(loaded.ok());
  FileMap files = load_live_index(**loaded)->files;
  IndexedFile spoiled = **files.find("src/c.py");
  spoiled.content[4] = 'X';  // "def X():", the hash still that of the disk
  files.set("src/c.py", std::make_shared<const IndexedFile>(std::move(spoiled)));
  ASSERT_TRUE(write_index_snapshot(files, root_).ok());
  auto snapshot = load_index_snapshot(root_);
  ASSERT_TRUE(snapshot);
  RestoredIndex r = restore_live_index(std::move(*snapshot), root_);
  mtimes_ = std::move(r.snapshot_mtimes);
  shared_ = new_shared_index(std::move(r.index));
  ASSERT_EQ(now()->file("src/c.py")->content, "def X():\n    pass\n");

  const VerifyCounts c = verify();
  EXPECT_EQ(c.changed, 0u);
  EXPECT_EQ(c.mismatched, 1u);
  ASSERT_NE(report(), nullptr);
  EXPECT_EQ(report()->mismatched_paths, (std::vector<std::string>{"src/c.py"}));
  ASSERT_NE(now()->file("src/c.py"), nullptr);
  EXPECT_EQ(now()->file("src/c.py")->content, "def c():\n    pass\n");
  EXPECT_EQ(now()->file("src/c.py")->symbols.at(0).name, "c");
}

// A file that grew past what the full build indexes is dropped, not read in full.
TEST_F(Restored, AFileGrownPastTheLimitIsDropped) {
  restore();
  std::ofstream(root_ / "src/a.rs", std::ios::trunc) << "fn a() {}\n";
  fs::resize_file(root_ / "src/a.rs", discovery::kHardSkipBytes + 1);
  EXPECT_EQ(verify().changed, 1u);
  EXPECT_EQ(now()->file("src/a.rs"), nullptr);
}

// Present on disk but no longer a project file: a link in its place, or a
// path the edited ignore rules now exclude. Both leave; neither is read.
TEST_F(Restored, FilesTheWalkNoLongerListsLeave) {
  restore();
  testkit::TempDir outside;
  const fs::path secret = outside.write("secret.rs", "fn leaked_secret() {}\n");
  fs::remove(root_ / "src/a.rs");
  fs::create_symlink(secret, root_ / "src/a.rs");
  tmp_.write(".ignore", "src/b.rs\n");
  const VerifyCounts c = verify();
  EXPECT_EQ(c.deleted, 2u);
  EXPECT_EQ(now()->file("src/a.rs"), nullptr);
  EXPECT_EQ(now()->file("src/b.rs"), nullptr);
}

// A reload while verification runs: it stops at once, so the new index
// never gets this run's paths, and its state is left alone.
TEST_F(Restored, StopsWhenTheProjectIsReloaded) {
  restore();
  fs::remove(root_ / "src/b.rs");
  std::ofstream(root_ / "src/a.rs", std::ios::app) << "fn a2() {}\n";
  tmp_.write("src/d.rs", "fn d() {}\n");
  struct Reset {
    ~Reset() { set_mutation_fault_for_testing(nullptr); }
  } reset;
  set_mutation_fault_for_testing([this](const std::string&) { shared_->project_generation.fetch_add(1); });
  const VerifyCounts c = verify();
  EXPECT_TRUE(c.stopped);
  EXPECT_EQ(c.deleted, 1u);
  EXPECT_EQ(now()->file("src/d.rs"), nullptr);
  EXPECT_EQ(now()->file("src/a.rs")->symbols.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<VerifyRunning>(now()->snapshot_verify_state));
}

TEST_F(Restored, AFreshIndexIsNeverMarked) {
  auto loaded = load_project(root_);
  ASSERT_TRUE(loaded.ok());
  shared_ = *loaded;
  verify();
  EXPECT_TRUE(std::holds_alternative<VerifyNotNeeded>(now()->snapshot_verify_state));
}

TEST(SpotCheck, Positions) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(spot_check_positions(0), V{});
  EXPECT_EQ(spot_check_positions(1), V{0});
  EXPECT_EQ(spot_check_positions(5), V{0});
  EXPECT_EQ(spot_check_positions(10), V{0});
  EXPECT_EQ(spot_check_positions(11), (V{0, 5, 10}));
  EXPECT_EQ(spot_check_positions(25), (V{0, 8, 16, 24}));
  EXPECT_EQ(spot_check_positions(100).size(), 10u);
}

}  // namespace
}  // namespace tessarin::live_index::persist
