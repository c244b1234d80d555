/*
 * Runs the scripts/check-layers Python script as a child process and judges it by exit status and
 * printed text. The table test builds a small source tree on disk for each row, points the script
 * at it through --root, and compares the result with the row. A second test points the same script
 * at the project's own source directory, so a forbidden include there fails the test run.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
  // Stays -1 when the script could not be started; no test expects that value, so such a run
  // cannot pass.
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

Result run_check_layers(const fs::path& root) {
  // The single quotes keep a path with spaces as one argument. 2>&1 sends stderr down the same
  // pipe, so a Python traceback also lands in the output and the line count.
  const std::string cmd = "python3 '" TESSARIN_SOURCE_DIR "/scripts/check-layers' --root '" + root.string() + "' 2>&1";
  Result r;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) r.output.append(buf.data(), n);
  // pclose waits for the child and returns a wait status, not an exit code, hence the decoding
  // below. The pipe has been read to its end by then.
  const int status = pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A throwaway repository root; removed even when an expectation fails.
class FixtureTree {
 public:
  FixtureTree() {
    std::random_device rd;
    // create_directory returns false when the name is already taken, so the loop draws another
    // number; other failures throw and end it.
    for (;;) {
      root_ = fs::temp_directory_path() / ("check-layers-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
      if (fs::create_directory(root_)) break;
    }
  }
  ~FixtureTree() {
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A copy would delete the same directory a second time, possibly while the other object still
  // uses it.
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  void write(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // script runs.
    std::ofstream(p) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Counts newline characters: "a\nb\n" gives 2, "a\nb" gives 1.
int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  int exit_code;
  std::vector<std::string> expected;  // each must appear in the output
  int lines;                          // reported lines; 0 means silent
};

}  // namespace

TEST(CheckLayers, Table) {
  // Target modules exist as folders in the rows that expect them, so an include
  // that should be ignored cannot pass merely because its target is missing.
  const std::vector<Case> cases = {
      {"downward include passes",
       {{"src/common/a.h", "#pragma once\n"}, {"src/tools/t.cpp", "#include \"common/a.h\"\n"}},
       0,
       {},
       0},
      {"include within the same module passes",
       {{"src/tools/a.h", "#pragma once\n"}, {"src/tools/deep/t.cpp", "#include \"tools/a.h\"\n"}},
       0,
       {},
       0},
      {"upward include fails naming file, line and both modules",
       {{"src/tools/x.h", "#pragma once\n"}, {"src/common/a.h", "#pragma once\n\n#include \"tools/x.h\"\n"}},
       1,
       {"src/common/a.h:3: module common includes tools (\"tools/x.h\"), which is higher"},
       1},
      {"spaced directive is still an include",
       {{"src/tools/x.h", "#pragma once\n"}, {"src/common/a.h", "  #  include \"tools/x.h\"\n"}},
       1,
       {"src/common/a.h:1: module common includes tools"},
       1},
      {"quoted non-module path passes",
       {{"src/parsing/p.cpp", "#include \"tree_sitter/api.h\"\n#include \"local.h\"\n"}},
       0,
       {},
       0},
      {"ordered name without a folder is not a module include",
       {{"src/common/a.h", "#include \"mcp/generated.h\"\n"}},
       0,
       {},
       0},
      {"commented-out upward include passes",
       {{"src/tools/x.h", "#pragma once\n"}, {"src/common/a.h", "  // #include \"tools/x.h\"\n"}},
       0,
       {},
       0},
      {"unknown module folder fails",
       {{"src/common/a.h", "#pragma once\n"}, {"src/stray/s.cpp", "#include \"common/a.h\"\n"}},
       1,
       {"src/stray is not in the module order"},
       1},
      {"two violations in two files are both reported",
       {{"src/mcp/m.h", "#pragma once\n"},
        {"src/tools/t.h", "#pragma once\n"},
        {"src/hash/h.cpp", "#include \"hash/h.h\"\n#include \"mcp/m.h\"\n"},
        {"src/git/g.cpp", "#include \"tools/t.h\"\n"}},
       1,
       {"src/hash/h.cpp:2: module hash includes mcp (\"mcp/m.h\")",
        "src/git/g.cpp:1: module git includes tools (\"tools/t.h\")"},
       2},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row keeps one row's files out of the next.
    FixtureTree tree;
    for (const auto& [rel, text] : c.files) tree.write(rel, text);
    const Result r = run_check_layers(tree.root());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    for (const std::string& piece : c.expected) EXPECT_NE(r.output.find(piece), std::string::npos) << r.output;
    // The substring checks above cannot notice surplus reports; the exact count does.
    EXPECT_EQ(count_lines(r.output), c.lines) << r.output;
  }
}

TEST(CheckLayers, RealTreeFollowsTheOrder) {
  const Result r = run_check_layers(TESSARIN_SOURCE_DIR);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}
