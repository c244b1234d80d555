// Edits through the built executable while other edits write the same file
// at once or another program saves it, and under a file-size limit: every
// answered success is on disk, no save is written over, and a write the
// limit stops fails alone while the server goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChangedReason = "file changed on disk since it was indexed; nothing was written";
const std::string kChanged = "Error writing src/lib.rs: " + std::string(kChangedReason);

testkit::ProcessOptions options(const fs::path& project, const fs::path& home, std::vector<std::string> args = {}) {
  testkit::ProcessOptions opts;
  opts.cwd = project;
  opts.args = std::move(args);
  opts.env = {{"TESSARIN_HOME", home.string()}, {"HOME", home.string()}, {"TESSARIN_NO_DAEMON", "1"}};
  return opts;
}

using Session = testkit::StdioSession;

std::string function(int i, int value) { return fmt::format("pub fn f{}() -> i32 {{\n    {}\n}}", i, value); }

TEST(EditRace, ParallelReplacesInOneFileKeepEveryAnsweredSuccess) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  std::string lib;
  for (int i = 0; i < 8; ++i) lib += function(i, i) + "\n\n";
  git.commit_files({{"src/lib.rs", lib}}, "start", 1700000000);
  Session s(testkit::tessarin_binary(), options(repo, fs::canonical(home.path())));
  ASSERT_EQ(s.call_when_loaded("get_symbol", {{"path", "src/lib.rs"}, {"name", "f0"}}).rfind("pub fn f0()", 0), 0u);

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(
          {"replace_symbol_body",
           {{"path", "src/lib.rs"}, {"name", fmt::format("f{}", i)}, {"new_body", function(i, round * 100 + i)}}});
    }
    const std::vector<std::string> answers = s.call_all(calls);
    const std::string disk = platform::read_file(repo / "src/lib.rs").value();
    int successes = 0;
    for (int i = 0; i < 8; ++i) {
      if (answers[i].rfind("Edit safety: ", 0) == 0) {
        ++successes;
        EXPECT_NE(disk.find(function(i, round * 100 + i)), std::string::npos) << "f" << i << " answered success\n"
                                                                              << disk;
      } else {
        EXPECT_EQ(answers[i], kChanged);
      }
    }
    EXPECT_GE(successes, 1);
  }
}

// A Python module of functions f0 … f{n-1}, function i returning values[i].
std::string python_module(const std::vector<int>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += fmt::format("def f{}():\n    return {}\n\n\n", i, values[i]);
  }
  return out;
}

// What python3 makes of the module: "name=value" for every function it
// defines, in name order, or the error it raised on the way.
std::string python_functions(const fs::path& python, const fs::path& module) {
  testkit::ProcessOptions opts;
  opts.args = {"-c",
               "import sys, types\n"
               "m = types.ModuleType('m')\n"
               "exec(compile(open(sys.argv[1]).read(), sys.argv[1], 'exec'), m.__dict__)\n"
               "print(' '.join(f'{k}={v()}' for k, v in sorted(vars(m).items()) if callable(v)))",
               module.string()};
  const testkit::ProcessResult r = testkit::run_process(python, opts);
  return r.exit_code == 0 ? r.out : "python3 failed: " + r.err;
}

bool answered_success(const std::string& answer) { return answer.rfind("Edit safety: ", 0) == 0; }

// A repository whose pkg/mod.py holds f0 … f7 (f{i} returning i) and a
// session that has served f0 from it.
class EightFunctionModule {
 public:
  explicit EightFunctionModule(fs::path python)
      : python_(std::move(python)), repo_(fs::canonical(tmp_.path()) / "repo"), git_(repo_) {
    git_.commit_files({{"pkg/mod.py", python_module({0, 1, 2, 3, 4, 5, 6, 7})}}, "start", 1700000000);
    session_.emplace(testkit::tessarin_binary(), options(repo_, fs::canonical(home_.path())));
    served_ = session_->call_when_loaded("get_symbol", {{"path", "pkg/mod.py"}, {"name", "f0"}}).rfind("def f0()", 0) == 0;
  }
  bool served() const { return served_; }
  fs::path module() const { return repo_ / "pkg/mod.py"; }
  std::string disk() const { return platform::read_file(module()).value(); }

  // Eight replaces sent at once, f{i} to return round * 100 + i; their answers.
  std::vector<std::string> eight_replaces(int round) {
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back({"replace_symbol_body",
                       {{"path", "pkg/mod.py"},
                        {"name", fmt::format("f{}", i)},
                        {"new_body", fmt::format("def f{}():\n    return {}", i, value(round, i))}}});
    }
    return session_->call_all(calls);
  }
  // What python3 reads from the module once every replace of `round` landed.
  static std::string functions_after(int round) {
    std::string want;
    for (int i = 0; i < 8; ++i) want += fmt::format("{}f{}={}", i == 0 ? "" : " ", i, value(round, i));
    return want + "\n";
  }
  std::string functions() const { return python_functions(python_, module()); }

 private:
  static int value(int round, int i) { return round * 100 + i; }

  fs::path python_;
  testkit::TempDir tmp_, home_;
  fs::path repo_;
  testkit::GitRepo git_;
  std::optional<Session> session_;
  bool served_ = false;
};

// Eight replaces of eight functions of one file at once, round after
// round: each one lands, the later ones on the bytes the earlier wrote.
TEST(EditRace, ParallelReplacesOfEightFunctionsInOneFileAllLand) {
  const fs::path python = testkit::find_on_path("python3");
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  EightFunctionModule m(python);
  ASSERT_TRUE(m.served());

  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::vector<std::string> answers = m.eight_replaces(round);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(answered_success(answers[i])) << "f" << i << ": " << answers[i];
    ASSERT_EQ(m.functions(), EightFunctionModule::functions_after(round)) << m.disk();
  }
}

// Another program saves the file while eight edits of it run: no edit
// writes over the save. Each edit lands or answers the changed-on-disk
// text, and the save is in the file unless an edit refused for it.
TEST(EditRace, ASaveByAnotherProgramDuringParallelEditsIsKept) {
  const fs::path python = testkit::find_on_path("python3");
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  EightFunctionModule m(python);
  ASSERT_TRUE(m.served());
  const std::string changed = "Error writing pkg/mod.py: " + std::string(kChangedReason);

  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string marker = fmt::format("def saved{}():\n    return {}\n", round, round);
    // The save reads the file and puts it back with one more function, by a
    // rename as editors save, after a pause that lands it among the edits.
    std::thread saver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
      const std::string now = m.disk() + marker;
      const fs::path side = m.module().parent_path() / ".mod.py.saving";
      std::ofstream(side, std::ios::binary) << now;
      fs::rename(side, m.module());
    });
    const std::vector<std::string> answers = m.eight_replaces(round);
    saver.join();
    bool refused = false;
    for (int i = 0; i < 8; ++i) {
      if (answers[i] == changed) {
        refused = true;
      } else {
        EXPECT_TRUE(answered_success(answers[i])) << "f" << i << ": " << answers[i];
      }
    }
    const std::string disk = m.disk();
    std::string shown;
    for (const auto& a : answers) shown += a.substr(0, 200) + "\n----\n";
    EXPECT_TRUE(refused || disk.find(marker) != std::string::npos) << disk << shown;
    EXPECT_EQ(m.functions().rfind("python3 failed", 0), std::string::npos) << disk;
  }
}

// Every edit tool at once on one file, each on its own functions: all
// answer success and all their changes are in the file, which still runs.
TEST(EditRace, EveryEditToolAtOnceOnOneFileAllLand) {
  const fs::path python = testkit::find_on_path("python3");
  if (python.empty()) GTEST_SKIP() << "no python3 on PATH";
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  constexpr int kRounds = 6;
  std::map<std::string, std::string> files;
  for (int round = 1; round <= kRounds; ++round) {
    files[fmt::format("pkg/m{}.py", round)] = python_module({0, 1, 2, 3, 4, 5, 6, 7, 8});
  }
  git.commit_files(files, "start", 1700000000);
  Session s(testkit::tessarin_binary(), options(repo, fs::canonical(home.path())));
  ASSERT_EQ(s.call_when_loaded("get_symbol", {{"path", "pkg/m1.py"}, {"name", "f0"}}).rfind("def f0()", 0), 0u);

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string path = fmt::format("pkg/m{}.py", round);
    auto at = [&](const char* name) { return nlohmann::json{{"path", path}, {"name", name}}; };
    auto with = [&](const char* name, nlohmann::json more) {
      nlohmann::json out = at(name);
      out.update(more);
      return out;
    };
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"replace_symbol_body", with("f0", {{"new_body", "def f0():\n    return 100"}})},
        {"insert_symbol", with("f1", {{"content", "def after1():\n    return 11"}})},
        {"delete_symbol", at("f2")},
        {"edit_within_symbol", with("f3", {{"old_text", "return 3"}, {"new_text", "return 33"}})},
        {"batch_edit",
         {{"edits",
           {with("f4", {{"operation", {{"type", "replace"}, {"new_body", "def f4():\n    return 44"}}}}),
            with("f5", {{"operation", {{"type", "delete"}}}})}}}},
        {"batch_insert",
         {{"content", "def before6():\n    return 66"}, {"position", "before"}, {"targets", {at("f6")}}}},
        {"batch_rename", with("f7", {{"new_name", "g7"}})},
        {"replace_symbol_body", with("f8", {{"new_body", "def f8():\n    return 88"}})},
    };
    const std::vector<std::string> answers = s.call_all(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_TRUE(answered_success(answers[i])) << calls[i].first << ": " << answers[i];
    }
    EXPECT_EQ(python_functions(python, repo / path),
              "after1=11 before6=66 f0=100 f1=1 f3=33 f4=44 f6=6 f8=88 g7=7\n")
        << platform::read_file(repo / path).value();
  }
}

// Another program saves the file in place, keeping its size, just after
// an edit (in the same second of its time): the next get_symbol serves the
// saved text, and a replace built from that text keeps the save.
TEST(EditRace, ASaveJustAfterAnEditShowsInGetSymbolAndSurvivesTheNextReplace) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  auto body = [](int let, int add) {
    return fmt::format("pub fn f() -> i32 {{\n    let a = {};\n    a + {}\n}}", let, add);
  };
  git.commit_files({{"src/lib.rs", body(10, 0) + "\n"}}, "start", 1700000000);
  Session s(testkit::tessarin_binary(), options(repo, fs::canonical(home.path())));
  ASSERT_EQ(s.call_when_loaded("get_symbol", {{"path", "src/lib.rs"}, {"name", "f"}}).rfind("pub fn f()", 0), 0u);

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string edited =
        s.call("replace_symbol_body", {{"path", "src/lib.rs"}, {"name", "f"}, {"new_body", body(10 + round, 0)}});
    ASSERT_EQ(edited.rfind("Edit safety: ", 0), 0u) << edited;
    // A plain write over the same inode, as an editor that truncates does.
    const std::string saved = body(20 + round, 0) + "\n";
    {
      platform::UniqueFd fd(::open((repo / "src/lib.rs").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(fd.ok());
      ASSERT_EQ(::write(fd.get(), saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
    }
    const std::string shown = s.call("get_symbol", {{"path", "src/lib.rs"}, {"name", "f"}});
    const std::size_t cut = shown.find("\n[fn, lines");
    ASSERT_NE(cut, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, cut), body(20 + round, 0));

    std::string from_it = shown.substr(0, cut);
    from_it.replace(from_it.find("a + 0"), 5, "a + 1");
    const std::string replaced =
        s.call("replace_symbol_body", {{"path", "src/lib.rs"}, {"name", "f"}, {"new_body", from_it}});
    EXPECT_EQ(replaced.rfind("Edit safety: ", 0), 0u) << replaced;
    EXPECT_EQ(platform::read_file(repo / "src/lib.rs").value(), body(20 + round, 1) + "\n");
  }
}

// The limit is set by the shell in 512-byte blocks (1024 in some shells):
// the file is larger either way, so its snapshot copy and the new content
// both reach it.
TEST(EditLimits, AFileSizeLimitFailsTheWriteAndTheServerGoesOn) {
  const fs::path sh = testkit::find_on_path("sh");
  if (sh.empty()) GTEST_SKIP() << "no sh on PATH";
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  std::string big = "pub fn big() -> i32 {\n    1\n}\n";
  for (int i = 0; i < 2500; ++i) big += "\n// " + std::string(100, 'x');
  big += '\n';
  const std::string small = "pub fn small() -> i32 {\n    1\n}\n";
  git.commit_files({{"src/big.rs", big}, {"src/small.rs", small}}, "start", 1700000000);
  Session s(sh, options(repo, fs::canonical(home.path()),
                        {"-c", "ulimit -f 200 && exec \"$0\"", testkit::tessarin_binary().string()}));
  ASSERT_EQ(s.call_when_loaded("get_symbol", {{"path", "src/small.rs"}, {"name", "small"}}).rfind("pub fn small()", 0),
            0u);

  EXPECT_EQ(s.call("replace_symbol_body",
                   {{"path", "src/big.rs"}, {"name", "big"}, {"new_body", "pub fn big() -> i32 {\n    2\n}"}}),
            "Error writing src/big.rs: File too large");
  EXPECT_EQ(platform::read_file(repo / "src/big.rs").value(), big);
  for (const auto& e : fs::directory_iterator(repo / "src")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo / ".tessarin" / "tee", ec)) {
    EXPECT_EQ(platform::read_file(e.path()).value().size(), big.size()) << "a cut-off snapshot: " << e.path();
  }

  const std::string edited =
      s.call("replace_symbol_body",
             {{"path", "src/small.rs"}, {"name", "small"}, {"new_body", "pub fn small() -> i32 {\n    2\n}"}});
  EXPECT_EQ(edited.rfind("Edit safety: ", 0), 0u) << edited;
  EXPECT_EQ(platform::read_file(repo / "src/small.rs").value(), "pub fn small() -> i32 {\n    2\n}\n");

  const testkit::ProcessResult end = s.process().finish();
  EXPECT_EQ(end.signal, 0) << s.process().err();
  EXPECT_EQ(end.exit_code, 0) << s.process().err();
}

}  // namespace
}  // namespace tessarin::tools
