// A new user's path: `tessarin init` in a project folder from a fresh home,
// then the official MCP client starts what ~/.claude.json names, and the
// hook command Claude Code would run goes through `sh -c`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "init_support.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

TEST(InitSdk, TheRegisteredEntryStartsAServerWithEveryToolAndTheHookRuns) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  InitHome h;
  const fs::path shadow_dir = h.tmp.path() / "old-prefix" / "bin";
  spit(shadow_dir / "tessarin", "#!/bin/sh\necho tessarin 7.0.0\n");
  fs::permissions(shadow_dir / "tessarin", fs::perms::owner_all);
  h.path_env = shadow_dir.string() + ":/usr/bin:/bin";
  spit(h.project / "main.py", "def hello():\n    return 1\n");
  auto r = h.init("all");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("tessarin init complete\n")) << r.err;

  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests" / "cli" / "init_sdk.mjs").string(), (h.home / ".claude.json").string(),
               h.project.string(), (shadow_dir / "tessarin").string()};
  opts.cwd = testkit::source_dir();
  opts.env = {{"PATH", h.path_env + ":" + testkit::find_on_path("node").parent_path().string()},
              {"HOME", h.home.string()},
              {"TESSARIN_HOME", (h.tmp.path() / "tessarin-home").string()},
              {"TESSARIN_NO_DAEMON", "1"},
              {"npm_config_registry", "http://127.0.0.1:9/"},
              {"SPDLOG_LEVEL", "warn"}};
  opts.timeout_ms = 240000;
  auto sdk = testkit::run_process(testkit::find_on_path("node"), opts);
  EXPECT_EQ(sdk.out, "ok\n") << sdk.err;

  // Claude Code runs the PostToolUse command through `sh -c` with the tool's input.
  const auto settings = nlohmann::json::parse(slurp(h.home / ".claude" / "settings.json"));
  const std::string command = settings["hooks"]["PostToolUse"][0]["hooks"][0]["command"];
  testkit::ProcessOptions hook;
  hook.args = {"-c", command};
  hook.cwd = h.project;
  hook.env = {{"HOME", h.home.string()}, {"TESSARIN_HOME", (h.tmp.path() / "tessarin-home").string()}};
  hook.stdin_data = nlohmann::json{{"hook_event_name", "PostToolUse"},
                                   {"tool_name", "Read"},
                                   {"tool_input", {{"file_path", (h.project / "main.py").string()}}},
                                   {"cwd", h.project.string()}}
                        .dump();
  hook.timeout_ms = 60000;
  auto ran = testkit::run_process("/bin/sh", hook);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  // Fail-open: nothing, or one JSON answer.
  if (!ran.out.empty()) EXPECT_NO_THROW((void)nlohmann::json::parse(ran.out)) << ran.out;
}

}  // namespace
}  // namespace tessarin
