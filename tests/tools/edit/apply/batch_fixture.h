// A git repository with the batch fixtures under src/, loaded as a project,
// for the batch engines' tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "live_index/build/load.h"
#include "live_index/version/file_lookup.h"
#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools::edit {

// Gives each test a loaded project in its own temporary repository and the means to look at both
// sides of an edit, the disk and the index. SetUp() fills it from the fixture files, and make()
// can be called again at any time to move the test to a fresh one. root_ and shared_ refer to the
// latest repository, and the helpers follow them.
class BatchRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(testkit::fixtures_dir() / "edit" / "batch")) {
      files["src/" + e.path().filename().string()] = platform::read_file(e.path()).value();
    }
    make(files);
  }
  // The hook lives outside the fixture object, so without this a test that stops early would pass
  // its faults on to the next one.
  void TearDown() override { platform::set_atomic_replace_fault_for_testing(nullptr); }

  // A fresh repository holding `files`, loaded.
  void make(const std::map<std::string, std::string>& files) {
    // A new number for each call (repo1, repo2) keeps repositories within one test apart.
    root_ = std::filesystem::canonical(dir_.path()) / ("repo" + std::to_string(++repos_));
    repo_ = std::make_unique<testkit::GitRepo>(root_);
    for (const auto& [path, content] : files) write(path, content);
    // Loaded only after the files are written, so the index starts out equal to the disk.
    auto loaded = live_index::load_project(root_);
    ASSERT_TRUE(loaded.ok());
    shared_ = *loaded;
  }
  void write(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories((root_ / path).parent_path());
    // Uses the same atomic replacement that fail_write() affects, so a set hook also sees these
    // writes.
    ASSERT_TRUE(platform::atomic_replace_file(root_ / path, content).ok());
  }
  std::string disk(const std::string& path) const { return platform::read_file(root_ / path).value(); }
  // Takes the current index on each call, so it shows what an edit has just published.
  std::string indexed(const std::string& path) const {
    auto f = live_index::get_file(*live_index::load_live_index(*shared_), path);
    return f ? f->content : "<not indexed>";
  }
  bool has_tee() const { return std::filesystem::exists(root_ / ".tessarin" / "tee"); }
  // Fails the n-th (0-based) atomic replacement from now on with `err`.
  void fail_write(std::vector<int> which, int err = EIO) {
    auto calls = std::make_shared<int>(0);
    platform::set_atomic_replace_fault_for_testing([calls, which, err](platform::AtomicReplaceStep step) {
      // Other steps pass uncounted, so one replacement raises the count once.
      if (step != platform::AtomicReplaceStep::Create) return 0;
      const int n = (*calls)++;
      return std::find(which.begin(), which.end(), n) != which.end() ? err : 0;
    });
  }

  // Declared first and so destroyed last, after the repository and index that use it.
  testkit::TempDir dir_;
  int repos_ = 0;
  std::filesystem::path root_;
  std::unique_ptr<testkit::GitRepo> repo_;
  std::shared_ptr<live_index::SharedIndex> shared_;
};

}  // namespace tessarin::tools::edit
