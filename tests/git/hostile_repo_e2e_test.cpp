// Repositories as a prober leaves them, through the built executable: a
// truncated loose object answers at once as a missing one does, and a
// folder whose `.git` file points at another repository is the work tree
// git reports on (`git status` and `git diff` are the oracle), databases
// shipped in the data folder run nothing of their own, a HEAD whose
// commit is gone is no unborn branch, a FIFO where git keeps a file, at
// the top or deeper in, or that the configuration names as a rules file,
// holds neither the load nor any answer, and an index
// claiming more entries than it holds, or an ignore file of hundreds of
// megabytes, costs no memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include "git/path_lists.h"
#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;
using Session = testkit::StdioSession;
// Every answer here comes in well under this, sanitizers and all; the
// fault was no answer ever.
constexpr int kAnswerMs = 30000;

void make_history(const testkit::GitRepo& repo) {
  repo.commit_files({{"src/A.java", "class A { void a() {} }\n"}, {"src/B.java", "class B { void b() {} }\n"}}, "one",
                    1700000000);
  repo.commit_files({{"src/A.java", "class A { void a() {} void a2() {} }\n"}}, "two", 1700000100);
}

fs::path loose_file(const testkit::GitRepo& repo, const std::string& rev) {
  const std::string id = repo.git({"rev-parse", rev});
  return repo.dir() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

TEST(HostileRepoE2e, ACutLooseBlobAnswersAsAMissingOne) {
  testkit::TempDir cut_dir, gone_dir, home_a, home_b;
  testkit::GitRepo cut(cut_dir.path()), gone(gone_dir.path());
  make_history(cut);
  make_history(gone);
  ASSERT_EQ(cut.git({"rev-parse", "HEAD:src/A.java"}), gone.git({"rev-parse", "HEAD:src/A.java"}));
  {
    const fs::path f = loose_file(cut, "HEAD:src/A.java");
    std::string bytes;
    {
      std::ifstream in(f, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes.substr(0, 10);
  }
  fs::remove(loose_file(gone, "HEAD:src/A.java"));

  Session a(fs::canonical(cut_dir.path()), home_a.path(), kAnswerMs);
  Session b(fs::canonical(gone_dir.path()), home_b.path(), kAnswerMs);
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"diff_symbols", {{"base", "HEAD~1"}, {"target", "HEAD"}}},
      {"what_changed", {{"git_ref", "HEAD~1"}}},
      {"what_changed", nlohmann::json::object()},
  };
  for (const auto& [tool, args] : calls) {
    const std::string missing = b.call_when_loaded(tool, args);
    EXPECT_NE(missing, "<no answer>") << tool << args.dump();
    EXPECT_EQ(a.call_when_loaded(tool, args), missing) << tool << args.dump();
  }
  // The session still answers after them.
  EXPECT_NE(a.call("health", nlohmann::json::object()), "<no answer>");
}

using testkit::answer_paths;
using testkit::git_paths;

TEST(HostileRepoE2e, AGitFileFolderIsTheWorkTreeGitReportsOn) {
  struct Case {
    std::string name;
    // Makes the folder to open from `target`'s repository; returns it.
    std::function<fs::path(const testkit::GitRepo&, const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"gitdir: a relative path to another repository",
       [](const testkit::GitRepo&, const fs::path& base) {
         const fs::path front = base / "front";
         fs::create_directories(front / "src");
         std::ofstream(front / ".git") << "gitdir: ../target/.git\n";
         std::ofstream(front / "src/A.java") << "class A {}\n";
         std::ofstream(front / "src/C.java") << "class C {}\n";
         return front;
       }},
      {"gitdir: an absolute path",
       [](const testkit::GitRepo& target, const fs::path& base) {
         const fs::path front = base / "front";
         fs::create_directories(front / "src");
         std::ofstream(front / ".git") << "gitdir: " << (target.dir() / ".git").string() << "\n";
         std::ofstream(front / "src/B.java") << "class B { void b2() {} }\n";
         return front;
       }},
      {"a worktree made by git worktree add",
       [](const testkit::GitRepo& target, const fs::path& base) {
         const fs::path wt = base / "wt";
         target.git({"worktree", "add", "-q", "-b", "side", wt.string()});
         std::ofstream(wt / "src/A.java") << "class A { void changed() {} }\n";
         fs::remove(wt / "src/B.java");
         return wt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir base, home;
    const fs::path root = fs::canonical(base.path());
    fs::create_directories(root / "target");
    testkit::GitRepo target(root / "target");
    make_history(target);
    // The target's own work tree has a change of its own, which must not show.
    std::ofstream(target.dir() / "src/B.java") << "class B { void only_in_target() {} }\n";
    const fs::path front = c.make(target, root);
    {
      Session s(front, home.path(), kAnswerMs);
      const std::string status = s.call_when_loaded("what_changed", nlohmann::json::object());
      const std::string since = s.call_when_loaded("what_changed", {{"git_ref", "HEAD~1"}});
      EXPECT_EQ(answer_paths(status), git_paths(target.git({"-C", front.string(), "status", "--porcelain", "-uall"}), true))
          << status;
      EXPECT_EQ(answer_paths(since),
                git_paths(target.git({"-C", front.string(), "diff", "--name-only", "HEAD~1"}), false))
          << since;
    }
  }
}

// A repository or an archive can ship the data folder's databases, made so
// that reading them never ends: a view in a table's place loops for
// ever, with INSTEAD OF triggers so that writes seem to work. Every tool
// still answers, and the session ends when its client goes.
TEST(HostileRepoE2e, DatabasesShippedInTheDataFolderRunNothing) {
  constexpr const char* kLoop =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT {} FROM c WHERE x < 0";
  const struct {
    const char* file;
    std::vector<std::pair<std::string, std::string>> views;  // name, its columns as the loop gives them
  } planted[] = {
      {"coupling.db", {{"coupling_meta", "CAST(x AS TEXT) AS key, 'v' AS value"}}},
      {"frecency.db",
       {{"meta", "CAST(x AS TEXT) AS key, 'v' AS value"},
        {"frecency", "CAST(x AS TEXT) AS path, x AS last_access_ts, x AS hit_count"}}},
      {"analytics.db", {{"analytics_meta", "CAST(x AS TEXT) AS key, 'v' AS value"}}},
  };
  testkit::TempDir dir, home;
  testkit::GitRepo repo(dir.path());
  make_history(repo);
  const fs::path data = fs::canonical(dir.path()) / ".tessarin";
  fs::create_directories(data);
  std::ofstream(data / ".gitignore") << "*\n";
  for (const auto& db : planted) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data / db.file).c_str(), &raw), SQLITE_OK);
    std::string sql;
    for (const auto& [name, columns] : db.views) {
      sql += fmt::format("CREATE VIEW {} AS {};", name, fmt::format(fmt::runtime(kLoop), columns));
      for (const char* op : {"INSERT", "UPDATE", "DELETE"})
        sql += fmt::format("CREATE TRIGGER {0}_{1} INSTEAD OF {1} ON {0} BEGIN SELECT 1; END;", name, op);
    }
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  Session s(fs::canonical(dir.path()), home.path(), kAnswerMs);
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"health", nlohmann::json::object()},
      {"search_files", {{"query", "A"}}},
      {"search_text", {{"query", "void"}}},
      {"get_file_context", {{"path", "src/A.java"}}},
      {"analyze_file_impact", {{"path", "src/A.java"}}},
      {"what_changed", {{"git_ref", "HEAD~1"}}},
      {"get_repo_map", nlohmann::json::object()},
      {"health", nlohmann::json::object()},
  };
  for (const auto& [tool, args] : calls) EXPECT_NE(s.call_when_loaded(tool, args), "<no answer>") << tool;
}

// `git status` is the oracle: it lists an unborn branch's staged files as
// added, and refuses a HEAD whose commit the repository no longer holds,
// which is then no answer that every file is uncommitted.
TEST(HostileRepoE2e, AHeadWhoseCommitIsGoneIsNoUnbornBranch) {
  struct Case {
    std::string name;
    std::function<void(const testkit::GitRepo&)> make;
    bool git_answers;
  };
  const std::vector<Case> cases = {
      {"an unborn branch with a staged file",
       [](const testkit::GitRepo& repo) {
         std::ofstream(repo.dir() / "U.java") << "class U {}\n";
         repo.git({"add", "U.java"});
       },
       true},
      {"the pack holding HEAD's commit removed",
       [](const testkit::GitRepo& repo) {
         make_history(repo);
         repo.git({"gc", "-q"});
         for (const auto& e : fs::directory_iterator(repo.dir() / ".git" / "objects" / "pack"))
           if (e.path().extension() == ".pack") fs::remove(e.path());
         std::ofstream(repo.dir() / "src/B.java") << "class B { void changed() {} }\n";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir, home;
    testkit::GitRepo repo(dir.path());
    c.make(repo);
    testkit::ProcessOptions opts;
    opts.args = {"-C", repo.dir().string(), "status", "--porcelain", "-uall"};
    opts.env = {{"GIT_CONFIG_NOSYSTEM", "1"}};
    const testkit::ProcessResult status = testkit::run_process(testkit::find_on_path("git"), opts);
    ASSERT_EQ(status.exit_code == 0, c.git_answers) << status.out;
    Session s(fs::canonical(dir.path()), home.path(), kAnswerMs);
    const std::string answer = s.call_when_loaded("what_changed", nlohmann::json::object());
    if (c.git_answers) {
      EXPECT_EQ(answer_paths(answer), git_paths(status.out, true)) << answer;
    } else {
      EXPECT_TRUE(answer.starts_with("Git change detection failed: git status failed: ")) << answer;
    }
  }
}

// A repository from a tarball can hold a FIFO where git keeps a file;
// libgit2 opens its files blocking, and so would wait for a writer for
// good. The session loads, every git answer says which file it is, and
// the index answers as it does without git.
TEST(HostileRepoE2e, AFifoWhereGitKeepsAFileHoldsNoAnswer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // where the FIFO is made (relative to the work tree), and the config
      // include that names it, when one does
      {".git/config", ""},
      {"elsewhere/fifo", "../elsewhere/fifo"},
      {".git/commondir", ""},
      {".git/index", ""},
      {".git/packed-refs", ""},
      {".git/info/exclude", ""},
      {".gitignore", ""},
      {".gitattributes", ""},
  };
  for (const auto& [where, include] : cases) {
    SCOPED_TRACE(where);
    testkit::TempDir dir, home;
    const fs::path root = fs::canonical(dir.path());
    testkit::GitRepo repo(root / "repo");
    make_history(repo);
    repo.git({"pack-refs", "--all"});
    std::ofstream(repo.dir() / "src/A.java") << "class A { void dirty() {} }\n";
    if (!include.empty()) repo.git({"config", "include.path", include});
    const fs::path fifo = repo.dir() / where;
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Session s(repo.dir(), home.path(), kAnswerMs);
    const std::string found = s.call_when_loaded("search_text", {{"query", "dirty"}});
    EXPECT_NE(found.find("src/A.java"), std::string::npos) << found;
    for (const auto& [tool, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"what_changed", nlohmann::json::object()},
             {"what_changed", {{"git_ref", "HEAD~1"}}},
             {"diff_symbols", {{"base", "HEAD~1"}, {"target", "HEAD"}}}}) {
      const std::string answer = s.call_when_loaded(tool, args);
      EXPECT_NE(answer.find(fmt::format("'{}' is not a regular file", fifo.lexically_normal().string())),
                std::string::npos)
          << tool << args.dump() << "\n"
          << answer;
    }
    EXPECT_NE(s.call("health", nlohmann::json::object()), "<no answer>");
    EXPECT_NE(s.call("analyze_file_impact", {{"path", "src/A.java"}}), "<no answer>");
  }
}

// A FIFO the repository's configuration names as its excludes or
// attributes file, which a status opens: the calls that read the working
// tree name it, and a diff of two commits, which reads neither, answers.
TEST(HostileRepoE2e, AFifoTheConfigurationNamesAsARulesFileHoldsNoAnswer) {
  for (const std::string key : {"core.excludesFile", "core.attributesFile"}) {
    SCOPED_TRACE(key);
    testkit::TempDir dir, home;
    const fs::path root = fs::canonical(dir.path());
    testkit::GitRepo repo(root / "repo");
    make_history(repo);
    std::ofstream(repo.dir() / "src/A.java") << "class A { void dirty() {} }\n";
    const fs::path fifo = root / "rules-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    repo.git({"config", key, fifo.string()});
    Session s(repo.dir(), home.path(), kAnswerMs);
    const std::string found = s.call_when_loaded("search_text", {{"query", "dirty"}});
    EXPECT_NE(found.find("src/A.java"), std::string::npos) << found;
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"git_ref", "HEAD~1"}}}) {
      const std::string answer = s.call_when_loaded("what_changed", args);
      EXPECT_NE(answer.find(fmt::format("'{}' is not a regular file", fifo.string())), std::string::npos)
          << args.dump() << "\n"
          << answer;
    }
    const std::string diff = s.call_when_loaded("diff_symbols", {{"base", "HEAD~1"}, {"target", "HEAD"}});
    EXPECT_NE(diff.find("src/A.java"), std::string::npos) << diff;
    EXPECT_NE(s.call("health", nlohmann::json::object()), "<no answer>");
  }
}

// The same below the top: an ignore or attributes file of a subfolder
// (the data folder's own too), a submodule's files, which a status opens
// as a repository, a loose reference a revision names, and a loose object.
// The calls that would read it name it; the others answer as they would
// without it, and none waits.
TEST(HostileRepoE2e, AFifoDeeperInTheRepositoryHoldsNoAnswer) {
  enum Call { Status = 1, RefDiff = 2, SymbolDiff = 4 };
  struct Case {
    std::string where;  // relative to the work tree; "blob" for HEAD:src/A.java's loose object
    std::string revision;
    int named;  // the calls that name it
  };
  const std::vector<Case> cases = {
      {"sub/.gitignore", "HEAD~1", Status | RefDiff},
      {"sub/deep/.gitignore", "HEAD~1", Status | RefDiff},
      // read to hash a file of its folder whose size is unchanged
      {"sub/.gitattributes", "HEAD~1", Status | RefDiff},
      {".tessarin/.gitignore", "HEAD~1", Status | RefDiff},
      {".git/modules/mod/config", "HEAD~1", Status | RefDiff},
      {".git/modules/mod/index", "HEAD~1", Status | RefDiff},
      {".git/refs/heads/other", "other", RefDiff | SymbolDiff},
      {".git/refs/heads/other", "HEAD~1", 0},
      {".git/refs/tags/v1", "v1", RefDiff | SymbolDiff},
      {".git/logs/HEAD", "@{-1}", RefDiff | SymbolDiff},
      {".git/logs/refs/heads/main", "HEAD@{1}", RefDiff | SymbolDiff},
      {".git/logs/HEAD", "HEAD~1", 0},
      {"blob", "HEAD~2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " " + c.revision);
    testkit::TempDir dir, home;
    const fs::path root = fs::canonical(dir.path());
    testkit::GitRepo repo(root / "repo");
    make_history(repo);
    repo.commit_files({{"sub/B.java", "class B {}\n"}, {"sub/deep/C.java", "class C {}\n"}}, "three", 1700000200);
    repo.git({"branch", "other"});
    repo.git({"tag", "v1", "HEAD~1"});
    if (c.where.starts_with(".git/modules/")) {
      testkit::GitRepo inner(root / "inner");
      inner.commit_files({{"M.java", "class M {}\n"}}, "m", 1700000300);
      repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.dir().string(), "mod"});
      repo.git({"commit", "-qm", "sub"});
    }
    std::ofstream(repo.dir() / "src/A.java") << "class A { void dirty() {} }\n";
    std::ofstream(repo.dir() / "sub/B.java") << "class D {}\n";
    const fs::path fifo = c.where == "blob" ? loose_file(repo, "HEAD:src/A.java") : repo.dir() / c.where;
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Session s(repo.dir(), home.path(), kAnswerMs);
    const std::string found = s.call_when_loaded("search_text", {{"query", "dirty"}});
    EXPECT_NE(found.find("src/A.java"), std::string::npos) << found;
    const std::string named = fmt::format("'{}' is not a regular file", fifo.lexically_normal().string());
    for (const auto& [call, tool, args] : std::vector<std::tuple<int, std::string, nlohmann::json>>{
             {Status, "what_changed", nlohmann::json::object()},
             {RefDiff, "what_changed", {{"git_ref", c.revision}}},
             {SymbolDiff, "diff_symbols", {{"base", c.revision}, {"target", "HEAD"}}}}) {
      const std::string answer = s.call_when_loaded(tool, args);
      EXPECT_NE(answer, "<no answer>") << tool << args.dump();
      EXPECT_EQ(answer.find(named) != std::string::npos, (c.named & call) != 0) << tool << args.dump() << "\n"
                                                                                << answer;
    }
    EXPECT_NE(s.call("health", nlohmann::json::object()), "<no answer>");
    EXPECT_NE(s.call("get_file_context", {{"path", "sub/deep/C.java"}}), "<no answer>");
  }
}

// The peak resident memory of a running process, in KiB (VmHWM).
long peak_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// An index whose header claims two billion entries in a few hundred bytes:
// libgit2 sizes its tables from that count before it finds the entries
// missing, half a gigabyte on every read. Every git answer fails as
// libgit2's own does, and the session's peak stays that of a sound copy.
TEST(HostileRepoE2e, AnIndexClaimingBillionsOfEntriesCostsNoMemory) {
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"what_changed", nlohmann::json::object()},
      {"what_changed", {{"git_ref", "HEAD~1"}}},
      {"what_changed", nlohmann::json::object()},
      {"diff_symbols", {{"base", "HEAD~1"}, {"target", "HEAD"}}},
  };
  auto run = [&](bool hostile, long& peak) {
    testkit::TempDir dir, home;
    testkit::GitRepo repo(dir.path());
    make_history(repo);
    std::ofstream(repo.dir() / "src/A.java") << "class A { void dirty() {} }\n";
    std::ofstream(repo.dir() / "src/C.java") << "class C {}\n";
    if (hostile) {
      std::fstream index(repo.dir() / ".git" / "index", std::ios::in | std::ios::out | std::ios::binary);
      index.seekp(8);
      index.write("\x7f\xff\xff\xff", 4);
    }
    Session s(fs::canonical(dir.path()), home.path(), kAnswerMs);
    EXPECT_NE(s.call_when_loaded("search_text", {{"query", "dirty"}}).find("src/A.java"), std::string::npos);
    std::vector<std::string> answers;
    for (const auto& [tool, args] : calls) answers.push_back(s.call_when_loaded(tool, args));
    peak = peak_kib(s.process().pid());
    return answers;
  };
  long sound_peak = 0, hostile_peak = 0;
  const std::vector<std::string> sound = run(false, sound_peak);
  const std::vector<std::string> hostile = run(true, hostile_peak);
  ASSERT_EQ(sound.size(), calls.size());
  EXPECT_NE(sound[0].find("src/C.java"), std::string::npos) << sound[0];
  const std::string invalid = "invalid data in index - invalid entry; class=Index (10)";
  EXPECT_EQ(hostile[0], "Git change detection failed: git status failed: " + invalid);
  EXPECT_EQ(hostile[1], "Git change detection failed: diff failed: " + invalid);
  // A diff of two commits reads no index.
  EXPECT_EQ(hostile[3], sound[3]);
  ASSERT_GT(sound_peak, 0);
  ASSERT_GT(hostile_peak, 0);
  EXPECT_LT(hostile_peak, sound_peak + 128 * 1024)
      << "sound " << sound_peak << " KiB, hostile " << hostile_peak << " KiB";
}

// An ignore file of a few hundred megabytes, sparse, as a tarball can hold
// one: read whole, each of the load's readers copied it several times over
// (three gigabytes ended in the kernel's out-of-memory kill), and libgit2
// reads it whole for every status. Past the limit it holds no rules and is
// never read: the status refuses it by name, and the session's peak stays
// that of a sound copy. libgit2 never reads `.ignore`: that status answers.
TEST(HostileRepoE2e, AnIgnoreFileOfHundredsOfMegabytesIsNotRead) {
  struct Row {
    std::string where;
    bool refused;
  };
  auto run = [](const Row& r, std::string& status) {
    testkit::TempDir dir, home;
    testkit::GitRepo repo(dir.path());
    make_history(repo);
    if (!r.where.empty()) {
      const fs::path p = repo.dir() / r.where;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "*.gen\n";
      fs::resize_file(p, std::uintmax_t{200} << 20);
    }
    Session s(fs::canonical(dir.path()), home.path(), kAnswerMs);
    const std::string found = s.call_when_loaded("search_symbols", {{"query", "a2"}});
    EXPECT_NE(found.find("src/A.java"), std::string::npos) << found;
    status = s.call_when_loaded("what_changed", nlohmann::json::object());
    EXPECT_NE(s.call("health", nlohmann::json::object()), "<no answer>");
    return peak_kib(s.process().pid());
  };
  std::string sound_status;
  const long sound = run({"", false}, sound_status);
  ASSERT_GT(sound, 0);
  const std::vector<Row> rows = {
      {".gitignore", true}, {"src/.gitignore", true}, {"src/.gitattributes", true},
      {".git/info/exclude", true}, {"src/.ignore", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    std::string status;
    const long peak = run(r, status);
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, sound + 128 * 1024) << "sound " << sound << " KiB, with the file " << peak << " KiB";
    if (r.refused) {
      EXPECT_TRUE(status.starts_with("Git change detection failed: git status failed: '")) << status;
      EXPECT_NE(status.find(r.where + "' is larger than 104857600 bytes; it is not read"), std::string::npos)
          << status;
    } else {
      EXPECT_NE(status.find(r.where), std::string::npos) << status;
    }
  }
}

}  // namespace
}  // namespace tessarin::git
