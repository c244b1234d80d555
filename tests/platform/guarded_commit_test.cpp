// The commit that hands back what it replaced: a save by another program
// landing just before it is put back in place, whatever the way it was
// saved, and no temporary is left either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

using Step = platform::AtomicReplaceStep;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

platform::ReplacedFile identity_of(const fs::path& p, std::optional<std::string_view> bytes) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec), bytes};
}

enum class Save {
  None,
  ByRename,          // a new file renamed over the target, as editors save
  InPlace,           // truncated and written again
  InPlaceSameStamp,  // the same size, and the time set back to what it was
  Removed,
  Created,
};

// What another program does to `target` just before the commit's rename.
void save(const fs::path& target, Save how) {
  switch (how) {
    case Save::None:
      return;
    case Save::ByRename: {
      const fs::path side = target.parent_path() / "saving";
      std::ofstream(side) << "theirs, renamed\n";
      fs::rename(side, target);
      return;
    }
    case Save::InPlace:
      std::ofstream(target) << "theirs, in place\n";
      return;
    case Save::InPlaceSameStamp: {
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      std::ofstream(target) << "THEIRS\n";
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
      return;
    }
    case Save::Removed:
      fs::remove(target);
      return;
    case Save::Created:
      std::ofstream(target) << "theirs, created\n";
      return;
  }
}

}  // namespace

TEST(GuardedCommit, ASaveJustBeforeTheRenameIsPutBackAndNothingIsLeft) {
  struct Row {
    const char* name;
    bool existed;    // "theirs\n" was there when the writer looked
    bool compare;    // the writer gives the bytes it read
    Save how;
    int exchange;    // the errno the exchange is refused with; 0 for none
    platform::GuardedCommit outcome;
    std::optional<std::string> left;  // the target after the commit; none for no file
  };
  using platform::GuardedCommit;
  const Row rows[] = {
      {"unchanged", true, true, Save::None, 0, GuardedCommit::Committed, "ours\n"},
      {"saved by a rename", true, true, Save::ByRename, 0, GuardedCommit::TargetChanged, "theirs, renamed\n"},
      {"saved in place", true, true, Save::InPlace, 0, GuardedCommit::TargetChanged, "theirs, in place\n"},
      {"saved in place with size and time kept", true, true, Save::InPlaceSameStamp, 0, GuardedCommit::TargetChanged,
       "THEIRS\n"},
      // Without the bytes only identity, size and time can tell.
      {"saved in place with size and time kept, bytes not given", true, false, Save::InPlaceSameStamp, 0,
       GuardedCommit::Committed, "ours\n"},
      {"removed", true, true, Save::Removed, 0, GuardedCommit::TargetChanged, std::nullopt},
      {"absent and still absent", false, false, Save::None, 0, GuardedCommit::Committed, "ours\n"},
      {"absent, then created", false, false, Save::Created, 0, GuardedCommit::TargetChanged, "theirs, created\n"},
      // A file system without the exchange: the plain rename, as before.
      {"no exchange, unchanged", true, true, Save::None, EINVAL, GuardedCommit::Committed, "ours\n"},
      {"no exchange call, unchanged", true, true, Save::None, ENOSYS, GuardedCommit::Committed, "ours\n"},
      {"no exchange, saved by a rename", true, true, Save::ByRename, EINVAL, GuardedCommit::Committed, "ours\n"},
      {"no exchange, absent", false, false, Save::None, EINVAL, GuardedCommit::Committed, "ours\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir;
    const fs::path target = dir.path() / "t.py";
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    std::optional<platform::ReplacedFile> was;
    if (row.existed) {
      std::ofstream(target) << "theirs\n";
      was = identity_of(target, row.compare ? std::optional<std::string_view>("theirs\n") : std::nullopt);
    }
    auto staged = platform::create_replacement_at(dir_fd, "t.py");
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    ASSERT_TRUE(platform::fill_replacement(*staged, "ours\n").ok());
    platform::set_atomic_replace_fault_for_testing([&](Step at) {
      if (at == Step::Rename) save(target, row.how);
      return at == Step::Exchange ? row.exchange : 0;
    });
    auto committed = platform::commit_replacement_over(*staged, was);
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    EXPECT_EQ(*committed, row.outcome);
    if (row.left) {
      EXPECT_EQ(platform::read_file(target).value(), *row.left);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.py"});
    } else {
      EXPECT_TRUE(entries(dir.path()).empty());
    }
    ::close(dir_fd);
  }
}

// The commit's own failures still remove the temporary and keep the target.
TEST(GuardedCommit, AFailedCommitLeavesTheTargetAndNoTemporary) {
  for (Step at : {Step::Rename, Step::Exchange}) {
    SCOPED_TRACE(at == Step::Rename ? "rename" : "exchange");
    testkit::TempDir dir;
    const fs::path target = dir.write("t.py", "theirs\n");
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    auto staged = platform::create_replacement_at(dir_fd, "t.py");
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(platform::fill_replacement(*staged, "ours\n").ok());
    platform::set_atomic_replace_fault_for_testing([at](Step step) { return step == at ? EIO : 0; });
    auto committed = platform::commit_replacement_over(*staged, identity_of(target, "theirs\n"));
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message(), platform::errno_text(EIO));
    EXPECT_EQ(platform::read_file(target).value(), "theirs\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.py"});
    ::close(dir_fd);
  }
}
