#include "watcher/freshness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "support/support.h"

namespace tessarin::watcher {
namespace {

namespace fs = std::filesystem;
using live_index::SharedIndex;

// A loaded project on a real temporary tree.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("src/a.rs", "fn alpha() {}\n");
    tmp_.write("src/b.py", "def beta():\n    pass\n");
    tmp_.write(".env", "KEY=1\n");
    root_ = fs::canonical(tmp_.path());
    auto loaded = live_index::load_project(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    index_ = *loaded;
  }
  std::uint64_t generation() const { return index_->project_generation.load(); }
  const live_index::IndexedFile* file(const std::string& rel) const {
    held_ = live_index::load_live_index(*index_);
    return held_->file(rel);
  }
  FreshnessOutcome guard(const std::string& rel) { return freshness_guard(rel, root_ / rel, index_, generation()); }
  // Rewrites a file and gives it back the time the index recorded.
  void rewrite_keeping_time(const std::string& rel, const std::string& content) {
    const auto before = fs::last_write_time(root_ / rel);
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
    fs::last_write_time(root_ / rel, before);
  }

  testkit::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<SharedIndex> index_;
  mutable std::shared_ptr<const live_index::LiveIndex> held_;
};

TEST_F(Guard, CurrentFileAndARealEdit) {
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Current);
  std::ofstream(root_ / "src/a.rs", std::ios::trunc) << "fn alpha() {}\nfn gamma() {}\n";
  fs::last_write_time(root_ / "src/a.rs", fs::last_write_time(root_ / "src/a.rs") + std::chrono::seconds(5));
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Refreshed);
  ASSERT_NE(file("src/a.rs"), nullptr);
  EXPECT_EQ(file("src/a.rs")->symbols.size(), 2u);
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Current);
}

// A file read the moment it was saved: a save in the same tick keeps the
// time, so the size, and where it agrees the bytes, tell. A time read long
// after it was set is trusted again.
TEST_F(Guard, AnEditWithinTheTickOfTheReadIsSeenByItsSizeOrItsBytes) {
  // Ahead of the clock, so every read below falls within the time's tick
  // however slowly a loaded machine gets to it.
  fs::last_write_time(root_ / "src/a.rs", fs::file_time_type::clock::now() + std::chrono::seconds(30));
  rewrite_keeping_time("src/a.rs", "fn alpha() {}\nfn delta() {}\n");
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Refreshed);
  EXPECT_NE(file("src/a.rs")->content.find("delta"), std::string::npos);
  rewrite_keeping_time("src/a.rs", "fn alpha() {}\nfn omega() {}\n");
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Refreshed);
  EXPECT_NE(file("src/a.rs")->content.find("omega"), std::string::npos);
  EXPECT_TRUE(file("src/a.rs")->mtime_racy);
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Current) << "the same bytes";

  fs::last_write_time(root_ / "src/a.rs", fs::last_write_time(root_ / "src/a.rs") - std::chrono::minutes(1));
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Refreshed);
  EXPECT_FALSE(file("src/a.rs")->mtime_racy);
  // Same time and size on a trusted stamp: only an edit's byte check sees it.
  rewrite_keeping_time("src/a.rs", "fn alpha() {}\nfn sigma() {}\n");
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Current);
}

TEST_F(Guard, NewFilesDeletionsAndUnknownLanguages) {
  tmp_.write("src/c.rs", "fn c() {}\n");
  EXPECT_EQ(guard("src/c.rs").kind, FreshnessKind::Refreshed);
  EXPECT_NE(file("src/c.rs"), nullptr);

  fs::remove(root_ / "src/b.py");
  EXPECT_EQ(guard("src/b.py").kind, FreshnessKind::Missing);
  EXPECT_EQ(file("src/b.py"), nullptr);

  std::ofstream(root_ / ".env", std::ios::app) << "OTHER=2\n";
  EXPECT_EQ(guard(".env").kind, FreshnessKind::Current);
  tmp_.write("Makefile", "all:\n");
  EXPECT_EQ(guard("Makefile").kind, FreshnessKind::Current);
  EXPECT_EQ(file("Makefile"), nullptr);
}

TEST_F(Guard, ReadFailureCarriesTheError) {
  fs::remove(root_ / "src/a.rs");
  fs::create_directory(root_ / "src/a.rs");
  const FreshnessOutcome r = guard("src/a.rs");
  EXPECT_EQ(r.kind, FreshnessKind::ReadFailed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_NE(file("src/a.rs"), nullptr);  // the old entry stays
  EXPECT_FALSE(refresh_if_stale(index_, root_, "src/a.rs"));
}

TEST_F(Guard, StaleGenerationChangesNothing) {
  std::ofstream(root_ / "src/a.rs", std::ios::app) << "fn more() {}\n";
  const std::uint64_t rejections = index_->stale_rejections.load();
  EXPECT_EQ(freshness_guard("src/a.rs", root_ / "src/a.rs", index_, generation() + 1).kind,
            FreshnessKind::StaleGeneration);
  EXPECT_EQ(index_->stale_rejections.load(), rejections + 1);
  EXPECT_EQ(file("src/a.rs")->symbols.size(), 1u);
}

TEST_F(Guard, RefreshIfStale) {
  EXPECT_FALSE(refresh_if_stale(index_, root_, std::nullopt));
  EXPECT_FALSE(refresh_if_stale(index_, std::nullopt, "src/a.rs"));
  EXPECT_FALSE(refresh_if_stale(index_, root_, "src/a.rs"));  // current
  rewrite_keeping_time("src/a.rs", "fn alpha() {}\nfn zeta() {}\n");
  EXPECT_TRUE(refresh_if_stale(index_, root_, "src/a.rs"));
  EXPECT_FALSE(refresh_if_stale(index_, root_, "src/a.rs"));

  // A file deleted after indexing is dropped and reported refreshed.
  fs::remove(root_ / "src/b.py");
  EXPECT_TRUE(refresh_if_stale(index_, root_, "src/b.py"));
  EXPECT_EQ(file("src/b.py"), nullptr);

  // Outside the root: never read.
  testkit::TempDir other;
  other.write("x.rs", "fn x() {}\n");
  fs::create_symlink(other.path() / "x.rs", root_ / "out.rs");
  EXPECT_FALSE(refresh_if_stale(index_, root_, "out.rs"));
  EXPECT_FALSE(refresh_if_stale(index_, root_, "../x.rs"));
  EXPECT_FALSE(refresh_if_stale(index_, root_, (other.path() / "x.rs").string()));
  EXPECT_EQ(file("out.rs"), nullptr);
}

TEST_F(Guard, AMistypedPathWaitsForNoRetry) {
  // The guard would retry a missing path for 750 ms before giving up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(refresh_if_stale(index_, root_, "src/typo.rs"));
  EXPECT_FALSE(refresh_if_stale(index_, root_, "no/such/dir/typo.rs"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST_F(Guard, AFileTheLoadWouldSkipIsDroppedNotIndexed) {
  std::ofstream(root_ / "src/a.rs", std::ios::trunc | std::ios::binary) << std::string("fn\0x", 4);
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Missing);
  EXPECT_EQ(file("src/a.rs"), nullptr);
  tmp_.write("src/bin.py", std::string("#\0#", 3));
  EXPECT_EQ(guard("src/bin.py").kind, FreshnessKind::Missing);
  EXPECT_EQ(file("src/bin.py"), nullptr);
}

// The full build parses a file over 1 MiB, so an update keeps it.
TEST_F(Guard, AFileOverOneMebibyteIsIndexedAsTheFullBuildDoes) {
  std::ofstream(root_ / "src/a.rs", std::ios::trunc)
      << std::string(discovery::kMetadataOnlyBytes + 1, ' ') << "fn big() {}\n";
  EXPECT_EQ(guard("src/a.rs").kind, FreshnessKind::Refreshed);
  ASSERT_NE(file("src/a.rs"), nullptr);
  EXPECT_EQ(file("src/a.rs")->symbols.at(0).name, "big");
}

// A file indexed without a time and missing on disk: both times are 0, so
// the guard leaves it alone.
TEST(GuardTimes, BothZeroIsCurrent) {
  testkit::TempDir tmp;
  live_index::LiveIndex index = live_index::new_empty_live_index();
  live_index::IndexedFile f;
  f.relative_path = "gone.rs";
  f.content = "fn gone() {}";
  f.size = f.content.size();
  index.files.set("gone.rs", std::make_shared<const live_index::IndexedFile>(std::move(f)));
  index.is_empty = false;
  auto shared = live_index::new_shared_index(std::move(index));
  EXPECT_EQ(freshness_guard("gone.rs", tmp.path() / "gone.rs", shared, 0).kind, FreshnessKind::Current);
  EXPECT_NE(live_index::load_live_index(*shared)->file("gone.rs"), nullptr);
}

TEST(GuardOnAnIndexNotReady, LeavesThePlaceholderEmpty) {
  testkit::TempDir tmp;
  tmp.write("a.rs", "fn a() {}\n");
  auto index = live_index::new_shared_index(live_index::new_empty_live_index());
  EXPECT_FALSE(refresh_if_stale(index, fs::canonical(tmp.path()), "a.rs"));
  EXPECT_EQ(live_index::load_index_status_view(*index)->state, live_index::IndexState::Empty);
}

TEST(LanguageOfFileName, DotRules) {
  EXPECT_EQ(language_of_file_name("src/a.rs"), parsing::LanguageId::Rust);
  EXPECT_EQ(language_of_file_name("src/a.tar.py"), parsing::LanguageId::Python);
  EXPECT_EQ(language_of_file_name(".gitignore"), std::nullopt);
  EXPECT_EQ(language_of_file_name("x/.."), std::nullopt);
  EXPECT_EQ(language_of_file_name("README"), std::nullopt);
}

}  // namespace
}  // namespace tessarin::watcher
