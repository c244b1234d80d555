// End to end: the official MCP client asks the built server for the
// dependents of C headers and the callers of C functions, on copies of the
// tree-sitter grammars' C sources and on a Python package, and checks them
// against what git grep finds there, resolved as a compiler would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools::search_tools {
namespace {

namespace fs = std::filesystem;


// The files a compact find_dependents answer lists.
std::set<std::string> dependents_listed(const std::string& text) {
  // Reads rows such as `  src/lib.rs  (4 refs: call)` and keeps `src/lib.rs`. The two leading
  // spaces and the opening bracket leave out the header lines and a closing "... and 1 more
  // files". A path containing a space would not match.
  std::set<std::string> out;
  const std::regex row(R"(^  (\S+)  \()");
  for (const auto& line : testkit::output_lines(text)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out.insert(m[1]);
  }
  return out;
}

// "path:line" of each reference a compact find_references answer lists.
std::set<std::string> references_listed(const std::string& text) {
  // Rows hold only a line number, so the last file line seen supplies the path: `src/lib.rs`
  // followed by `  :11   [in fn caller]` gives `src/lib.rs:11`. Two references on one line
  // collapse into one entry, which matches the line-based results of git grep.
  std::set<std::string> out;
  bool body = false;
  std::string path;
  const std::regex at(R"(^  :(\d+))");
  for (const auto& line : testkit::output_lines(text)) {
    // Skips the provenance lines up to "3 references to ...". They aren't indented, so without
    // this they would be taken for file paths.
    if (!body) {
      body = std::regex_search(line, std::regex(R"(^\d+ references to )"));
      continue;
    }
    std::smatch m;
    if (std::regex_search(line, m, at)) {
      out.insert(path + ":" + std::string(m[1]));
    } else if (!line.empty() && line[0] != ' ') {
      path = line;
    }
  }
  return out;
}

// Returns one answer text per call, in the order of the calls, and gives the server a fresh home
// directory for each run. The failure check is an EXPECT because ASSERT needs a void function; on
// failure the empty result is stopped by the callers' size check.
std::vector<std::string> run_calls(const fs::path& repo, const nlohmann::json& calls) {
  testkit::TempDir home;
  const testkit::ProcessResult r =
      testkit::run_sdk_script("tests/tools/search/relations_sdk.mjs",
                              {testkit::tessarin_binary().string(), repo.string(), home.path().string(), calls.dump()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {};
  return nlohmann::json::parse(r.out).get<std::vector<std::string>>();
}

TEST(RelationsSdk, GrammarSourcesAgainstGitGrep) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  const fs::path modules = testkit::source_dir() / "node_modules";
  // Two grammars keep the run short; both hold a tree_sitter/parser.h.
  const std::vector<std::string> grammars = {"html", "css"};
  for (const auto& g : grammars) {
    if (!fs::exists(modules / ("tree-sitter-" + g) / "src" / "parser.c")) GTEST_SKIP() << "no tree-sitter-" << g;
  }
  testkit::TempDir tmp;
  // canonical requires an existing path, so it is applied to the temporary directory and not to
  // repo, which is created by the copying below.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  for (const auto& g : grammars) {
    const fs::path from = modules / ("tree-sitter-" + g) / "src";
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      const std::string ext = e.path().extension().string();
      // The layout under src is kept, giving paths such as html/src/tag.h, because quoted includes
      // are resolved relative to the including file.
      if (!e.is_regular_file() || (ext != ".c" && ext != ".h")) continue;
      const fs::path to = repo / g / "src" / fs::relative(e.path(), from);
      fs::create_directories(to.parent_path());
      fs::copy_file(e.path(), to);
    }
  }
  testkit::GitRepo git(repo);
  // git grep and ls-files work on tracked files, so the copies must be added before the expected
  // results are collected.
  git.git({"add", "-A"});
  git.git({"commit", "-q", "-m", "grammars"});

  // Each quoted include, looked up next to the including file.
  std::map<std::string, std::set<std::string>> includers;
  for (const auto& line : testkit::output_lines(git.git({"grep", "-n", "-E", R"re(^\s*#\s*include\s*")re"}))) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"re(^([^:]+):\d+:\s*#\s*include\s*"([^"]+)")re"))) continue;
    const fs::path file = m[1].str();
    // An include of "tree_sitter/parser.h" in a file under html/src becomes
    // html/src/tree_sitter/parser.h, so the two parser.h files stay apart. Normalising folds `..`
    // parts, which makes the keys match the paths from ls-files.
    const fs::path named = (repo / file.parent_path() / m[2].str()).lexically_normal();
    if (fs::exists(named)) includers[fs::relative(named, repo).string()].insert(file.string());
  }
  const std::vector<std::string> headers = testkit::output_lines(git.git({"ls-files", "*.h"}));
  // These two checks keep the comparison from passing on empty sets alone.
  ASSERT_GE(headers.size(), 6u);
  ASSERT_FALSE(includers["html/src/tag.h"].empty());

  // Call lines of the functions that tag.h defines, less their definitions.
  const std::vector<std::string> functions = {"tag_free", "tag_new", "tag_for_name", "tag_eq"};
  std::map<std::string, std::set<std::string>> calls;
  for (const auto& f : functions) {
    for (const auto& line : testkit::output_lines(git.git({"grep", "-n", "-w", f}))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^([^:]+):(\d+):(.*)$)"))) << line;
      const std::string code = m[3].str();
      // The name must be followed by a bracket, which drops other mentions. The next check drops
      // lines beginning with `static`, the definitions, while an indented call stays.
      if (!std::regex_search(code, std::regex("\\b" + f + R"(\s*\()"))) continue;
      if (std::regex_search(code, std::regex(R"(^static\b)"))) continue;
      calls[f].insert(m[1].str() + ":" + m[2].str());
    }
    ASSERT_FALSE(calls[f].empty()) << f;
  }

  // Headers come first and functions after them, and the checks below rely on this order. The
  // limits are set high because a capped list would look like missing files or lines.
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& h : headers) {
    requests.push_back({{"tool", "find_dependents"}, {"args", {{"path", h}, {"compact", true}, {"limit", 100}}}});
  }
  for (const auto& f : functions) {
    requests.push_back({{"tool", "find_references"},
                        {"args",
                         {{"name", f},
                          {"path", "html/src/tag.h"},
                          {"kind", "call"},
                          {"compact", true},
                          {"limit", 100},
                          {"max_per_file", 50}}}});
  }
  const auto texts = run_calls(repo, requests);
  ASSERT_EQ(texts.size(), requests.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // A header nobody includes gets an empty set from the map lookup, so its answer must list no
    // files.
    EXPECT_EQ(dependents_listed(texts[i]), includers[headers[i]]) << headers[i] << "\n" << texts[i];
  }
  for (std::size_t i = 0; i < functions.size(); ++i) {
    // Function answers start after the header answers: with six headers, the first one is
    // texts[6].
    const std::string& text = texts[headers.size() + i];
    EXPECT_EQ(references_listed(text), calls[functions[i]]) << functions[i] << "\n" << text;
  }
}

TEST(RelationsSdk, PythonPackageDependents) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  fs::copy(testkit::fixtures_dir() / "relations" / "python", repo, fs::copy_options::recursive);
  testkit::GitRepo git(repo);
  git.git({"add", "-A"});
  git.git({"commit", "-q", "-m", "package"});
  // The importing files as git grep lists them, less the third-party
  // urllib3.exceptions import.
  const std::map<std::string, std::set<std::string>> want = {
      {"app/utils.py", {"app/api/handlers.py", "app/views.py", "app/wild.py", "scripts/run.py"}},
      {"app/exceptions.py", {"app/views.py"}},
  };
  // Confirms that the fixture still holds the four utils imports before the server is asked. The
  // pattern accepts relative forms such as `from ..utils import` as well as `from app.utils
  // import`.
  ASSERT_EQ(testkit::output_lines(git.git({"grep", "-l", "-E", R"(^from (\.+|app\.)utils import)"})),
            (std::vector<std::string>{"app/api/handlers.py", "app/views.py", "app/wild.py", "scripts/run.py"}));
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& [path, _] : want) {
    requests.push_back({{"tool", "find_dependents"}, {"args", {{"path", path}, {"compact", true}}}});
  }
  const auto texts = run_calls(repo, requests);
  ASSERT_EQ(texts.size(), want.size());
  std::size_t i = 0;
  // Walks the same sorted map that built the requests, so index i belongs to the same path in both
  // loops; app/exceptions.py comes first.
  for (const auto& [path, files] : want) {
    EXPECT_EQ(dependents_listed(texts[i]), files) << path << "\n" << texts[i];
    ++i;
  }
}

}  // namespace
}  // namespace tessarin::tools::search_tools
