// An edit whose process is killed at the rename, through the built
// executable: the user's file keeps its old text whole, the temporary the
// killed writer named is removed by the next edit in that folder, and a
// user's file that merely looks like a temporary is kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;
using Session = testkit::StdioSession;

// The tracer that stops a process at a chosen system call; none when the
// machine has no strace.
std::optional<fs::path> strace_binary() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KilledWriteE2e, WhatAWriterKilledAtItsRenameLeftGoesWithTheNextEdit) {
  const auto strace = strace_binary();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  testkit::TempDir tmp, home;
  const std::string old_text = "class A {\n    int f() {\n        return 1;\n    }\n}\n";
  tmp.write("src/A.java", old_text);
  const std::string notes = ".A.java.0123456789ab.tmp";
  tmp.write("src/" + notes, "a user's notes\n");
  const fs::path project = fs::canonical(tmp.path());
  const fs::path src = project / "src";
  const std::map<std::string, std::string> env = {
      {"TESSARIN_HOME", fs::canonical(home.path()).string()}, {"HOME", fs::canonical(home.path()).string()},
      {"TESSARIN_NO_DAEMON", "1"}};
  auto replace_body = [](int value) {
    return nlohmann::json{{"path", "src/A.java"},
                          {"name", "f"},
                          {"new_body", "int f() {\n        return " + std::to_string(value) + ";\n    }"}};
  };
  {
    // Killed at the first rename in the source folder: the edit's own.
    testkit::ProcessOptions opts;
    opts.cwd = project;
    opts.env = env;
    opts.args = {"-f", "-qq", "-o", "/dev/null", "-P", src.string(), "-e", "trace=renameat2",
                 "-e", "inject=renameat2:signal=SIGKILL", testkit::tessarin_binary().string()};
    Session s(*strace, opts, 20000);
    ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "f"}}).find("src/A.java"), std::string::npos);
    EXPECT_EQ(s.call("replace_symbol_body", replace_body(2)), "<no answer>");
  }
  const std::vector<std::string> left = names_in(src);
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  std::string staged;
  for (const std::string& name : left) {
    if (name != "A.java" && name != notes) staged = name;
  }
  ASSERT_TRUE(staged.starts_with(".A.java.") && staged.ends_with(".tmp")) << staged;
  EXPECT_NE(platform::read_file(src / staged).value().find("return 2;"), std::string::npos);
  EXPECT_EQ(platform::read_file(src / "A.java").value(), old_text);

  Session s(project, home.path());
  ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "f"}}).find("src/A.java"), std::string::npos);
  const std::string text = s.call("replace_symbol_body", replace_body(3));
  ASSERT_EQ(text.rfind("Edit safety: ", 0), 0u) << text;
  EXPECT_EQ(names_in(src), (std::vector<std::string>{notes, "A.java"}));
  EXPECT_EQ(platform::read_file(src / notes).value(), "a user's notes\n");
  EXPECT_NE(platform::read_file(src / "A.java").value().find("return 3;"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::tools
