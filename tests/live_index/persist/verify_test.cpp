#include "live_index/persist/verify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "live_index/build/load.h"
#include "live_index/persist/persist_support.h"
#include "live_index/persist/ref_map_section.h"
#include "live_index/persist/restore_project.h"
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

// Before serving, the walk's list decides: a file it no longer lists
// leaves and a new one it lists is read, also when one of each leaves the
// list as long as the index; a list of exactly the index's files changes
// nothing.
TEST_F(Restored, TheCatchUpBeforeServingFollowsTheWalksList) {
  tmp_.write("src/d.rs", "fn d() {}\n");
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the index's files", {"src/a.rs", "src/b.rs", "src/c.py", "src/d.rs"}, {"src/a.rs", "src/b.rs", "src/c.py", "src/d.rs"}},
      {"one no longer listed", {"src/a.rs", "src/c.py", "src/d.rs"}, {"src/a.rs", "src/c.py", "src/d.rs"}},
      {"one new, one no longer listed", {"src/a.rs", "src/c.py", "src/d.rs", "src/e.rs"},
       {"src/a.rs", "src/c.py", "src/d.rs", "src/e.rs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp_.write("src/e.rs", "fn e() {}\n");
    fs::remove(root_ / ".tessarin" / "index.bin");
    fs::remove(root_ / "src/e.rs");
    auto loaded = load_project(root_);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(write_index_snapshot(load_live_index(**loaded)->files, root_).ok());
    tmp_.write("src/e.rs", "fn e() {}\n");
    auto snapshot = load_index_snapshot(root_);
    ASSERT_TRUE(snapshot);
    RestoredIndex r = restore_live_index(std::move(*snapshot), root_);
    const std::optional<std::vector<std::string>> listed = c.listed;
    catch_up_before_serving(root_, r, listed);
    std::vector<std::string> held;
    r.index.files.for_each([&](const std::string& path, const auto&) { held.push_back(path); });
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, c.want);
    EXPECT_EQ(r.index.unread_left_out, 0u);
  }
}

// The list the restore's walk took before serving stands in for the
// check's own walk: its new files are read and the files it no longer
// lists leave, while what changed on disk after it (the watcher's to find)
// is not walked for again.
TEST_F(Restored, TheListTakenBeforeServingStandsInForTheWalk) {
  restore();
  tmp_.write("src/d.rs", "fn d() {}\n");  // new, and in the list
  tmp_.write("src/e.rs", "fn e() {}\n");  // new after the list was taken
  const std::vector<std::string> listed = {"src/a.rs", "src/c.py", "src/d.rs"};  // src/b.rs no longer listed
  VerifyOptions options;
  options.listed = &listed;
  const VerifyCounts c = background_verify(root_, shared_, mtimes_, options);
  EXPECT_EQ(c.added, 1u);
  EXPECT_EQ(c.deleted, 1u);
  EXPECT_NE(now()->file("src/d.rs"), nullptr);
  EXPECT_EQ(now()->file("src/e.rs"), nullptr);
  EXPECT_EQ(now()->file("src/b.rs"), nullptr);
  EXPECT_NE(now()->file("src/a.rs"), nullptr);
}

// A project's restore keeps the list of its walk for the check, the files
// it read before serving among them.
TEST_F(Restored, TheRestoreKeepsItsWalksListForTheCheck) {
  restore();
  tmp_.write("src/d.rs", "fn d() {}\n");
  const std::shared_ptr<RestoredIndex> r = restore_project_snapshot(root_);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->listed);
  std::vector<std::string> listed = *r->listed;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"src/a.rs", "src/b.rs", "src/c.py", "src/d.rs"}));
  EXPECT_NE(r->index.file("src/d.rs"), nullptr);
}

// The restore reads the reference-map section beside the other maps' build
// instead of in the decode: a section its records do not give still fails
// the restore and sets the file aside, as a decode fault does.
TEST_F(Restored, AReferenceMapSectionItsRecordsDoNotGiveIsSetAside) {
  tmp_.write("src/d.rs", "struct D;\nfn d() -> D { helper(); D }\n");
  auto loaded = load_project(root_);
  ASSERT_TRUE(loaded.ok());
  const std::shared_ptr<const LiveIndex> index = load_live_index(**loaded);
  IndexRefMaps crossed = ref_maps_of(*index);
  std::swap(crossed.references_by_name, crossed.type_definitions_by_name);
  const std::string bytes = encode_index_snapshot(index->files, kSnapshotVersion, nullptr, &crossed);
  ASSERT_EQ(decode_index_snapshot(bytes).error().message(), kRefMapText);
  testing_support::put_as_written(snapshot_path(root_), bytes);

  EXPECT_EQ(restore_project_snapshot(root_), nullptr);
  EXPECT_FALSE(fs::exists(snapshot_path(root_)));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(snapshot_quarantine_dir(root_))) aside.push_back(e.path().extension());
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{".bin", ".json"}));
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

// Every file of an index with its content hash and symbol names.
std::map<std::string, std::string> holdings(const LiveIndex& index) {
  std::map<std::string, std::string> out;
  index.files.for_each([&](const std::string& path, const auto& f) {
    std::string text = f->content_hash;
    for (const auto& sym : f->symbols) text += " " + sym.name;
    out[path] = text;
  });
  return out;
}

// The restored fixture and 120 generated C files, after `change` ran on the
// disk; the check's outcome against a cold build of the changed tree.
class RestoredTree : public Restored {
 protected:
  void SetUp() override {
    Restored::SetUp();
    for (int i = 0; i < 120; ++i) tmp_.write(name(i), "int f" + std::to_string(i) + "(void) { return 0; }\n");
    restore();
  }
  static std::string name(int i) { return "gen/f" + std::to_string(i) + ".c"; }
  // Rewrites files [0, rewritten), deletes the next `deleted`, adds `added` new ones.
  // A rewrite changes the size: within one tick of the file clock a
  // same-size rewrite leaves the stat as the snapshot recorded it.
  void change(int rewritten, int deleted, int added) {
    for (int i = 0; i < rewritten; ++i) tmp_.write(name(i), "int g" + std::to_string(i) + "(void) { return 10; }\n");
    for (int i = rewritten; i < rewritten + deleted; ++i) fs::remove(root_ / name(i));
    for (int i = 0; i < added; ++i) tmp_.write("gen/new" + std::to_string(i) + ".c", "int n" + std::to_string(i) + "(void);\n");
  }
  VerifyCounts check() {
    VerifyOptions options;
    options.caught_up = [this] {
      ++caught_up_;
      at_caught_up_ = running_verify_count(*shared_);
    };
    VerifyCounts c = background_verify(root_, shared_, mtimes_, options);
    EXPECT_EQ(running_verify_count(*shared_), std::nullopt);
    auto cold = load_project(root_);
    EXPECT_TRUE(cold.ok());
    if (cold.ok()) EXPECT_EQ(holdings(*now()), holdings(*load_live_index(**cold)));
    return c;
  }
  int caught_up_ = 0;
  std::optional<VerifyCount> at_caught_up_;
};

// A branch switch's worth of change: rebuilt from the disk in one
// publication, a fresh load from then on.
TEST_F(RestoredTree, ALargeChangeRebuildsTheIndex) {
  change(50, 10, 10);
  const VerifyCounts c = check();
  EXPECT_TRUE(c.rebuilt);
  EXPECT_FALSE(c.stopped);
  EXPECT_EQ(c.changed + c.deleted + c.added, 70u);
  EXPECT_EQ(caught_up_, 1);
  EXPECT_EQ(now()->load_source, IndexLoadSource::FreshLoad);
  EXPECT_EQ(now()->file(name(55)), nullptr);
  EXPECT_EQ(now()->file(name(0))->symbols.at(0).name, "g0");
}

// Below the share the files are read one by one; the progress counts every
// file of either side once they are settled.
TEST_F(RestoredTree, ASmallChangeIsReadFileByFile) {
  change(6, 2, 3);
  const VerifyCounts c = check();
  EXPECT_FALSE(c.rebuilt);
  EXPECT_EQ(c.changed, 6u);
  EXPECT_EQ(c.deleted, 2u);
  EXPECT_EQ(c.added, 3u);
  EXPECT_EQ(caught_up_, 1);
  ASSERT_TRUE(at_caught_up_.has_value());
  EXPECT_EQ(at_caught_up_->total, 123u + 3u);
  EXPECT_EQ(at_caught_up_->checked, at_caught_up_->total);
  EXPECT_EQ(now()->load_source, IndexLoadSource::SnapshotRestore);
  ASSERT_NE(report(), nullptr);
}

// Past the file limit neither the walk nor a rebuild can run: the restored
// index keeps answering, its changed and gone files brought up to date.
TEST_F(RestoredTree, PastTheFileLimitTheChangedFilesAreStillRead) {
  change(50, 10, 10);
  ::setenv("TESSARIN_MAX_INDEX_FILES", "100", 1);
  struct Unset {
    ~Unset() { ::unsetenv("TESSARIN_MAX_INDEX_FILES"); }
  } unset;
  const VerifyCounts c = background_verify(root_, shared_, mtimes_);
  EXPECT_FALSE(c.rebuilt);
  EXPECT_EQ(c.changed, 50u);
  EXPECT_EQ(c.deleted, 10u);
  EXPECT_EQ(now()->load_source, IndexLoadSource::SnapshotRestore);
  EXPECT_EQ(now()->file(name(0))->symbols.at(0).name, "g0");
  EXPECT_EQ(now()->file(name(55)), nullptr);
}

// A restore looks each record's file up in its folder, opened once for the
// folder's files: every record is kept or left out exactly as a lookup of
// its whole path judges it (check_stamp, the oracle), over runs of records
// that share folders, cross from one folder into the next and end in the
// middle of one, and whatever became of a file or its folder.
TEST(RestoreStamps, EachRecordIsJudgedAsALookupOfItsWholePathJudgesIt) {
  testkit::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::vector<std::string> keys = {"top.py", "gone_dir/x.py", "gone_dir/y.py", "file_now/z.py", "linked/in.py",
                                   "linked/out.py", "src/link.py", "src/dir_now.py", "src/grown.py"};
  for (int i = 0; i < 70; ++i) keys.push_back("src/pkg" + std::to_string(i % 3) + "/m" + std::to_string(i) + ".py");
  std::sort(keys.begin(), keys.end());
  FileMap files;
  for (const std::string& key : keys) {
    tmp.write(key, "x = 1\n");
    struct stat st {};
    ASSERT_EQ(::lstat((root / key).c_str(), &st), 0);
    IndexedFile f;
    f.relative_path = key;
    f.content = "x = 1\n";
    f.size = f.content.size();
    f.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    files.set(key, std::make_shared<const IndexedFile>(std::move(f)));
  }
  const std::string bytes = encode_index_snapshot(files);
  fs::remove_all(root / "gone_dir");
  fs::remove_all(root / "file_now");
  tmp.write("file_now", "not a folder\n");
  // A folder reached through a link is followed, as a whole path is.
  fs::rename(root / "linked", root / "moved");
  fs::create_directory_symlink(root / "moved", root / "linked");
  fs::remove(root / "linked/out.py");
  // The file itself is never followed.
  fs::remove(root / "src/link.py");
  fs::create_symlink(root / "top.py", root / "src/link.py");
  fs::remove(root / "src/dir_now.py");
  fs::create_directory(root / "src/dir_now.py");
  tmp.write("src/grown.py", "x = 1\ny = 2\n");
  fs::remove(root / "src/pkg1/m40.py");

  std::set<std::string> kept;
  for (const std::string& key : keys)
    if (check_stamp(root / key, 6, (*files.find(key))->mtime) == StampCheck::Same) kept.insert(key);
  EXPECT_TRUE(kept.count("linked/in.py") && kept.count("top.py") && kept.count("src/pkg1/m37.py"));
  EXPECT_EQ(kept.size(), keys.size() - 8);

  RestoredIndex restored = restore_live_index(std::move(*decode_index_snapshot(bytes)), root);
  std::set<std::string> served;
  restored.index.files.for_each([&](const std::string& key, const auto&) { served.insert(key); });
  EXPECT_EQ(served, kept);
  EXPECT_EQ(restored.set_aside, keys.size() - kept.size());
  EXPECT_EQ(restored.snapshot_mtimes.size(), keys.size());
}

TEST(RebuildShare, MoreThanAQuarterAndNotTooFew) {
  EXPECT_FALSE(prefers_rebuild(0, 0));
  EXPECT_FALSE(prefers_rebuild(63, 100));
  EXPECT_TRUE(prefers_rebuild(64, 100));
  EXPECT_FALSE(prefers_rebuild(250, 1000));
  EXPECT_TRUE(prefers_rebuild(251, 1000));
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
