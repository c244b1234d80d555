// End to end: the official MCP TypeScript client drives the built binary on
// this checkout and checks the search tools against what grep finds.
#include <gtest/gtest.h>


#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/support.h"

namespace tessarin::tools::search_tools {
namespace {

std::vector<std::string> git_grep(const std::vector<std::string>& args) {
  testkit::ProcessOptions opts;
  opts.args = {"grep", "--untracked", "-I"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.cwd = testkit::source_dir();
  auto r = testkit::run_process("/usr/bin/git", opts);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST(SearchToolsSdk, OwnCheckout) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto node = testkit::find_on_path("node");

  nlohmann::json want;
  // The definition line as grep gives it.
  auto defs = git_grep({"-n", "-E", R"(^[A-Za-z].*\bparse_source\()", "--", "src/parsing/parse.cpp"});
  ASSERT_FALSE(defs.empty());
  want["parse_source_line"] = std::stoul(defs[0].substr(defs[0].find(':') + 1));
  // Files that call parse_u64, besides the one that defines it.
  std::vector<std::string> callers;
  for (const auto& f : git_grep({"-l", "-F", "parse_u64(", "--", "src/*.cpp"}))
    if (f != "src/common/text.cpp") callers.push_back(f);
  ASSERT_GE(callers.size(), 3u);
  want["parse_u64_callers"] = callers;
  // Every class deriving from FeatureHook by its plain name, at the line of
  // its base clause (a qualified base such as `live_index::FeatureHook` is
  // not an implements relation to the C++ reference query).
  const std::regex derived(R"(^([^:]+):(\d+):\s*(class|struct)\s+(\w+)(\s+final)?\s*:\s*public\s+FeatureHook\b)");
  nlohmann::json hooks = nlohmann::json::array();
  for (const auto& line : git_grep({"-n", "-E", "public FeatureHook", "--", "src"})) {
    std::smatch m;
    if (std::regex_search(line, m, derived)) hooks.push_back({{"name", m[4]}, {"path", m[1]}, {"line", std::stoul(m[2])}});
  }
  ASSERT_FALSE(hooks.empty());
  want["feature_hooks"] = hooks;
  // A header with a few includers; each shows in every format.
  want["dependents_target"] = "src/live_index/version/feature_hooks.h";
  std::vector<std::string> includers;
  for (const auto& f : git_grep({"-l", "-F", "#include \"live_index/version/feature_hooks.h\"", "--", "src"}))
    includers.push_back(f);
  ASSERT_FALSE(includers.empty());
  want["dependents_sample"] = includers;

  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "tools" / "search" / "search_tools_client.mjs").string(),
               testkit::tessarin_binary().string(), want.dump()};
  opts.cwd = testkit::source_dir();
  opts.env = {{"SPDLOG_LEVEL", "warn"}, {"TESSARIN_NO_DAEMON", "1"}};
  opts.unset_env = {"TESSARIN_AUTO_INDEX"};
  opts.timeout_ms = 240000;
  auto r = testkit::run_process(node, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::tools::search_tools
