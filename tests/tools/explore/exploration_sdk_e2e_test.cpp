// End to end: explore and get_repo_map through the built binary with the
// official MCP TypeScript client on this checkout, with and without an index.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

class ExplorationSdk : public ::testing::TestWithParam<const char*> {};

TEST_P(ExplorationSdk, DoneWhenCalls) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto node = testkit::find_on_path("node");
  if (testkit::find_on_path("rg").empty()) GTEST_SKIP() << "rg is not installed";
  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "tools" / "explore" / "exploration_sdk.mjs").string(),
               testkit::tessarin_binary().string(), testkit::source_dir().string(), GetParam()};
  opts.cwd = testkit::source_dir();  // where node finds the SDK
  opts.env = {{"SPDLOG_LEVEL", "warn"}, {"TESSARIN_NO_DAEMON", "1"}};
  opts.unset_env = {"TESSARIN_DEBUG_RANKING", "TESSARIN_FRECENCY", "TESSARIN_AUTO_INDEX"};
  opts.timeout_ms = 240000;
  auto r = testkit::run_process(node, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, ExplorationSdk, ::testing::Values("checkout", "unindexed"));

}  // namespace
}  // namespace tessarin
