/*
 * Exercises the path of an edit from symbol lookup to disk and back into the index, on a real git
 * repository in a temporary folder. Text operations produce new content, route_and_write picks the
 * route, compares the disk with the expected bytes, keeps a snapshot in the tee folder, replaces
 * the file by rename and re-indexes it. Lower tests call atomic_write_with_tee and its batch form
 * directly. Many of them install a process-wide fault hook that fails a chosen step or lets
 * another program save in between, and they clear it before checking results.
 */
#include "tools/edit/apply/write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "edit_safety/paths.h"
#include "live_index/build/load.h"
#include "live_index/version/file_lookup.h"
#include "observability/observability.h"
#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/within.h"
#include "tools/edit/apply/write_route.h"

namespace tessarin::tools::edit {
namespace {

namespace fs = std::filesystem;
using live_index::WriteRoute;
using live_index::WriteRouteRequest;

std::string read(const fs::path& p) { return platform::read_file(p).value(); }

// A missing tee folder gives an empty list: with an error code passed, the iterator starts at the
// end instead of throwing. Tests use that to show that no snapshot was taken.
std::vector<fs::path> tee_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / ".tessarin" / "tee", ec)) out.push_back(e.path());
  return out;
}

// Goes by the .tmp ending alone, so a plain name such as notes.tmp is listed too. The folder must
// exist, since this iterator throws otherwise.
std::vector<std::string> dot_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the permission, set-id and sticky bits and drops the file type, so the result can be
  // compared with a plain mode such as 0640.
  return st.st_mode & 07777;
}

// A git repository loaded as a project.
class EditRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Resolving it first lets tests
    // compare root_ directly with the paths that writes report.
    root_ = fs::canonical(dir_.path()) / "repo";
    repo_ = std::make_unique<testkit::GitRepo>(root_);
    dir_.write("repo/src/lib.rs", "pub fn parse_config() {}\n\npub fn load() {}\n");
    dir_.write("repo/src/crlf.rs", "fn a() {}\r\nfn b() {}\r\n");
    // An unusual mode, so that a replacement created with default permissions would show up in the
    // later mode check.
    ASSERT_EQ(::chmod((root_ / "src/crlf.rs").c_str(), 0640), 0);
    auto loaded = live_index::load_project(root_);
    ASSERT_TRUE(loaded.ok());
    shared_ = *loaded;
  }
  // Looks the file up in the index as it is at this moment. An entry fetched earlier stays alive
  // through its shared pointer, so tests can hold the old content while a newer one is published.
  std::shared_ptr<const live_index::IndexedFile> indexed(const std::string& path) const {
    return live_index::get_file(*live_index::load_live_index(*shared_), path);
  }
  WriteRouteRequest request(const std::string& path) const {
    auto abs = edit_safety::resolve_edit_path(root_, path);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed resolve is
    // recorded here and the request goes on with an empty path.
    EXPECT_TRUE(abs.ok()) << abs.error().message();
    return WriteRouteRequest{path, abs.ok() ? *abs : fs::path(), root_, std::nullopt};
  }
  WriteGuard guard(std::optional<std::string_view> expected = std::nullopt) const {
    return WriteGuard{root_, root_, expected, "src/lib.rs"};
  }

  testkit::TempDir dir_;
  fs::path root_;
  std::unique_ptr<testkit::GitRepo> repo_;
  std::shared_ptr<live_index::SharedIndex> shared_;
};

TEST_F(EditRepo, ResolveEditWriteAndReindexEndToEnd) {
  const auto lib = indexed("src/lib.rs");
  ASSERT_TRUE(lib);
  auto missing = resolve_symbol_for_edit(*lib, "parse_confg", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Symbol not found: parse_confg did_you_mean: [parse_config]");

  auto load = resolve_symbol_for_edit(*lib, "load", std::nullopt, std::nullopt);
  ASSERT_TRUE(load.ok());
  // The body "pub fn load() {}" has 16 bytes and the added blank makes 17, which are the two
  // lengths in the message below.
  auto edit = edit_within_symbol_text(lib->content, load->symbol, "load", "{}", "{ }", false);
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(format_edit_within_result("src/lib.rs", "load", edit->count, edit->old_body_length, edit->new_body_length),
            "src/lib.rs \u2014 edited within `load` (1 replacement(s), 16 \u2192 17 bytes)");
  // The content the edit was computed from goes along as the expected bytes. This ties the write
  // to the version that was read and refuses it if the disk has moved on.
  auto written = route_and_write(*shared_, request("src/lib.rs"), edit->content, lib->content, lib->language);
  ASSERT_TRUE(written.ok()) << written.error().message();
  const std::string want = "pub fn parse_config() {}\n\npub fn load() { }\n";
  EXPECT_EQ(read(root_ / "src/lib.rs"), want);
  // Fetched anew, because lib still points at the entry from before the write.
  EXPECT_EQ(indexed("src/lib.rs")->content, want);
  EXPECT_FALSE(written->route.rerouted);
  EXPECT_EQ(format_worktree_route_lines(std::nullopt, written->route), "");

  const auto copies = tee_files(root_);
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy_name = copies[0].filename().string();
  // The copy's name is a run of digits, a dash, exactly six digits, a dash and the file's own
  // name. The checks below take it apart around this first dash.
  const std::size_t dash = copy_name.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_GT(dash, 0u);
  // The first non-digit being the dash itself proves that everything before it is a digit; the
  // check above rules out an empty run.
  EXPECT_EQ(copy_name.find_first_not_of("0123456789"), dash) << copy_name;
  EXPECT_EQ(copy_name.substr(dash + 7), "-lib.rs") << copy_name;
  EXPECT_EQ(copy_name.substr(dash + 1, 6).find_first_not_of("0123456789"), std::string::npos) << copy_name;
  EXPECT_EQ(read(copies[0]), "pub fn parse_config() {}\n\npub fn load() {}\n");
  const auto note = edit_safety::tee_note(written->tee);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "Tee snapshot: `.tessarin/tee/" + copies[0].filename().string() +
                       "` preserves `src/lib.rs` before this write.");

  const auto crlf = indexed("src/crlf.rs");
  auto a = resolve_symbol_for_edit(*crlf, "a", std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok());
  // The final argument selects CRLF, so the blank line and the line end added around the new
  // function match the rest of the file.
  const std::string inserted =
      insert_after_symbol(crlf->content, a->symbol.byte_start, a->symbol.byte_end, "fn c() {}", true);
  ASSERT_TRUE(route_and_write(*shared_, request("src/crlf.rs"), inserted, crlf->content, crlf->language).ok());
  EXPECT_EQ(read(root_ / "src/crlf.rs"), "fn a() {}\r\n\r\nfn c() {}\r\nfn b() {}\r\n");
  // The file is replaced by a new one through a rename, so its mode survives only if it is carried
  // over.
  EXPECT_EQ(mode_of(root_ / "src/crlf.rs"), 0640u);
  EXPECT_EQ(indexed("src/crlf.rs")->symbols.size(), 3u);
}

TEST_F(EditRepo, AFileChangedOnDiskSinceLoadingIsNotOverwritten) {
  const auto lib = indexed("src/lib.rs");
  dir_.write("repo/src/lib.rs", "pub fn newer() {}\n");
  // lib still holds the content from loading, while the disk now has another version, so the
  // comparison fails before a snapshot is made.
  auto r = route_and_write(*shared_, request("src/lib.rs"), "overwrite", lib->content, lib->language);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file changed on disk since it was indexed; nothing was written");
  EXPECT_EQ(read(root_ / "src/lib.rs"), "pub fn newer() {}\n");
  EXPECT_TRUE(tee_files(root_).empty());
  // The refused write must not refresh the index either; the entry keeps the content from loading.
  EXPECT_EQ(indexed("src/lib.rs")->content, lib->content);
  // A file deleted meanwhile counts as changed too.
  fs::remove(root_ / "src/lib.rs");
  EXPECT_EQ(atomic_write_with_tee(root_ / "src/lib.rs", "x", guard(lib->content)).error().message(),
            std::string(kChangedOnDisk));
  EXPECT_FALSE(fs::exists(root_ / "src/lib.rs"));
}

// Another program saves the target after the checks: while the new content
// is flushed (the re-check sees it) or just before the rename (the rename
// hands back what it replaced, which is put back). Its bytes stay, the write
// answers changed-on-disk and leaves no temporary. The same holds in a
// batch, whose writes stop there.
TEST_F(EditRepo, ASaveByAnotherProgramBeforeTheRenameIsKept) {
  using Step = platform::AtomicReplaceStep;
  // InPlace truncates and rewrites the same inode; ByRename puts a different inode under the name.
  // A check that watched only one of these would miss the other.
  enum class Save { InPlace, ByRename };
  auto save = [](const fs::path& target, Save how) {
    if (how == Save::InPlace) {
      std::ofstream(target) << "theirs\n";
      return;
    }
    // The side file lies in the target's folder, so the rename stays on one file system and swaps
    // the target in a single step.
    const fs::path side = target.parent_path() / ".saving";
    std::ofstream(side) << "theirs\n";
    fs::rename(side, target);
  };
  struct Row {
    const char* name;
    const char* target;  // the file the other program saves
    bool existed;
    Step at;
    Save how;
  };
  const Row rows[] = {
      {"a file changed while flushing", "src/lib.rs", true, Step::Flush, Save::InPlace},
      {"a file created while flushing", "src/new.rs", false, Step::Flush, Save::InPlace},
      {"a file rewritten in place just before the rename", "src/lib.rs", true, Step::Rename, Save::InPlace},
      {"a file replaced just before the rename", "src/lib.rs", true, Step::Rename, Save::ByRename},
      {"a file created just before the rename", "src/new.rs", false, Step::Rename, Save::ByRename},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = root_ / row.target;
    // Earlier rows leave "theirs" in the file, so each row has to start by putting known bytes
    // back.
    if (row.existed) dir_.write(fs::path("repo") / row.target, "pub fn mine() {}\n");
    const std::string before = row.existed ? read(target) : "";
    auto saved = std::make_shared<std::atomic<bool>>(false);
    // Returning 0 lets the step go on normally; the hook only uses the moment to save. The
    // exchange makes the save happen once, even if the same step is reached again.
    platform::set_atomic_replace_fault_for_testing([saved, target, row, save](Step at) {
      if (at == row.at && !saved->exchange(true)) save(target, row.how);
      return 0;
    });
    // For a file that does not exist yet there are no expected bytes. One that appears meanwhile
    // must still be refused rather than overwritten.
    std::optional<std::string_view> expected;
    if (row.existed) expected = before;
    auto r = atomic_write_with_tee(target, "ours\n", guard(expected));
    // The hook is process-wide, so it is cleared before the first ASSERT, which could leave the
    // test and pass the hook on to later ones.
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string(kChangedOnDisk));
    EXPECT_EQ(read(target), "theirs\n");
    EXPECT_TRUE(dot_temporaries(root_ / "src").empty());
    EXPECT_FALSE(fs::exists(root_ / "src/.saving"));
    // Clears the created file so that the next row for a new file starts without it; in the other
    // rows there is nothing to remove.
    fs::remove(root_ / "src/new.rs");
  }

  for (Step at : {Step::Flush, Step::Rename}) {
    SCOPED_TRACE(at == Step::Flush ? "batch, saved while flushing" : "batch, saved just before its rename");
    dir_.write("repo/src/lib.rs", "pub fn lib() {}\n");
    dir_.write("repo/src/b.rs", "fn b() {}\n");
    std::vector<GuardedWrite> writes = {{root_ / "src/lib.rs", "new lib\n", guard("pub fn lib() {}\n")},
                                        {root_ / "src/b.rs", "new b\n", guard("fn b() {}\n")}};
    // Flushes run at once, renames in order: b's is the second.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const fs::path b = root_ / "src/b.rs";
    platform::set_atomic_replace_fault_for_testing([calls, b, at, save](Step step) {
      // fetch_add gives the count before this call, so 1 means the second rename, which is b's.
      // For flushes the first one will do, whichever file it belongs to, as b's re-check is still
      // to come.
      if (step == at && calls->fetch_add(1) == (at == Step::Rename ? 1 : 0)) save(b, Save::ByRename);
      return 0;
    });
    GuardedWritesOutcome out = atomic_write_all_with_tee(writes);
    platform::set_atomic_replace_fault_for_testing(nullptr);
    EXPECT_EQ(out.written.size(), 1u);
    EXPECT_EQ(out.failure ? out.failure->message() : "", std::string(kChangedOnDisk));
    // A batch is not rolled back: the write before the failing one stays in place and is reported
    // in written.
    EXPECT_EQ(read(root_ / "src/lib.rs"), "new lib\n");
    EXPECT_EQ(read(b), "theirs\n");
    EXPECT_TRUE(dot_temporaries(root_ / "src").empty());
  }
}

// What writers killed before their rename left in a folder goes with the
// next edit there; files that only look like temporaries stay, however old.
TEST_F(EditRepo, AnEditRemovesStaleTemporariesFromItsFolder) {
  const auto lib = indexed("src/lib.rs");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const char* name :
       {".lib.rs.0123456789ab.tmp", ".gone.rs.abcdef012345.tmp", ".lib.rs.fedcba987654.tmp", "notes.tmp"}) {
    dir_.write(std::string("repo/src/") + name, "partial");
    // One file with a well-formed name keeps its fresh time while the others are made ten minutes
    // old, so neither age nor name alone may lead to removal.
    if (std::string_view(name) != ".lib.rs.fedcba987654.tmp") fs::last_write_time(root_ / "src" / name, old);
  }
  // Two writers' temporaries, named from the start as where unnamed files
  // cannot be made, whose writers are gone: their descriptors closed.
  std::vector<std::string> killed;
  // Failing the Unnamed step makes the replacement fall back to a named temporary, the only kind
  // that can be left behind in a folder.
  platform::set_atomic_replace_fault_for_testing(
      [](platform::AtomicReplaceStep at) { return at == platform::AtomicReplaceStep::Unnamed ? EOPNOTSUPP : 0; });
  for (const char* target : {"lib.rs", "gone.rs"}) {
    platform::UniqueFd folder(::open((root_ / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto staged = platform::create_replacement_at(folder.get(), target);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(platform::fill_replacement(*staged, "partial").ok());
    // Taking the name out leaves staged with an empty one, and the next line closes the
    // descriptor. The file then stays on disk with no writer, as after a killed process; the loop
    // below confirms it.
    killed.push_back(std::exchange(staged->tmp, {}));
    staged->fd = platform::UniqueFd();
  }
  platform::set_atomic_replace_fault_for_testing(nullptr);
  for (const std::string& name : killed) ASSERT_TRUE(fs::exists(root_ / "src" / name)) << name;
  ASSERT_TRUE(
      route_and_write(*shared_, request("src/lib.rs"), "pub fn parse_config() {}\n", lib->content, lib->language).ok());
  std::vector<std::string> left = dot_temporaries(root_ / "src");
  std::sort(left.begin(), left.end());
  // Both abandoned files are gone, including the one made for gone.rs, so the sweep covers the
  // folder and not just temporaries of the edited file. The listing is sorted because directory
  // order is unspecified.
  EXPECT_EQ(left, (std::vector<std::string>{".gone.rs.abcdef012345.tmp", ".lib.rs.0123456789ab.tmp",
                                            ".lib.rs.fedcba987654.tmp", "notes.tmp"}));
}

TEST_F(EditRepo, LinksOutOfTheRepositoryWriteNothingOutside) {
  testkit::TempDir outside;
  const fs::path victim = outside.write("victim.rs", "outside\n");
  const fs::path real = fs::canonical(outside.path());

  // A parent folder swapped for a link between resolving and writing.
  const auto req = request("src/lib.rs");
  // The request keeps the path resolved before the swap. The same string now leads through a link,
  // so only a check made at write time can notice it.
  fs::rename(root_ / "src", root_ / "src.real");
  fs::create_directory_symlink(real, root_ / "src");
  auto swapped = atomic_write_with_tee(req.absolute_path, "evil", guard());
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().message(), "path 'src/lib.rs' is outside the repository");
  EXPECT_FALSE(fs::exists(real / "lib.rs"));
  EXPECT_TRUE(tee_files(root_).empty());
  // Removes the link itself, not the folder it points to, so the real src can take its name back.
  fs::remove(root_ / "src");
  fs::rename(root_ / "src.real", root_ / "src");

  // A new file under a linked folder.
  fs::create_directory_symlink(real, root_ / "linkdir");
  EXPECT_FALSE(edit_safety::resolve_edit_path(root_, "linkdir/new.rs").ok());
  // Goes past resolve_edit_path, which already refused this path above, to show that the writer
  // checks for itself.
  auto under_link = atomic_write_with_tee(root_ / "linkdir" / "new.rs", "evil", guard());
  ASSERT_FALSE(under_link.ok());
  EXPECT_EQ(under_link.error().message(), "path 'src/lib.rs' is outside the repository");
  EXPECT_FALSE(fs::exists(real / "new.rs"));

  // A target that is itself a link out: the link is replaced, the outside file untouched.
  fs::create_symlink(victim, root_ / "src" / "out.rs");
  // Here the parent folder is inside the repository and only the last component is a link. The
  // rename replaces that name without following it, so the write succeeds.
  auto replaced = atomic_write_with_tee(root_ / "src" / "out.rs", "inside\n", guard());
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(edit_safety::tee_note(*replaced).value(),
            "Tee snapshot warning: " + (root_ / "src" / "out.rs").string() +
                " is not a regular file; edit still proceeded.");
  EXPECT_EQ(read(victim), "outside\n");
  EXPECT_FALSE(fs::is_symlink(root_ / "src" / "out.rs"));
  EXPECT_EQ(read(root_ / "src" / "out.rs"), "inside\n");
  // One entry means just victim.rs: no temporary and no new file was left outside by any of the
  // three attempts.
  EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);
}

TEST_F(EditRepo, AWriteFailingAtAnyStepKeepsTheTargetAndTheSnapshotAndLeavesNoTemporary) {
  std::size_t snapshots = 0;
  for (auto step : {platform::AtomicReplaceStep::Create, platform::AtomicReplaceStep::Write,
                    platform::AtomicReplaceStep::Flush, platform::AtomicReplaceStep::Rename}) {
    // Fails exactly one step per round with a full disk. The error text checked below must be the
    // system's own for that code.
    platform::set_atomic_replace_fault_for_testing([step](platform::AtomicReplaceStep at) { return at == step ? ENOSPC : 0; });
    auto r = atomic_write_with_tee(root_ / "src/lib.rs", "new", guard());
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::strerror(ENOSPC));
    EXPECT_EQ(read(root_ / "src/lib.rs"), "pub fn parse_config() {}\n\npub fn load() {}\n");
    EXPECT_TRUE(dot_temporaries(root_ / "src").empty());
    // The snapshots add up, from 1 after the first round to 4 after the last: a write keeps its
    // snapshot even when it fails as early as Create.
    EXPECT_EQ(tee_files(root_).size(), ++snapshots);
    // The snapshot is a copy: no second link keeps following the file.
    struct stat st;
    ASSERT_EQ(::stat((root_ / "src/lib.rs").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// More files than one flight of writes holds: each row's writes stop at
// its failure, the files from it on keep their bytes and have no snapshot
// (the failing one aside, as for a single write), and the retention walk
// keeps twenty snapshots.
TEST_F(EditRepo, ManyWritesGoInOrderUpToTheFirstFailure) {
  constexpr int kFiles = 300;
  struct Row {
    const char* name;
    // Creates are counted over the whole batch, so the number equals the index of the file whose
    // temporary fails.
    int create_fault;  // the Create step that fails, counted from 0; -1 for none
    int changed;       // the file changed on disk before the writes; -1 for none
    std::size_t written;
    std::string failure;
    int snapshot_past;  // the last file that may have a snapshot
  };
  // With the fault at 200, files 0 to 199 are written and file 200 already has its snapshot, so
  // that may be the last. With file 150 changed, the comparison fails before its snapshot, so 149
  // is the last.
  const Row rows[] = {
      {"all written", -1, -1, kFiles, "", kFiles - 1},
      {"a temporary that cannot be made", 200, -1, 200, std::strerror(ENOSPC), 200},
      {"a file changed on disk", -1, 150, 150, std::string(kChangedOnDisk), 149},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row without snapshots; leftovers from the row before would be counted in the
    // retention check.
    fs::remove_all(root_ / ".tessarin");
    std::vector<std::string> before(kFiles);
    std::vector<GuardedWrite> writes;
    for (int i = 0; i < kFiles; ++i) {
      before[i] = "fn m" + std::to_string(i) + "() {}\n";
      dir_.write("repo/src/many/m" + std::to_string(i) + ".rs", before[i]);
    }
    for (int i = 0; i < kFiles; ++i) writes.push_back({root_ / "src/many" / ("m" + std::to_string(i) + ".rs"), "new\n", guard(before[i])});
    // Changed after the guards were built, so the guard still expects the old bytes and the
    // mismatch is found on disk.
    if (row.changed >= 0) dir_.write("repo/src/many/m" + std::to_string(row.changed) + ".rs", "elsewhere\n");
    auto calls = std::make_shared<std::atomic<int>>(0);
    platform::set_atomic_replace_fault_for_testing([calls, &row](platform::AtomicReplaceStep at) {
      // The counter moves only at Create steps, because && skips it for the others. With -1 it
      // never matches and nothing fails.
      return at == platform::AtomicReplaceStep::Create && (*calls)++ == row.create_fault ? ENOSPC : 0;
    });
    GuardedWritesOutcome out = atomic_write_all_with_tee(writes);
    platform::set_atomic_replace_fault_for_testing(nullptr);
    EXPECT_EQ(out.written.size(), row.written);
    EXPECT_EQ(out.failure ? out.failure->message() : "", row.failure);
    for (int i = 0; i < kFiles; ++i) {
      // Before the stop a file has the new text. From there on it has its old bytes, except the
      // changed one, which must keep what the other program wrote.
      const std::string want = i < static_cast<int>(row.written) ? "new\n" : i == row.changed ? "elsewhere\n" : before[i];
      ASSERT_EQ(read(writes[i].path), want) << i;
    }
    for (std::size_t i = 0; i < out.written.size(); ++i) {
      ASSERT_TRUE(std::holds_alternative<edit_safety::TeeSnapshot>(out.written[i])) << i;
    }
    EXPECT_TRUE(dot_temporaries(root_ / "src/many").empty());
    const auto tees = tee_files(root_);
    EXPECT_EQ(tees.size(), std::min<std::size_t>(20, row.snapshot_past + 1));
    for (const auto& t : tees) {
      const std::string name = t.filename().string();
      // The name ends in something like "-m150.rs": the digits start two characters after the last
      // "-m", and stoi stops at the dot.
      const int file = std::stoi(name.substr(name.rfind("-m") + 2));
      EXPECT_LE(file, row.snapshot_past) << name;
    }
  }
}

// Copies created in `dir` from now on, counted when asked.
class CreationCount {
 public:
  // Non-blocking, so that reading an empty queue ends the count instead of hanging. Only creations
  // are watched, which includes hard links but not files renamed into the folder. The folder must
  // already exist.
  explicit CreationCount(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE), 0) << dir;
  }
  ~CreationCount() { ::close(fd_); }
  // Drains the queue, so a second call counts only what was created since the first.
  int take() {
    int count = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      // Records vary in length: a fixed header followed by len bytes of name. The step therefore
      // has to be worked out from each record.
      for (char* at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) ++count;
    }
    return count;
  }

 private:
  int fd_;
};

// A batch's snapshots into one tee folder that its own retention walk would
// delete are never written; what the folder holds after the batch, and every
// outcome, is as if each write had made its copy. Files 0, 3, 6 … lie in a
// nested repository with its own tee folder.
TEST_F(EditRepo, BatchSnapshotsThatRetentionWouldDeleteAreNotWritten) {
  constexpr int kFiles = 300;
  struct Row {
    const char* name;
    int rename_fault;  // the rename that fails, counted from 0; -1 for none
    bool nested_blocked;
    std::size_t written;
    // Counts of entries created, not of files left at the end. Retention deletes older copies, so
    // the final folder alone could not show how many were made.
    int root_copies, nested_copies;  // created in each tee folder
  };
  // In the first row 200 files belong to the root and 100 to the nested repository. Over three
  // flights that gives 20 + 20 + 20 = 60 copies and 20 + 20 + 14 = 54, where a copy per write
  // would give 300.
  const Row rows[] = {
      {"all written: twenty copies per folder and flight", -1, false, kFiles, 60, 54},
      // The failed write's snapshot, a link to its target, is made a copy: one entry more.
      {"a failed rename keeps the newest twenty up to it", 250, false, 250, 61, 60},
      {"a failed rename early in a flight", 130, false, 130, 43, 41},
      {"a folder that cannot be made warns for every write", -1, true, kFiles, 60, 0},
  };
  const fs::path nested = root_ / "src/nested";
  auto lies_nested = [](int i) { return i % 3 == 0; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / ".tessarin");
    fs::remove_all(nested);
    // A .git entry makes this folder a repository of its own, so files below it get their
    // snapshots here and not in the outer tee folder.
    dir_.write("repo/src/nested/.git", "gitdir: elsewhere\n");
    // The tee folders are made ahead of the batch because a watch can only be placed on a path
    // that exists.
    fs::create_directories(root_ / ".tessarin/tee");
    if (row.nested_blocked) {
      // A plain file under the folder's name keeps the directory from being made, which leads to
      // the warning checked at the end.
      dir_.write("repo/src/nested/.tessarin/tee", "in the way");
    } else {
      fs::create_directories(nested / ".tessarin/tee");
    }
    std::vector<GuardedWrite> writes;
    // Sized at once, so the strings stay where they are while guards built from views of them are
    // in use.
    std::vector<std::string> before(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      before[i] = "fn m" + std::to_string(i) + "() {}\n";
      const fs::path file = (lies_nested(i) ? nested : root_ / "src/many") / ("m" + std::to_string(i) + ".rs");
      dir_.write(fs::relative(file, dir_.path()).string(), before[i]);
    }
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = (lies_nested(i) ? nested : root_ / "src/many") / ("m" + std::to_string(i) + ".rs");
      writes.push_back({file, "new\n", guard(before[i])});
    }
    // Watching starts after the setup and before the batch, so only the batch's own entries are
    // counted.
    CreationCount root_created(root_ / ".tessarin/tee");
    std::optional<CreationCount> nested_created;
    if (!row.nested_blocked) nested_created.emplace(nested / ".tessarin/tee");
    auto calls = std::make_shared<std::atomic<int>>(0);
    platform::set_atomic_replace_fault_for_testing([calls, &row](platform::AtomicReplaceStep at) {
      // Fails the rename with the chosen index and no other; renames go in file order, so the
      // index is also the number of files written before it.
      return at == platform::AtomicReplaceStep::Rename && (*calls)++ == row.rename_fault ? EIO : 0;
    });
    GuardedWritesOutcome out = atomic_write_all_with_tee(writes);
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_EQ(out.written.size(), row.written);
    EXPECT_EQ(out.failure.has_value(), row.rename_fault >= 0);
    EXPECT_EQ(root_created.take(), row.root_copies);
    EXPECT_EQ(nested_created ? nested_created->take() : 0, row.nested_copies);

    // The failing write keeps its copy; the newest twenty per folder remain.
    const int last = row.rename_fault >= 0 ? row.rename_fault : kFiles - 1;
    for (const bool in_nested : {false, true}) {
      const fs::path tee = (in_nested ? nested : root_) / ".tessarin/tee";
      std::vector<int> want;
      // Walks back from the last file to collect the newest twenty of one folder. With all 300
      // written the nested ones are 297, 294 and so on down to 240. Inserting at the front keeps
      // the list ascending for the comparison.
      for (int i = last; i >= 0 && want.size() < 20; --i) {
        if (lies_nested(i) == in_nested) want.insert(want.begin(), i);
      }
      if (in_nested && row.nested_blocked) want.clear();
      std::vector<int> have;
      for (const auto& t : tee_files(in_nested ? nested : root_)) {
        const std::string name = t.filename().string();
        have.push_back(std::stoi(name.substr(name.rfind("-m") + 2)));
        // The number in the name ties a copy to its file, so this also catches a copy that holds
        // another file's bytes.
        EXPECT_EQ(read(t), before[have.back()]) << name;
      }
      std::sort(have.begin(), have.end());
      EXPECT_EQ(have, want) << tee;
    }
    // Every successful write must report a snapshot path, even one whose copy was skipped or has
    // been deleted since. Only the blocked folder gives a warning instead.
    for (std::size_t i = 0; i < out.written.size(); ++i) {
      const std::string suffix = "-m" + std::to_string(i) + ".rs";
      if (row.nested_blocked && lies_nested(static_cast<int>(i))) {
        EXPECT_EQ(edit_safety::tee_note(out.written[i]).value(),
                  "Tee snapshot warning: could not create tee directory: Not a directory; edit still proceeded.");
        continue;
      }
      const auto* snap = std::get_if<edit_safety::TeeSnapshot>(&out.written[i]);
      ASSERT_NE(snap, nullptr) << i;
      // The guard names the outer root for each file, yet the snapshot's root is the nearest
      // repository.
      EXPECT_EQ(snap->root, lies_nested(static_cast<int>(i)) ? nested : root_) << i;
      EXPECT_EQ(snap->snapshot.parent_path(), snap->root / ".tessarin/tee") << i;
      EXPECT_TRUE(snap->snapshot.filename().string().ends_with(suffix)) << i;
    }
  }
}

TEST_F(EditRepo, BadTargetsGiveTextsAndTouchNothing) {
  // A directory under the target's name: the write has to fail without removing it or leaving a
  // temporary beside it.
  fs::create_directory(root_ / "src" / "folder.rs");
  auto folder = atomic_write_with_tee(root_ / "src" / "folder.rs", "x", guard());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(fs::is_directory(root_ / "src" / "folder.rs"));
  EXPECT_TRUE(dot_temporaries(root_ / "src").empty());

  auto no_parent = atomic_write_with_tee(root_ / "nope" / "x.rs", "x", guard());
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), std::strerror(ENOENT));
  EXPECT_EQ(atomic_write_with_tee("x.rs", "x", guard()).error().message(), "path has no parent directory");
  // The explicit length of 7 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "/a".
  const std::string nul = (root_ / "src").string() + std::string("/a\0b.rs", 7);
  EXPECT_EQ(atomic_write_with_tee(nul, "x", guard()).error().message(),
            "cannot resolve path '" + nul + "': path contains a NUL byte");

  // A tee folder that cannot be made does not stop the write.
  dir_.write("repo/.tessarin/tee", "a file in the way");
  auto blocked = atomic_write_with_tee(root_ / "src/lib.rs", "pub fn z() {}\n", guard());
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(edit_safety::tee_note(*blocked).value(),
            "Tee snapshot warning: could not create tee directory: Not a directory; edit still proceeded.");
  EXPECT_EQ(read(root_ / "src/lib.rs"), "pub fn z() {}\n");

  // A new file: nothing to keep, created.
  auto fresh = atomic_write_with_tee(root_ / "src" / "new.rs", "fn n() {}\n", guard());
  ASSERT_TRUE(fresh.ok());
  // No file was there before, so there is nothing to copy. This is a separate outcome from a
  // failed snapshot and yields no note.
  EXPECT_TRUE(std::holds_alternative<edit_safety::TeeNotTaken>(*fresh));
  EXPECT_FALSE(edit_safety::tee_note(*fresh));
  EXPECT_EQ(read(root_ / "src" / "new.rs"), "fn n() {}\n");
}

TEST_F(EditRepo, AFileGoneBeforeTheReReadIsLoggedAndItsEntryKept) {
  ::setenv("SPDLOG_LEVEL", "info", 0);
  (void)observability::init_observability();
  const auto before = indexed("src/lib.rs");
  fs::remove(root_ / "src/lib.rs");
  testing::internal::CaptureStderr();
  // Called directly after the file is removed, which stands for a deletion between the write and
  // the re-read.
  reindex_after_write(*shared_, root_ / "src/lib.rs", "src/lib.rs", before->language);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("reindex_after_write: failed to re-read " + (root_ / "src/lib.rs").string() + ": " +
                        std::strerror(ENOENT)),
            std::string::npos)
      << logged;
  // Compares pointers, not content: the entry must be the very same object, neither dropped nor
  // rebuilt.
  EXPECT_EQ(indexed("src/lib.rs"), before);
}

// Refuses every route.
class RefusingHook final : public live_index::FeatureHook {
 public:
  // Marks the hook as one that decides routes, so its error becomes the answer of the whole write.
  bool routes() const override { return true; }
  Result<WriteRoute> route_write(const WriteRouteRequest&) const override {
    return Error("working directory '/elsewhere' is not a recognized worktree");
  }
};

// Counts after-write notices.
class CountingHook final : public live_index::FeatureHook {
 public:
  void after_write(const WriteRouteRequest&, const fs::path&) const override { ++heard; }
  // after_write is const, so the counter has to be mutable to change there; being atomic, it can
  // be raised from any thread.
  mutable std::atomic<int> heard{0};
};

TEST_F(EditRepo, ARoutingErrorWritesNothingAndTellsNoHook) {
  // A registry of the test's own, passed in explicitly, so the process-wide one keeps no hooks
  // from here.
  live_index::FeatureHookRegistry hooks;
  auto counting = std::make_shared<CountingHook>();
  hooks.add(counting);
  const auto lib = indexed("src/lib.rs");
  ASSERT_TRUE(route_and_write(*shared_, request("src/lib.rs"), "pub fn x() {}\n", lib->content, lib->language, hooks)
                  .ok());
  EXPECT_EQ(counting->heard.load(), 1);

  hooks.add(std::make_shared<RefusingHook>());
  // No expected bytes are given, so the refusal can only come from routing and not from a
  // comparison with the disk.
  auto refused = route_and_write(*shared_, request("src/lib.rs"), "changed", std::nullopt, lib->language, hooks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "working directory '/elsewhere' is not a recognized worktree");
  EXPECT_EQ(read(root_ / "src/lib.rs"), "pub fn x() {}\n");
  EXPECT_EQ(counting->heard.load(), 1);
  // The one snapshot is from the first write; routing is settled before a snapshot is taken, so
  // the refused write adds none.
  EXPECT_EQ(tee_files(root_).size(), 1u);
}

}  // namespace
}  // namespace tessarin::tools::edit
