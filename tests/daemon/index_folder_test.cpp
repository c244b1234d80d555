// index_folder inside the daemon, on small real folders: refusals that
// change nothing, reloading in place, moving a session between projects,
// replay by key, and the registry put back when a step fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "daemon/index_folder.h"
#include "daemon/open_session.h"
#include "daemon/session_endpoints.h"
#include "daemon/registry.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/scoped_env.h"
#include "support/support.h"

namespace tessarin::daemon {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// Runs the daemon's index_folder call in this process, against a registry the fixture owns, and
// then reads the registry's maps to see what the call changed. Each test opens a session first and
// compares the answer's text with the projects, session lists and watcher flags left behind. The
// helpers copy what they need under a shared lock and let go of it before the next call into the
// daemon code. The folders are tiny, so the file and symbol counts in the answers can be worked
// out by hand.
const std::string kBlanks(18, ' ');

class DaemonIndexFolder : public ::testing::Test {
 protected:
  DaemonIndexFolder() {
    a_ = project("a", 2);
    b_ = project("b", 3);
  }
  // The fault hook captures test locals by reference, so it is cleared before anything else runs.
  // Session ids are copied under the lock and closed after it is released, because closing works
  // on the same registry and must not run while this thread holds sessions.mu.
  ~DaemonIndexFolder() override {
    set_index_folder_fault_for_testing(nullptr);
    std::vector<std::string> ids;
    {
      std::shared_lock lock(reg_.sessions.mu);
      for (const auto& [id, r] : reg_.sessions.map) ids.push_back(id);
    }
    for (const auto& id : ids) (void)close_session_in_registry(reg_, id);
  }

  // A folder with `n` Python files of one function each.
  fs::path project(const std::string& name, int n) {
    // One function per file makes files and symbols equal: project a gives 2 files and 2 symbols,
    // b gives 3 and 3.
    for (int i = 0; i < n; ++i) tmp_.write(name + "/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    return 1\n");
    // Canonical, because project ids and roots are compared with what the daemon derives from the
    // resolved path, and the temporary folder may itself lie behind a symlink.
    return fs::canonical(tmp_.path() / name);
  }
  std::string open(const fs::path& root) {
    auto r = open_session_blocking(reg_, {root.string(), "test", std::nullopt});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r->session_id;
  }
  Result<std::string> index(const std::string& session, const std::string& path,
                            std::optional<std::string> key = std::nullopt, bool reset = false) {
    return run_daemon_index_folder(reg_, session, tools::IndexFolderInput{path, std::move(key)}, reset);
  }
  std::set<std::string> project_ids() {
    std::shared_lock lock(reg_.projects.mu);
    std::set<std::string> out;
    for (const auto& [id, r] : reg_.projects.map) out.insert(id);
    return out;
  }
  // Null when no project is open for the root. The shared pointer keeps the record usable after
  // the lock is gone and after the project has left the map.
  std::shared_ptr<DaemonProjectRecord> record(const fs::path& root) {
    std::shared_lock lock(reg_.projects.mu);
    auto it = reg_.projects.map.find(project_id_for_root(root));
    return it == reg_.projects.map.end() ? nullptr : it->second;
  }
  // record() takes and releases projects.mu itself, so the lock here comes after it; holding it
  // across that call would lock the mutex twice in one thread.
  std::set<std::string> sessions_of(const fs::path& root) {
    auto r = record(root);
    if (!r) return {};
    std::shared_lock lock(reg_.projects.mu);
    return {r->session_ids.begin(), r->session_ids.end()};
  }
  std::string project_of(const std::string& session) {
    std::shared_lock lock(reg_.sessions.mu);
    return reg_.sessions.map.at(session)->project_id;
  }
  // True when the record has a watcher task and a cancel flag that is not set. A set flag means
  // the watcher was told to stop, even if its task object is still there.
  bool watched(const fs::path& root) {
    auto r = record(root);
    std::shared_lock lock(reg_.projects.mu);
    return r && r->watcher_task && r->cancel && !r->cancel->load();
  }

  // Members are destroyed in reverse order, so the registry goes before the temporary folder and
  // the runtime.
  runtime::Runtime rt_{2};
  testkit::TempDir tmp_;
  DaemonState reg_;
  fs::path a_;
  fs::path b_;
};

TEST_F(DaemonIndexFolder, RefusalsAndErrorsChangeNothing) {
  const std::string s = open(a_);
  const fs::path home = fs::canonical(tmp_.path()) / "home";
  fs::create_directories(home);
  fs::create_directory_symlink("/usr", tmp_.path() / "to-usr");
  ScopedEnv env("HOME", home.string());
  struct Row {
    std::string path;
    std::string refusal;
  };
  // The second field is the path named in the answer, which is the resolved one: a trailing slash
  // and a symlink to /usr both come back as /usr.
  const Row refused[] = {
      {"/", "/"}, {"/usr", "/usr"}, {"/usr/", "/usr"}, {home.string(), home.string()},
      {(tmp_.path() / "to-usr").string(), "/usr"},
  };
  for (const auto& row : refused) {
    // Key k1 is used again for five different paths and still gives the plain refusal each time,
    // so a refused call leaves nothing behind that a later one could conflict with.
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("k1")}) {
      auto r = index(s, row.path, key);
      ASSERT_TRUE(r.ok()) << row.path;
      EXPECT_EQ(*r, "Refused to index sensitive system path: " + row.refusal + "." + kBlanks +
                        "Use a project directory instead.");
    }
  }
  // Unlike a refusal, which is a successful call with a refusing text, this call and the next one
  // fail as errors.
  auto missing = index(s, "/nope", "k2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to canonicalize project root /nope");
  auto unknown = index("session-9", b_.string(), "k3");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown session 'session-9'");
  EXPECT_FALSE(fs::exists(b_ / ".tessarin"));  // no idempotency record
  // An empty key is not the same as no key: it is answered with an error text, and b is not
  // opened.
  auto empty = index(s, b_.string(), "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->starts_with("Idempotency error: ")) << *empty;
  EXPECT_EQ(project_ids(), std::set<std::string>{project_id_for_root(a_)});
  EXPECT_EQ(sessions_of(a_), std::set<std::string>{s});
}

TEST_F(DaemonIndexFolder, OwnRootReloadsInPlaceWithANewWatcher) {
  const std::string s = open(a_);
  const auto before = record(a_);
  // Kept apart because the record stays the same object while its cancel flag is replaced; the old
  // flag must end up set and the new one not.
  const auto old_cancel = before->cancel;
  // Read before the call to show that index_folder leaves last_seen_ms alone.
  const std::uint64_t seen = [&] {
    std::shared_lock lock(reg_.sessions.mu);
    return reg_.sessions.map.at(s)->last_seen_ms.load();
  }();
  tmp_.write("a/extra.py", "def more():\n    return 2\n");
  auto r = index(s, a_.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Indexed 3 files, 3 symbols.");
  EXPECT_TRUE(old_cancel->load());
  EXPECT_TRUE(watched(a_));
  EXPECT_EQ(record(a_), before);
  EXPECT_EQ(project_of(s), project_id_for_root(a_));
  std::shared_lock lock(reg_.sessions.mu);
  EXPECT_EQ(reg_.sessions.map.at(s)->last_seen_ms.load(), seen);
}

// The session's reset reaches the daemon with the call: the target's
// snapshot files go before it is opened or reloaded, and the answer says so.
TEST_F(DaemonIndexFolder, TheSessionsResetRemovesTheTargetsSnapshotFiles) {
  struct Case {
    const char* what;
    bool moved;  // the target is another project, opened by the call
  };
  for (const Case c : {Case{"own root", false}, Case{"another folder", true}}) {
    SCOPED_TRACE(c.what);
    const std::string s = open(a_);
    const fs::path target = c.moved ? b_ : a_;
    tmp_.write((target.filename() / ".tessarin/index.bin").string(), "not a snapshot");
    auto r = index(s, target.string(), std::nullopt, true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto lines = testkit::output_lines(*r);
    ASSERT_EQ(lines.size(), 3u) << *r;
    EXPECT_EQ(lines[0], c.moved ? "Indexed 3 files, 3 symbols." : "Indexed 2 files, 2 symbols.");
    // Only index.bin was written above, so one name is removed and the .tmp name is missing.
    EXPECT_EQ(lines[1], "Reset: scope=.tessarin/index.bin,.tessarin/index.bin.tmp | removed=1 | missing=1");
    EXPECT_TRUE(lines[2].starts_with("Runtime: mode=daemon_reused_session | ")) << lines[2];
    EXPECT_NE(lines[2].find("| session_id=" + s + " |"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("| reset_state=current_project:p"), std::string::npos) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("| index_state=index_folder_reset")) << lines[2];
    EXPECT_FALSE(fs::exists(target / ".tessarin/index.bin"));
    (void)close_session_in_registry(reg_, s);
  }
}

TEST_F(DaemonIndexFolder, MovingTheOnlySessionDropsTheOldProject) {
  const std::string s = open(a_);
  // Taken before the move, since the record leaves the map with the project.
  const auto a_cancel = record(a_)->cancel;
  auto r = index(s, b_.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Indexed 3 files, 3 symbols.");
  EXPECT_EQ(project_ids(), std::set<std::string>{project_id_for_root(b_)});
  EXPECT_TRUE(a_cancel->load());
  EXPECT_EQ(sessions_of(b_), std::set<std::string>{s});
  EXPECT_EQ(project_of(s), project_id_for_root(b_));
  EXPECT_TRUE(watched(b_));
  auto ctx = resolve_session_context(reg_, s);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->canonical_root, b_);
}

TEST_F(DaemonIndexFolder, MovingOneOfTwoSessionsKeepsTheOldProject) {
  const std::string s1 = open(a_);
  const std::string s2 = open(a_);
  const std::string s3 = open(b_);
  auto r = index(s1, b_.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(sessions_of(a_), std::set<std::string>{s2});
  EXPECT_EQ(sessions_of(b_), (std::set<std::string>{s1, s3}));
  EXPECT_TRUE(watched(a_));
  EXPECT_TRUE(watched(b_));
}

TEST_F(DaemonIndexFolder, AKeyReplaysTheSameRequestAndRefusesAnother) {
  const std::string s = open(a_);
  auto first = index(s, a_.string(), "key-1");
  ASSERT_TRUE(first.ok());
  const auto generation = record(a_)->index->project_generation.load();
  tmp_.write("a/extra.py", "def more():\n    return 2\n");
  auto again = index(s, a_.string(), "key-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);  // not reloaded: the new file is not counted
  EXPECT_EQ(record(a_)->index->project_generation.load(), generation);
  auto other = index(s, b_.string(), "key-1");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->starts_with("Idempotency conflict: ")) << *other;
  auto with_reset = index(s, a_.string(), "key-1", true);
  ASSERT_TRUE(with_reset.ok());
  EXPECT_TRUE(with_reset->starts_with("Idempotency conflict: ")) << *with_reset;
  // The daemon's own environment chooses nothing: the calling session sends its choice.
  for (const char* not_set : {"1", "true", " 1", "1 "}) {
    // Were the variable read, the request would differ from the stored one and the key would
    // conflict instead of replaying.
    ScopedEnv reset("TESSARIN_INDEX_FOLDER_RESET", not_set);
    auto r = index(s, a_.string(), "key-1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, *first) << not_set;
  }
}

// A failing step puts the registry back as it was before the call.
TEST_F(DaemonIndexFolder, AFailedStepUndoesTheMove) {
  struct Row {
    IndexFolderStep step;
    bool b_open_before;  // b already has a session of its own
  };
  // open_project is tried with b closed and reload with b already open; the watcher step is tried
  // in both states.
  const Row rows[] = {
      {IndexFolderStep::open_project, false},
      {IndexFolderStep::reload, true},
      {IndexFolderStep::start_watcher, false},
      {IndexFolderStep::start_watcher, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.step));
    SCOPED_TRACE(row.b_open_before);
    const std::string s = open(a_);
    std::optional<std::string> other;
    if (row.b_open_before) other = open(b_);
    int fired = 0;
    // fired goes up only at the step under test, so that step fails once and a second pass through
    // it in the same call is let through.
    set_index_folder_fault_for_testing([&](IndexFolderStep step) -> std::optional<Error> {
      if (step != row.step || fired++ > 0) return std::nullopt;
      return Error("injected failure");
    });
    auto r = index(s, b_.string(), "undo-key");
    set_index_folder_fault_for_testing(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "injected failure");
    EXPECT_EQ(sessions_of(a_), std::set<std::string>{s});
    EXPECT_EQ(project_of(s), project_id_for_root(a_));
    EXPECT_TRUE(watched(a_));
    if (other) {
      EXPECT_EQ(sessions_of(b_), std::set<std::string>{*other});
      EXPECT_TRUE(watched(b_));
    } else {
      EXPECT_EQ(record(b_), nullptr);
    }
    // The key is spent on the failure; a later call works.
    auto retry = index(s, b_.string());
    ASSERT_TRUE(retry.ok()) << retry.error().message();
    EXPECT_EQ(project_of(s), project_id_for_root(b_));
    (void)close_session_in_registry(reg_, s);
    if (other) (void)close_session_in_registry(reg_, *other);
    // The next row uses undo-key again, so records kept under .tessarin must go or it would meet
    // this row's.
    fs::remove_all(b_ / ".tessarin");
    fs::remove_all(a_ / ".tessarin");
    ASSERT_TRUE(project_ids().empty());
  }
}

}  // namespace
}  // namespace tessarin::daemon
