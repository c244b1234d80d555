// End to end: answers stay bounded on a repository with a one-line bundle,
// and counts, blanks inside a query and whole words agree with rg, through
// the built binary and the official MCP client (bounds_sdk.mjs).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// Most of a megabyte on one line, of one- to three-byte characters, so a
// window cut anywhere can land inside one.
std::string bundle_line() {
  std::string filler;
  while (filler.size() < 450000)
    filler +=
        "\xC3\xA9\xE2\x82\xAC"
        "ab ";
  return "window.__data=\"" + filler + "needle_mark" + filler + "\";\n";
}

TEST(BoundsSdk, LongLinesHugeQueriesAndRipgrepCounts) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  if (testkit::find_on_path("rg").empty()) GTEST_SKIP() << "rg is not installed";
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path() / "repo");
  std::map<std::string, std::string> files;
  files["web/app.js"] = bundle_line();
  for (int i = 0; i < 6; ++i) {
    std::string body;
    for (int k = 0; k <= i; ++k) body += fmt::format("def f{}_{}():\n    return {}\n", i, k, k);
    files[fmt::format("pkg/m{}.py", i)] = body;
  }
  files["pkg/edge.rs"] = "use std::io;\nuse_builtin!();\nused_to_be!();\n// fnord\nfn main() {}\n";
  files["pkg/edge.py"] = "self.x = 1\nstop at self. end\ntotal = (base).x + 1\nlook at this\n";
  repo.commit_files(files, "fixture", 1700000000);

  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "tools" / "search" / "bounds_sdk.mjs").string(),
               testkit::tessarin_binary().string(), repo.dir().string()};
  opts.cwd = testkit::source_dir();  // where node finds the SDK
  opts.env = {{"SPDLOG_LEVEL", "warn"},
              {"TESSARIN_NO_DAEMON", "1"},
              {"TESSARIN_HOME", (tmp.path() / "home").string()},
              {"HOME", (tmp.path() / "user").string()}};
  opts.unset_env = {"TESSARIN_DEBUG_RANKING", "TESSARIN_FRECENCY", "TESSARIN_AUTO_INDEX"};
  opts.timeout_ms = 240000;
  const auto r = testkit::run_process(testkit::find_on_path("node"), opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
