// A snapshot the server finds in a project is served only when this user's
// server wrote it there. A repository or tarball can ship `.tessarin/index.bin`
// with the times of its files kept, so a restore trusting size and time would
// show code that is not on disk. Seen from outside, through the built binary:
// every file's text and every search must be the disk's, whatever snapshot
// came with the tree; a snapshot the user's own session wrote in place is
// still restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hash/sha256.h"
#include "live_index/persist/codec.h"
#include "live_index/version/store.h"
#include "support/daemon_process.h"
#include "support/stdio_session.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 30;

std::string rel_of(int i) { return fmt::format("src/m{:02}.py", i); }

// The text of file `i`; `word` is five letters, so a changed word keeps the size.
std::string text_of(int i, std::string_view word) {
  return fmt::format("def token_{:02}_{}():\n    return {}\n", i, word, i);
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `bytes` over `p` and puts its status times back as they were, to
// the nanosecond: the file reads as unchanged to a check of size and time.
void rewrite_keeping_times(const fs::path& p, const std::string& bytes) {
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
  ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size()) << p;
  write_file(p, bytes);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The project every case starts from, its snapshot written by a local session.
void make_project(const fs::path& root, const fs::path& home) {
  fs::create_directories(root / "src");
  for (int i = 0; i < kFiles; ++i) write_file(root / rel_of(i), text_of(i, "alpha"));
  testkit::StdioSession s(root, home);
  const std::string found = s.call_when_loaded("search_text", {{"query", "token_00_alpha"}});
  ASSERT_NE(found.find(rel_of(0)), std::string::npos) << found;
  auto r = s.process().finish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(fs::exists(root / ".tessarin/index.bin"));
}

// Every file of `root` through the session: its text is the disk's, a
// search finds the disk's word in it and never `absent`, the word that is
// nowhere on disk.
void expect_disk_served(testkit::StdioSession& s, const fs::path& root, std::string_view absent) {
  ASSERT_NE(s.call_when_loaded("get_file_content", {{"path", rel_of(0)}}).find("def token_00_"), std::string::npos);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(rel_of(i));
    const std::string disk = testkit::read_text(root / rel_of(i));
    EXPECT_EQ(s.call("get_file_content", {{"path", rel_of(i)}}), disk);
    const std::string word = disk.substr(disk.find('_', 10) + 1, 5);
    const std::string present = s.call("search_text", {{"query", fmt::format("token_{:02}_{}", i, word)}});
    EXPECT_NE(present.find(rel_of(i)), std::string::npos) << present;
    const std::string missing = s.call("search_text", {{"query", fmt::format("token_{:02}_{}", i, absent)}});
    EXPECT_EQ(missing.find(rel_of(i)), std::string::npos) << missing;
  }
}

// A snapshot's bytes with every stored content's word `from` made `to`,
// each with its hash, under a head whose digest fits them and whose stamp
// is the one it had.
std::string with_contents_changed(const std::string& bytes, const std::string& from, const std::string& to) {
  auto decoded = live_index::persist::decode_index_snapshot(bytes);
  EXPECT_TRUE(decoded.ok());
  if (!decoded.ok()) return bytes;
  live_index::FileMap files;
  for (auto& [key, f] : decoded->files) {
    for (auto at = f.content.find(from); at != std::string::npos; at = f.content.find(from, at))
      f.content.replace(at, from.size(), to);
    f.content_hash = hash::sha256_hex(f.content);
    files.set(key, std::make_shared<const live_index::IndexedFile>(f));
  }
  std::string out = live_index::persist::encode_index_snapshot(files);
  out.replace(live_index::persist::kSnapshotStampOffset, live_index::persist::kSnapshotStampBytes,
              bytes.substr(live_index::persist::kSnapshotStampOffset, live_index::persist::kSnapshotStampBytes));
  return out;
}

// Every file of the tree at `root` rewritten to `word`, times kept.
void change_every_file(const fs::path& root, std::string_view word) {
  for (int i = 0; i < kFiles; ++i) rewrite_keeping_times(root / rel_of(i), text_of(i, word));
}

constexpr std::string_view kRefused = "index snapshot not trusted: ";
constexpr std::string_view kRestored = "loaded serialized index from .tessarin/index.bin";

// A tree that arrives with a snapshot from elsewhere, its times kept: copied,
// extracted, or with the snapshot's contents rewritten under a fitting
// digest. The session serves the disk, says why, and the snapshot it then
// writes itself is restored by the next start.
TEST(ForeignSnapshotE2e, ATreeArrivingWithItsSnapshotIsServedFromTheDisk) {
  testkit::TempDir home, scratch;
  const fs::path original = scratch.path() / "original";
  make_project(original, home.path());
  struct Row {
    const char* what;
    std::function<void(const fs::path& copy)> arrive;
    std::string absent;  // the word the snapshot holds and the disk does not
    std::string why;
  };
  const std::vector<Row> rows = {
      {"copied with cp -a, its files changed keeping their times",
       [&](const fs::path& copy) {
         run("cp -a " + quoted(original) + " " + quoted(copy));
         change_every_file(copy, "omega");
       },
       "alpha", "this user's tessarin did not write it here"},
      {"extracted from a tar with nanosecond times, its files changed keeping their times",
       [&](const fs::path& copy) {
         const fs::path tar = scratch.path() / "tree.tar";
         run("tar --format=posix -C " + quoted(original) + " -cf " + quoted(tar) + " .");
         fs::create_directories(copy);
         run("tar -C " + quoted(copy) + " -xpf " + quoted(tar));
         fs::remove(tar);
         change_every_file(copy, "omega");
       },
       "alpha", "this user's tessarin did not write it here"},
      {"copied with cp -a, the snapshot's contents rewritten under its stamp",
       [&](const fs::path& copy) {
         run("cp -a " + quoted(original) + " " + quoted(copy));
         const fs::path snapshot = copy / ".tessarin/index.bin";
         const std::string hostile = with_contents_changed(testkit::read_text(snapshot), "alpha", "sigma");
         ASSERT_NE(hostile, testkit::read_text(snapshot));
         write_file(snapshot, hostile);
       },
       "sigma", "this user's tessarin did not write it here"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path copy = scratch.path() / "copy";
    fs::remove_all(copy);
    row.arrive(copy);
    if (::testing::Test::HasFatalFailure()) return;
    for (int i = 0; i < kFiles; ++i) {
      const struct stat before = [&] {
        struct stat st{};
        ::stat((original / rel_of(i)).c_str(), &st);
        return st;
      }();
      struct stat now{};
      ASSERT_EQ(::stat((copy / rel_of(i)).c_str(), &now), 0);
      // The trap is laid: size and time as the snapshot recorded them.
      ASSERT_EQ(now.st_size, before.st_size);
      ASSERT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
      ASSERT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    {
      testkit::StdioSession s(copy, home.path());
      expect_disk_served(s, copy, row.absent);
      auto r = s.process().finish();
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_NE(r.err.find(std::string(kRefused) + row.why), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(kRestored), std::string::npos) << r.err;
    }
    // Written here by this user: the next start restores it.
    testkit::StdioSession again(copy, home.path());
    expect_disk_served(again, copy, row.absent);
    auto r = again.process().finish();
    EXPECT_NE(r.err.find(kRestored), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kRefused), std::string::npos) << r.err;
  }
}

// The project's own snapshot, written in place, then made what this user's
// server would never leave: another user's, writable by the group or by
// anyone, a link to the real one, or a file with a second name. None is
// read; with every file changed under it (times kept), the disk is served.
TEST(ForeignSnapshotE2e, ASnapshotThisUserCouldNotHaveLeftIsNotRead) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& snapshot, const fs::path& aside)> make;
    std::string why;
    bool root_only = false;
  };
  const std::vector<Row> rows = {
      {"owned by another user",
       [](const fs::path& s, const fs::path&) { ASSERT_EQ(::chown(s.c_str(), 65534, 65534), 0); },
       "it is owned by another user", true},
      {"writable by its group", [](const fs::path& s, const fs::path&) { fs::permissions(s, fs::perms(0620)); },
       "other users may write it"},
      {"writable by anyone", [](const fs::path& s, const fs::path&) { fs::permissions(s, fs::perms(0602)); },
       "other users may write it"},
      {"a link to the snapshot, moved out of the project",
       [](const fs::path& s, const fs::path& aside) {
         fs::rename(s, aside / "index.bin");
         fs::create_symlink(aside / "index.bin", s);
       },
       "it is a symbolic link"},
      {"a file with a second name",
       [](const fs::path& s, const fs::path& aside) { fs::create_hard_link(s, aside / "second-name.bin"); },
       "it has other links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.root_only && ::geteuid() != 0) {
      std::cout << "skipped without root: " << row.what << "\n";
      continue;
    }
    testkit::TempDir home, scratch, aside;
    const fs::path root = scratch.path() / "project";
    make_project(root, home.path());
    change_every_file(root, "omega");
    row.make(root / ".tessarin/index.bin", aside.path());
    testkit::StdioSession s(root, home.path());
    expect_disk_served(s, root, "alpha");
    auto r = s.process().finish();
    EXPECT_NE(r.err.find(std::string(kRefused) + row.why), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kRestored), std::string::npos) << r.err;
  }
}

// The snapshot a session wrote in place is restored, and the first answer
// comes from it: the restore is logged before any load from the disk.
TEST(ForeignSnapshotE2e, TheSnapshotThisUserWroteHereIsRestored) {
  testkit::TempDir home, scratch;
  const fs::path root = scratch.path() / "project";
  make_project(root, home.path());
  testkit::StdioSession s(root, home.path());
  const std::string first = s.call_when_loaded("get_file_content", {{"path", rel_of(3)}});
  EXPECT_EQ(first, text_of(3, "alpha"));
  auto r = s.process().finish();
  EXPECT_NE(r.err.find(std::string(kRestored) + " files=30 load_source=SnapshotRestore"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kRefused), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cold-start indexing"), std::string::npos) << r.err;
}

// Ends, by pid, any daemon of `home` that is not the test's own.
struct NoStrayDaemons {
  const fs::path home;
  const pid_t own;
  ~NoStrayDaemons() {
    for (const pid_t pid : testkit::daemons_of(home)) {
      if (pid == own) continue;
      ADD_FAILURE() << "a second daemon ran: " << pid;
      ::kill(pid, SIGKILL);
    }
  }
};

// The daemon's restore judges the snapshot as a local one does: a copied
// tree whose files changed under their kept times is served from the disk
// by the daemon a default-mode session fronts.
TEST(ForeignSnapshotE2e, TheDaemonServesACopiedTreeFromTheDisk) {
  testkit::TempDir home, scratch;
  const fs::path original = scratch.path() / "original";
  make_project(original, home.path());
  const fs::path copy = scratch.path() / "copy";
  run("cp -a " + quoted(original) + " " + quoted(copy));
  change_every_file(copy, "omega");

  testkit::DaemonProcess daemon(home.path(), {{"HOME", home.path().string()}, {"SPDLOG_LEVEL", "info"}});
  ASSERT_TRUE(daemon.wait_ready());
  const NoStrayDaemons strays{home.path(), daemon.pid()};
  testkit::ProcessOptions opts;
  opts.cwd = copy;
  opts.env = {{"TESSARIN_HOME", home.path().string()}, {"HOME", home.path().string()}, {"TESSARIN_NO_DAEMON", "0"}};
  {
    testkit::StdioSession s(testkit::tessarin_binary(), opts);
    expect_disk_served(s, copy, "alpha");
    EXPECT_EQ(testkit::daemons_of(home.path()), std::set<pid_t>{daemon.pid()});  // the session fronts the test's daemon
    auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ASSERT_TRUE(daemon.wait_for_log(std::string(kRefused), 10s)) << daemon.log();
  EXPECT_NE(daemon.log().find(std::string(kRefused) + "this user's tessarin did not write it here"), std::string::npos)
      << daemon.log();
  EXPECT_EQ(daemon.log().find(kRestored), std::string::npos) << daemon.log();
}

}  // namespace
