#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// The sweep removes what a killed writer left before its rename, and
// nothing else of the pattern: not a live writer's temporary, not a user's
// file that only looks like one (whatever its age), not a folder, and not
// the file a writer killed after its exchange had swapped out of place (it
// may hold someone's save).
TEST(AtomicReplace, TheSweepRemovesOnlyADeadWritersUnrenamedTemporary) {
  testkit::TempDir dir;
  auto sweep = [](const fs::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::remove_stale_replacements_at(fd.get());
  };
  auto names_in = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Files of the pattern that no writer here made, old and new.
  const std::vector<std::string> lookalikes = {".lib.rs.0123456789ab.tmp", ".x.ffffffffffff.tmp",
                                               ".lib.rs.000000000000.tmp"};
  for (const std::string& name : lookalikes) {
    const fs::path p = dir.write("mine/" + name, "a user's notes");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  fs::create_directories(dir.path() / "mine" / ".lib.rs.abcdefabcdef.tmp");
  sweep(dir.path() / "mine");
  EXPECT_EQ(names_in(dir.path() / "mine").size(), lookalikes.size() + 1);

  // A writer killed at each step of a rewrite, with and without unnamed
  // files: an unnamed temporary leaves nothing, a named one is gone after
  // a sweep; the target is whole.
  struct Kill {
    bool unnamed;
    platform::AtomicReplaceStep at;
  };
  const std::vector<Kill> kills = {{true, platform::AtomicReplaceStep::Write},
                                   {true, platform::AtomicReplaceStep::Flush},
                                   {true, platform::AtomicReplaceStep::Rename},
                                   {false, platform::AtomicReplaceStep::Write},
                                   {false, platform::AtomicReplaceStep::Flush},
                                   {false, platform::AtomicReplaceStep::Rename}};
  const fs::path w = dir.write("w/w.rs", "old");
  for (const Kill& k : kills) {
    SCOPED_TRACE(fmt::format("unnamed {}, step {}", k.unnamed, static_cast<int>(k.at)));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::set_atomic_replace_fault_for_testing([k](platform::AtomicReplaceStep at) {
        if (at == platform::AtomicReplaceStep::Unnamed && !k.unnamed) return EOPNOTSUPP;
        if (at == k.at) ::raise(SIGKILL);
        return 0;
      });
      (void)platform::atomic_replace_file(w, "new");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(names_in(w.parent_path()).size(), k.unnamed ? 1u : 2u);
    sweep(w.parent_path());
    EXPECT_EQ(names_in(w.parent_path()), std::vector<std::string>{"w.rs"});
    EXPECT_EQ(platform::read_file(w).value(), "old");
  }

  // A live writer's temporary, named from the start, stays.
  const fs::path t = dir.write("live/t.rs", "before");
  {
    platform::set_atomic_replace_fault_for_testing(
        [](platform::AtomicReplaceStep at) { return at == platform::AtomicReplaceStep::Unnamed ? EOPNOTSUPP : 0; });
    platform::UniqueFd folder(::open(t.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto staged = platform::create_replacement_at(folder.get(), "t.rs");
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_TRUE(staged.ok());
    ASSERT_FALSE(staged->anonymous);
    ASSERT_TRUE(platform::fill_replacement(*staged, "after").ok());
    sweep(t.parent_path());
    EXPECT_EQ(names_in(t.parent_path()), (std::vector<std::string>{staged->tmp, "t.rs"}));
    ASSERT_TRUE(platform::commit_replacement(*staged).ok());
  }
  EXPECT_EQ(names_in(t.parent_path()), std::vector<std::string>{"t.rs"});
  EXPECT_EQ(platform::read_file(t).value(), "after");

  // A writer killed right after its exchange: the name it used now holds
  // the file it swapped out, which stays.
  const fs::path x = dir.write("swapped/x.rs", "theirs");
  {
    platform::UniqueFd folder(::open(x.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto staged = platform::create_replacement_at(folder.get(), "x.rs");
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(platform::fill_replacement(*staged, "ours").ok());
    const std::string planned = staged->planned;
    if (staged->anonymous) {
      const std::string proc = "/proc/self/fd/" + std::to_string(staged->fd.get());
      ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), folder.get(), planned.c_str(), AT_SYMLINK_FOLLOW), 0);
      staged->anonymous = false;
    }
    ASSERT_EQ(::renameat2(folder.get(), planned.c_str(), folder.get(), "x.rs", RENAME_EXCHANGE), 0);
    // The writer's end: its descriptor closes, nothing more is done.
    staged->tmp.clear();
    staged->fd = platform::UniqueFd();
    sweep(x.parent_path());
    EXPECT_EQ(names_in(x.parent_path()), (std::vector<std::string>{planned, "x.rs"}));
    EXPECT_EQ(platform::read_file(x.parent_path() / planned).value(), "theirs");
  }
  EXPECT_EQ(names_in(dir.path() / "mine").size(), lookalikes.size() + 1);
}

// A target whose name is at or near the file-name limit is replaced too:
// its temporary's name is cut to fit (at a character's start), with and
// without unnamed files, and a killed writer's one is still swept.
TEST(AtomicReplace, ATargetWithALongNameIsReplacedToo) {
  testkit::TempDir dir;
  std::string accented;
  while (accented.size() + 2 <= 254) accented += "\xc3\xa9";
  const std::vector<std::string> names = {std::string(200, 'a') + ".rs", std::string(234, 'b') + ".rs",
                                          std::string(235, 'c') + ".rs", std::string(252, 'd') + ".rs",
                                          accented + "x"};
  for (const bool unnamed : {true, false}) {
    platform::set_atomic_replace_fault_for_testing([unnamed](platform::AtomicReplaceStep at) {
      return at == platform::AtomicReplaceStep::Unnamed && !unnamed ? EOPNOTSUPP : 0;
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      SCOPED_TRACE(fmt::format("{} bytes, unnamed {}", name.size(), unnamed));
      ASSERT_LE(name.size(), 255u);
      const fs::path folder = dir.path() / fmt::format("{}-{}", i, unnamed);
      const fs::path p = dir.write(folder.filename().string() + "/" + name, "before");
      auto r = platform::atomic_replace_file(p, "after");
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(platform::read_file(p).value(), "after");
      EXPECT_EQ(entries_in(folder), 1);
      const std::string tmp = platform::replacement_name(name, "0123456789ab");
      EXPECT_LE(tmp.size(), 255u);
      EXPECT_TRUE(tmp.starts_with("." + name.substr(0, 8)) && tmp.ends_with(".0123456789ab.tmp")) << tmp;
      // Cut at a character's start: the kept part of the name is whole.
      const std::string kept = tmp.substr(1, tmp.size() - 18);
      EXPECT_EQ(name.compare(0, kept.size(), kept), 0);
      EXPECT_TRUE(kept.size() == name.size() || (static_cast<unsigned char>(name[kept.size()]) & 0xC0) != 0x80);
    }
  }
  platform::set_atomic_replace_fault_for_testing(nullptr);
}
