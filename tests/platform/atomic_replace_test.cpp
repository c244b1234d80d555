#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

int entries_in(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

mode_t current_umask() {
  // Read without changing it: /proc/self/status carries "Umask:".
  auto status = platform::read_file("/proc/self/status");
  if (!status) return 022;
  const auto at = status->find("Umask:\t");
  return at == std::string::npos ? 022 : static_cast<mode_t>(std::stoul(status->substr(at + 7, 4), nullptr, 8));
}

}  // namespace

TEST(AtomicReplace, KeepsModeAndOwnerAndGivesNewFilesTheUmaskMode) {
  testkit::TempDir dir;
  for (mode_t mode : {mode_t{0755}, mode_t{0600}, mode_t{0640}}) {
    const fs::path p = dir.write("f" + std::to_string(mode), "old");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(platform::atomic_replace_file(p, "new").ok());
    EXPECT_EQ(platform::read_file(p).value(), "new");
    EXPECT_EQ(mode_of(p), mode);
    if (::geteuid() == 0) {
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(platform::atomic_replace_file(fresh, "x").ok());
  EXPECT_EQ(mode_of(fresh), 0666 & ~current_umask());
  EXPECT_EQ(entries_in(dir.path()), 4);
}

TEST(AtomicReplace, AFailureAtAnyStepLeavesTheTargetAndNoTemporary) {
  testkit::TempDir dir;
  const fs::path p = dir.write("t.rs", "before");
  for (auto step : {platform::AtomicReplaceStep::Create, platform::AtomicReplaceStep::Write,
                    platform::AtomicReplaceStep::Flush, platform::AtomicReplaceStep::Rename}) {
    platform::set_atomic_replace_fault_for_testing([step](platform::AtomicReplaceStep at) { return at == step ? EIO : 0; });
    auto r = platform::atomic_replace_file(p, "after");
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_FALSE(r.ok()) << static_cast<int>(step);
    EXPECT_EQ(r.error().message(), std::strerror(EIO));
    EXPECT_EQ(platform::read_file(p).value(), "before");
    EXPECT_EQ(entries_in(dir.path()), 1) << static_cast<int>(step);
  }
  // A temporary name that is taken is retried with another.
  int clashes = 0;
  platform::set_atomic_replace_fault_for_testing([&](platform::AtomicReplaceStep at) {
    return at == platform::AtomicReplaceStep::Create && clashes++ < 3 ? EEXIST : 0;
  });
  auto r = platform::atomic_replace_file(p, "after");
  platform::set_atomic_replace_fault_for_testing(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(clashes, 4);
  EXPECT_EQ(platform::read_file(p).value(), "after");
  EXPECT_EQ(entries_in(dir.path()), 1);
  EXPECT_FALSE(platform::atomic_replace_file(dir.path() / "missing" / "x", "y").ok());
  EXPECT_FALSE(platform::atomic_replace_file(dir.path(), "y").ok());
}

// A writer rewriting a 4 MB file with two contents, killed at random points:
// the file always holds one of them whole and keeps its mode.
TEST(AtomicReplace, SigkillMidRewriteLeavesOneContentWhole) {
  testkit::TempDir dir;
  const fs::path p = dir.path() / "big.bin";
  const std::string a(4 << 20, 'a');
  std::string b(4 << 20, 'b');
  b.front() = 'B';
  ASSERT_TRUE(platform::atomic_replace_file(p, a).ok());
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) (void)platform::atomic_replace_file(p, (i % 2) != 0 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto now = platform::read_file(p);
    ASSERT_TRUE(now.ok());
    EXPECT_TRUE(*now == a || *now == b) << "round " << round << ": " << now->size() << " bytes";
    EXPECT_EQ(mode_of(p), 0640u);
  }
}

// While the new content is written and flushed the folder holds the target
// alone, so a writer killed then leaves nothing behind; the private files
// are made the same way.
TEST(AtomicReplace, NoNamedTemporaryUntilTheContentIsComplete) {
  testkit::TempDir dir;
  const fs::path p = dir.write("t.rs", "before");
  std::vector<int> seen;
  platform::set_atomic_replace_fault_for_testing([&](platform::AtomicReplaceStep at) {
    if (at == platform::AtomicReplaceStep::Write || at == platform::AtomicReplaceStep::Flush)
      seen.push_back(entries_in(dir.path()));
    return 0;
  });
  const bool replaced = platform::atomic_replace_file(p, "after").ok();
  const bool private_written = platform::write_private_file(dir.path() / "t.rs", "secret").ok();
  platform::set_atomic_replace_fault_for_testing(nullptr);
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(private_written);
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(platform::read_file(p).value(), "secret");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(AtomicReplace, StaleTemporariesOfThePatternAloneAreRemoved) {
  testkit::TempDir dir;
  struct Row {
    std::string name;
    int age_minutes;
    bool removed;
  };
  const std::vector<Row> rows = {
      {".lib.rs.0123456789ab.tmp", 10, true},       {".x.ffffffffffff.tmp", 6, true},
      {".lib.rs.0123456789ab.tmp", 1, false},  // its writer may still be at it
      {".lib.rs.0123456789AB.tmp", 10, false},      {".lib.rs.0123456789a.tmp", 10, false},
      {"lib.rs.0123456789ab.tmp", 10, false},       {"..0123456789ab.tmp", 10, false},
      {".lib.rs.0123456789ab.tmp.keep", 10, false}, {"notes.tmp", 10, false},
  };
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs::path sub = dir.path() / std::to_string(i);
    fs::create_directories(sub);
    const fs::path p = sub / rows[i].name;
    std::ofstream(p) << "partial";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(rows[i].age_minutes));
    paths.push_back(p);
  }
  // A folder of that name is never removed.
  fs::create_directories(dir.path() / "d" / ".lib.rs.0123456789ab.tmp");
  fs::last_write_time(dir.path() / "d" / ".lib.rs.0123456789ab.tmp",
                      fs::file_time_type::clock::now() - std::chrono::minutes(10));
  {
    platform::UniqueFd fd(::open((dir.path() / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::remove_stale_replacements_at(fd.get(), std::chrono::minutes(5));
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "d" / ".lib.rs.0123456789ab.tmp"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    platform::UniqueFd fd(::open(paths[i].parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::remove_stale_replacements_at(fd.get(), std::chrono::minutes(5));
    EXPECT_EQ(!fs::exists(paths[i]), rows[i].removed) << rows[i].name << ", " << rows[i].age_minutes << " min";
  }
}
