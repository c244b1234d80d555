// End to end: ask through the built binary with the official MCP
// TypeScript client on this checkout.
#include <gtest/gtest.h>

#include "support/support.h"

namespace tessarin {
namespace {

TEST(AskSdk, ThisCheckout) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir home;
  const testkit::ProcessResult r = testkit::run_sdk_script(
      "tests/tools/explore/ask_sdk.mjs",
      {testkit::tessarin_binary().string(), testkit::source_dir().string(), home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin
