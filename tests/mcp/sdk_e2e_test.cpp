// End to end: the official MCP TypeScript client against the built binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace tessarin {
namespace {

TEST(SdkClient, ConnectListCallClose) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto node = testkit::find_on_path("node");
  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "mcp" / "sdk_client.mjs").string(),
               testkit::tessarin_binary().string()};
  // No project root: the session starts with the empty index.
  opts.env = {{"SPDLOG_LEVEL", "warn"}, {"TESSARIN_AUTO_INDEX", "false"}, {"TESSARIN_NO_DAEMON", "1"}};
  opts.timeout_ms = 60000;
  auto r = testkit::run_process(node, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
