/*
 * Checks the snapshots taken of a file before it is overwritten: how they are named and described,
 * which folder they land in, what is refused, and which ones are pruned. Taking a snapshot yields
 * one of several outcomes, so the tests assert which alternative is held before reading it. A
 * snapshot is either a copy or a hard link to the original, and retention must give the same
 * answer for both. Most tests work in a temp folder whose canonical path serves as the project
 * root.
 */
#include "edit_safety/tee.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::edit_safety {
namespace {

namespace fs = std::filesystem;

// "{digits}-{at least six digits}-{rest}": the sequence number and the rest.
std::optional<std::pair<std::uint64_t, std::string>> split_snapshot_name(const std::string& name) {
  // For "1-000001-a.rs" the dashes are at 1 and 8, the middle part has 8 - 1 - 1 = 6 digits, and
  // the result is 1 with "a.rs". Later dashes stay in the rest, since only the first two split the
  // name.
  const std::size_t a = name.find('-');
  const std::size_t b = a == std::string::npos ? a : name.find('-', a + 1);
  if (a == 0 || b == std::string::npos || b - a - 1 < 6) return std::nullopt;
  // Holds for an empty view too, which is why the line above rejects an empty first part and a
  // short middle part by position.
  auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(std::string_view(name).substr(0, a)) || !digits(std::string_view(name).substr(a + 1, b - a - 1)))
    return std::nullopt;
  return std::make_pair(std::stoull(name.substr(a + 1, b - a - 1)), name.substr(b + 1));
}

// Sorted because directory order is unspecified. With the error code, a folder that cannot be
// opened gives an empty list instead of an exception.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TeeNames, ShapeSequenceAndSanitising) {
  const std::string a = tee_snapshot_file_name("/r/src/my file(1).rs");
  // The accented letter takes two bytes and the euro sign three, yet each becomes one underscore:
  // with the space that makes three, not six. Replacement therefore goes by character, not by
  // byte.
  const std::string b = tee_snapshot_file_name("/r/src/caf\xC3\xA9 \xE2\x82\xAC.rs");
  const auto first = split_snapshot_name(a);
  const auto second = split_snapshot_name(b);
  ASSERT_TRUE(first && second) << a << " " << b;
  EXPECT_EQ(first->second, "my_file_1_.rs");
  EXPECT_EQ(second->second, "caf___.rs");
  // The two names must be requested back to back, as another request in between would use up a
  // number.
  EXPECT_EQ(second->first, first->first + 1);
  // A name that is not valid UTF-8, or a path ending in a slash and so without a name, falls back
  // to "file".
  EXPECT_TRUE(tee_snapshot_file_name("/r/bad\xFF.rs").ends_with("-file"));
  EXPECT_TRUE(tee_snapshot_file_name("/r/dir/").ends_with("-file"));
  EXPECT_TRUE(tee_snapshot_file_name("keep-._.x").ends_with("-keep-._.x"));
}

TEST(TeeNotes, EveryOutcome) {
  EXPECT_EQ(tee_note(TeeNotTaken{}), std::nullopt);
  EXPECT_EQ(tee_note(TeeSkippedTooLarge{1048577, 1048576}).value(),
            "Tee snapshot skipped: original file is 1048577 bytes, above 1048576 byte cap.");
  EXPECT_EQ(tee_note(TeeWarning{"boom"}).value(), "Tee snapshot warning: boom; edit still proceeded.");
  EXPECT_EQ(tee_note(TeeSnapshot{"/r/src/a.rs", "/r/.tessarin/tee/1-000001-a.rs", "/r"}).value(),
            "Tee snapshot: `.tessarin/tee/1-000001-a.rs` preserves `src/a.rs` before this write.");
  EXPECT_EQ(tee_display_path("/r/", "/r/src/a.rs"), "src/a.rs");
  // "/rx" begins with the text "/r" but is another folder, so the path is shown whole.
  EXPECT_EQ(tee_display_path("/r", "/rx/a.rs"), "/rx/a.rs");
  EXPECT_EQ(tee_display_path("/r", "/elsewhere/a\\b.rs"), "/elsewhere/a/b.rs");
}

// Where the snapshot lands, for trees made on disk.
TEST(TeeRoots, NearestMarkerWinsAndTheWalkStopsAtTheRepositoryRoot) {
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  testkit::GitRepo repo(base / "repo");
  dir.write("repo/src/deep/a.rs", "a");
  dir.write("repo/nested/b.rs", "b");
  testkit::GitRepo nested(base / "repo" / "nested");
  dir.write("repo/own/.tessarin/keep", "");
  dir.write("repo/own/c.rs", "c");
  dir.write("plain/sub/d.rs", "d");
  dir.write("dataonly/.tessarin/keep", "");
  dir.write("dataonly/e.rs", "e");
  struct Row {
    fs::path start;
    std::optional<fs::path> boundary;
    fs::path want;
  };
  // Both a nested repository and a bare .tessarin folder count as markers, and either beats the
  // boundary when it is nearer. The last row also shows that a trailing slash on the boundary is
  // dropped, since "plain/" and "plain" compare unequal as paths.
  const std::vector<Row> rows = {
      {base / "repo/src/deep", base / "repo", base / "repo"},
      {base / "repo/nested", base / "repo", base / "repo/nested"},
      {base / "repo/own", base / "repo", base / "repo/own"},
      {base / "dataonly", std::nullopt, base / "dataonly"},
      // No marker up to the boundary: the boundary is the root, not a folder above it.
      {base / "plain/sub", base / "plain", base / "plain"},
      {base / "plain/sub", base / "plain/", base / "plain"},
  };
  for (const auto& r : rows) EXPECT_EQ(find_tee_root(r.start, r.boundary), r.want) << r.start;
  // Without a boundary and without a marker anywhere, the start folder (the
  // temp folder has none above it unless the machine's /tmp does).
  const fs::path start = base / "plain/sub";
  const fs::path got = find_tee_root(start, std::nullopt);
  EXPECT_TRUE(got == start || fs::exists(got / ".git") || fs::exists(got / ".tessarin")) << got;

  // The file lies two folders below the root, and the snapshot still goes to the root's own tee
  // folder, which this call has to create.
  const auto outcome = take_tee_snapshot(base / "repo/src/deep/a.rs", base / "repo");
  ASSERT_TRUE(std::holds_alternative<TeeSnapshot>(outcome));
  EXPECT_EQ(names_in(base / "repo/.tessarin/tee").size(), 1u);
  EXPECT_EQ(platform::read_file(std::get<TeeSnapshot>(outcome).snapshot).value(), "a");
}

TEST(TeeSnapshots, CapModesAndRetention) {
  testkit::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // The cap is inclusive: 1048576 bytes are still copied, one more is skipped.
  const fs::path exact = dir.write("exact.bin", std::string(1048576, 'x'));
  const fs::path over = dir.write("over.bin", std::string(1048577, 'x'));
  auto taken = take_tee_snapshot(exact, root);
  ASSERT_TRUE(std::holds_alternative<TeeSnapshot>(taken));
  EXPECT_EQ(fs::file_size(std::get<TeeSnapshot>(taken).snapshot), 1048576u);
  auto skipped = take_tee_snapshot(over, root);
  ASSERT_TRUE(std::holds_alternative<TeeSkippedTooLarge>(skipped));
  EXPECT_EQ(std::get<TeeSkippedTooLarge>(skipped).size, 1048577u);
  EXPECT_EQ(std::get<TeeSkippedTooLarge>(skipped).cap, 1048576u);
  // A missing original means there is nothing to preserve, so it is no warning.
  EXPECT_TRUE(std::holds_alternative<TeeNotTaken>(take_tee_snapshot(root / "missing.rs", root)));

  for (mode_t mode : {mode_t{0755}, mode_t{0600}}) {
    const fs::path f = dir.write("m" + std::to_string(mode) + ".sh", "#!/bin/sh\n");
    // Set explicitly because the mode of a newly written file depends on the umask.
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    auto s = take_tee_snapshot(f, root);
    ASSERT_TRUE(std::holds_alternative<TeeSnapshot>(s));
    struct stat st;
    ASSERT_EQ(::stat(std::get<TeeSnapshot>(s).snapshot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }

  // 25 snapshots into an emptied folder keep the 20 latest; a folder and a
  // link in it are left alone.
  const fs::path tee = root / ".tessarin" / "tee";
  // The three snapshots taken above would otherwise count towards the limit of 20.
  fs::remove_all(tee);
  const fs::path src = dir.write("src.rs", "fn a() {}\n");
  std::vector<std::string> made;
  for (int i = 0; i < 25; ++i) {
    // The source never changes, yet each call makes a new snapshot; equal content is not merged.
    auto s = take_tee_snapshot(src, root);
    ASSERT_TRUE(std::holds_alternative<TeeSnapshot>(s));
    made.push_back(std::get<TeeSnapshot>(s).snapshot.filename().string());
    // Waits for the first snapshot because that call recreates the removed tee folder.
    if (i == 0) {
      fs::create_directory(tee / "a-folder");
      fs::create_symlink(src, tee / "a-link");
    }
  }
  // Entries 5 to 24 of the 25 remain. The folder and the link come on top and take none of the 20
  // places.
  std::vector<std::string> want(made.end() - 20, made.end());
  want.push_back("a-folder");
  want.push_back("a-link");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(tee), want);

  // Equal times: the names decide, oldest first.
  for (const char* n : {"b", "a", "c"}) dir.write(std::string(".tessarin/tee/") + n, "");
  struct timeval old_times[2] = {{1, 0}, {1, 0}};
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(::utimes((tee / n).c_str(), old_times), 0);
  // 20 snapshots and three files dated one second after the epoch make 23 against a limit of 20,
  // so exactly those three go.
  ASSERT_TRUE(prune_tee_snapshots(tee).ok());
  auto left = names_in(tee);
  EXPECT_EQ(std::count(left.begin(), left.end(), "a"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "b"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "c"), 0);
  // The 20 snapshots plus the folder and the link.
  EXPECT_EQ(left.size(), 22u);
  EXPECT_FALSE(prune_tee_snapshots(root / "no-such-folder").ok());
}

// Linked snapshots keep their originals' times, here oldest for the newest
// snapshots: retention still keeps the twenty taken last, and a foreign
// file goes by its own time. A linked snapshot of a write that did not
// happen becomes a copy, so the live file has one link again.
TEST(TeeSnapshots, LinkedSnapshotsAreKeptByTheirOwnTime) {
  testkit::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path tee = root / ".tessarin" / "tee";
  std::vector<std::string> made;
  for (int i = 0; i < 25; ++i) {
    const fs::path f = dir.write("src/f" + std::to_string(i) + ".rs", "fn f" + std::to_string(i) + "() {}\n");
    // File 0 is dated 2000000000 and file 24 is dated 1999976000, so ordering by modification time
    // would keep the first snapshots and drop the last ones.
    struct timeval times[2] = {{2'000'000'000 - i * 1000, 0}, {2'000'000'000 - i * 1000, 0}};
    ASSERT_EQ(::utimes(f.c_str(), times), 0);
    platform::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    auto s = take_tee_snapshot_from(fd.get(), st, f, root, TeeForm::LinkReplaced);
    ASSERT_TRUE(std::holds_alternative<TeeSnapshot>(s));
    const TeeSnapshot& snap = std::get<TeeSnapshot>(s);
    ASSERT_TRUE(snap.linked);
    struct stat linked;
    ASSERT_EQ(::stat(snap.snapshot.c_str(), &linked), 0);
    // The same inode shows that this is a hard link and not a copy.
    EXPECT_EQ(linked.st_ino, st.st_ino);
    made.push_back(snap.snapshot.filename().string());
    if (i == 0) {
      // Later than any time here.
      dir.write(".tessarin/tee/foreign", "x");
      struct timeval late[2] = {{2'100'000'000, 0}, {2'100'000'000, 0}};
      ASSERT_EQ(::utimes((tee / "foreign").c_str(), late), 0);
    }
  }
  // Twenty-six entries: the foreign file is newest by its own time, then
  // the nineteen snapshots taken last.
  std::vector<std::string> want(made.end() - 19, made.end());
  want.push_back("foreign");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(tee), want);

  const fs::path live = dir.write("src/live.rs", "fn live() {}\n");
  platform::UniqueFd fd(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // Not const, because turning the link into a copy also updates this outcome, as the cleared
  // linked flag below shows.
  TeeOutcome kept = take_tee_snapshot_from(fd.get(), st, live, root, TeeForm::LinkReplaced);
  ASSERT_TRUE(std::holds_alternative<TeeSnapshot>(kept));
  ASSERT_TRUE(keep_linked_snapshot_as_copy(kept));
  EXPECT_FALSE(std::get<TeeSnapshot>(kept).linked);
  struct stat now;
  ASSERT_EQ(::stat(live.c_str(), &now), 0);
  EXPECT_EQ(now.st_nlink, 1u);
  dir.write("src/live.rs", "changed in place\n");
  // An in-place write reaches every name of an inode, so the old text survives only if the
  // snapshot has its own.
  EXPECT_EQ(platform::read_file(std::get<TeeSnapshot>(kept).snapshot).value(), "fn live() {}\n");
}

TEST(TeeSnapshots, LinksAndBlockersBecomeWarningsAndCopyNothingOut) {
  testkit::TempDir dir;
  testkit::TempDir outside;
  const fs::path root = fs::canonical(dir.path());
  const fs::path out = fs::canonical(outside.path());
  const fs::path file = dir.write("src/a.rs", "fn a() {}\n");

  // "tee" is a file.
  dir.write(".tessarin/tee", "not a folder");
  auto blocked = take_tee_snapshot(file, root);
  ASSERT_TRUE(std::holds_alternative<TeeWarning>(blocked));
  EXPECT_EQ(std::get<TeeWarning>(blocked).message, "could not create tee directory: Not a directory");

  // ".tessarin" is a link out of the project.
  fs::remove_all(root / ".tessarin");
  // The link leads to a real, writable folder, so following it would succeed and put snapshots
  // outside the project. The empty listing below proves that this did not happen.
  fs::create_directory_symlink(out, root / ".tessarin");
  auto linked = take_tee_snapshot(file, root);
  ASSERT_TRUE(std::holds_alternative<TeeWarning>(linked));
  EXPECT_EQ(std::get<TeeWarning>(linked).message,
            "could not create tee directory: ensuring tessarin data dir at " + (root / ".tessarin").string() +
                ": Not a directory");  // a link opened as a folder without following it
  EXPECT_TRUE(names_in(out).empty());
  // Removes the link itself, not the folder it points to.
  fs::remove(root / ".tessarin");

  // "tee" is a link out.
  fs::create_directory(root / ".tessarin");
  fs::create_directory_symlink(out, root / ".tessarin" / "tee");
  auto tee_linked = take_tee_snapshot(file, root);
  ASSERT_TRUE(std::holds_alternative<TeeWarning>(tee_linked));
  // Shorter than the text above because the data folder opens this time and only the step into
  // "tee" fails.
  EXPECT_EQ(std::get<TeeWarning>(tee_linked).message, "could not create tee directory: Not a directory");
  EXPECT_TRUE(names_in(out).empty());

  // The original is a link out, or a folder: not followed, not copied.
  const fs::path secret = outside.write("secret.rs", "secret\n");
  fs::create_symlink(secret, root / "src" / "link.rs");
  // "tee" still links out at this point, yet the warning is about the original. The check of the
  // original has to come first for this message to appear.
  auto target_link = take_tee_snapshot(root / "src" / "link.rs", root);
  ASSERT_TRUE(std::holds_alternative<TeeWarning>(target_link));
  EXPECT_EQ(std::get<TeeWarning>(target_link).message, (root / "src" / "link.rs").string() + " is not a regular file");
  auto folder = take_tee_snapshot(root / "src", root);
  ASSERT_TRUE(std::holds_alternative<TeeWarning>(folder));
  EXPECT_EQ(std::get<TeeWarning>(folder).message, (root / "src").string() + " is not a regular file");
}

TEST(DataDir, CreatedWithParentsOrTheErrorText) {
  testkit::TempDir dir;
  auto made = platform::ensure_data_dir(dir.path() / "a" / "b");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, dir.path() / "a" / "b" / ".tessarin");
  EXPECT_TRUE(fs::is_directory(*made));
  // A second call on an existing folder succeeds, so callers need not check beforehand.
  EXPECT_TRUE(platform::ensure_data_dir(dir.path() / "a" / "b").ok());
  const fs::path file = dir.write("plain", "x");
  // A regular file stands where the parent folder should be, so creating the data folder beneath
  // it fails.
  auto failed = platform::ensure_data_dir(file);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "ensuring tessarin data dir at " + (file / ".tessarin").string() + ": Not a directory");
}

}  // namespace
}  // namespace tessarin::edit_safety
