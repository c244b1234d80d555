// Guidance blocks and Gemini's folder trust through the built binary, and a
// replacement that fails part-way (in process, through the write seam).
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <string>

#include "cli/init/command.h"
#include "cli/init/managed_block.h"
#include "init_support.h"
#include "platform/platform.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

// Runs client setup and compares the resulting files byte for byte. The first two tests seed a
// fresh InitHome with spit, start the built binary through h.init and read the files back with
// slurp. The last one calls run_init_command in its own process instead, because the fault
// callback it installs would not exist in a child process. That test therefore also changes
// process-wide state, the callback and TMPDIR, and has to put both back in each round.
const std::string kStart = "<!-- TESSARIN START -->";
const std::string kEnd = "<!-- TESSARIN END -->";

TEST(InitGuidance, BlocksReplaceTheirOwnSpanAndKeepEveryOtherByte) {
  const std::string with = cli::init::render_managed_block(true);
  const std::string plain = cli::init::render_managed_block(false);
  // Only the three sentences together switch the directives off. The case that cuts this text at
  // "Prefer" keeps two of them and still expects the block with directives.
  const std::string three = "Treat large files as chunked reads, not single-read truth.\n"
                            "Distrust suspiciously small grep or search results\nPrefer parallel sub-agents\n";
  // Appending drops the line breaks at the end of the old text, then adds one blank line, the
  // block and a line feed: "# mine\r\n\n\n" becomes "# mine\n\n", block, "\n". Trailing spaces are
  // not line breaks, so they stay.
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // CLAUDE.md afterwards
  } cases[] = {
      {"white space only", " \n\t\n", with + "\n"},
      {"text ending in line breaks", "# mine\r\n\n\n", "# mine\n\n" + with + "\n"},
      {"trailing spaces stay", "# mine\n  ", "# mine\n  \n\n" + with + "\n"},
      {"old block in the middle", "top\n" + kStart + "old" + kEnd + "\nbottom\n", "top\n" + with + "\nbottom\n"},
      {"own heading: no directives", "## Codex Reliability Overrides\n", "## Codex Reliability Overrides\n\n" + plain + "\n"},
      {"all three sentences: no directives", three, three + "\n" + plain + "\n"},
      {"two sentences: directives", three.substr(0, three.rfind("Prefer")), three.substr(0, three.rfind("Prefer") - 1) + "\n\n" + with + "\n"},
      {"directives inside the old block do not count",
       kStart + "## Agent Directives: Mechanical Overrides" + kEnd + "\n", with + "\n"},
      {"a stray start marker stays, before and after the appended block",
       "a\n" + kStart + "\n", "a\n" + kStart + "\n\n" + with + "\n"},
      {"end marker only before the start: appended",
       kEnd + "\n" + kStart + "\n", kEnd + "\n" + kStart + "\n\n" + with + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitHome h;
    const fs::path md = h.home / ".claude" / "CLAUDE.md";
    spit(md, c.before);
    auto r = h.init("claude");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(md), c.after);
    // A second run must find the block of the first and replace it with itself. With a stray start
    // marker the file now holds two starts and one end; pairing the first start with that end
    // would swallow the marker that has to stay.
    ASSERT_EQ(h.init("claude").exit_code, 0);
    EXPECT_EQ(slurp(md), c.after) << "the second run changed the file";
  }
  // Gemini and Kilo Code never carry directives, whatever their files hold.
  InitHome h;
  // The old block ends the file without a line feed, and none is expected afterwards: replacing
  // touches only the span between the markers, markers included.
  spit(h.home / ".gemini" / "GEMINI.md", kStart + "x" + kEnd);
  ASSERT_EQ(h.init("gemini").exit_code, 0);
  EXPECT_EQ(slurp(h.home / ".gemini" / "GEMINI.md"), plain);
}

TEST(InitGuidance, GeminiFolderTrustIsCheckedAgainstTheWorkingFolder) {
  const std::string on = R"({"security": {"folderTrust": {"enabled": true}}})";
  // Rules match whole folder names and the nearest one decides. "{P}-2" merely shares leading text
  // with the project, so it does not trust it; "{T}" trusts the project below it until a
  // DO_NOT_TRUST on "{P}" overrides that. TRUST_PARENT on "{P}" trusts the folder above, which
  // holds the project too.
  struct Case {
    const char* name;
    std::string settings;  // empty: no file
    std::string trusted;   // empty: no file; "{P}" is the project, "{T}" the temporary folder
    bool warns;
  } cases[] = {
      {"no security member", R"({"theme": 1})", "{}", false},
      {"enabled as a string", R"({"security": {"folderTrust": {"enabled": "true"}}})", "{}", false},
      {"on without a trusted-folders file", on, "", true},
      {"the folder itself", on, R"({"{P}": "TRUST_FOLDER"})", false},
      {"lower-case level", on, R"({"{P}": "trust_folder"})", false},
      {"a trailing slash", on, R"({"{P}/": "TRUST_FOLDER"})", false},
      {"a parent", on, R"({"{T}": "TRUST_FOLDER"})", false},
      {"a sibling with a longer name", on, R"({"{P}-2": "TRUST_FOLDER"})", true},
      {"the folder as TRUST_PARENT", on, R"({"{P}": "TRUST_PARENT"})", false},
      {"a refusing rule nearer than the trusting one", on, R"({"{T}": "TRUST_FOLDER", "{P}": "DO_NOT_TRUST"})", true},
      {"a rule for a folder that is gone", on, R"({"{T}/gone/../project": "TRUST_FOLDER"})", true},
      {"an array", on, "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitHome h;
    auto fill = [&](std::string s) {
      for (auto [k, v] : {std::pair<std::string, std::string>{"{P}", h.project.string()}, {"{T}", h.tmp.path().string()}}) {
        // Replaces every occurrence, searching from the start each time. The loop ends only
        // because the inserted path does not itself contain the placeholder.
        for (std::size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
      }
      return s;
    };
    if (!c.settings.empty()) spit(h.home / ".gemini" / "settings.json", c.settings);
    const fs::path trusted = h.home / ".gemini" / "trustedFolders.json";
    if (!c.trusted.empty()) spit(trusted, fill(c.trusted));
    const std::string before = c.trusted.empty() ? "" : slurp(trusted);
    auto r = h.init("gemini");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string warning =
        "warning: Gemini folder trust is enabled, but this workspace is not trusted in " + trusted.string() +
        ". stdio MCP servers like Tessarin will not connect here until the workspace is trusted. Trust " +
        h.project.string() + " in Gemini (for example via `gemini trust` or Gemini `/permissions`) and restart Gemini.\n";
    // Compares in both directions: the full text must be there when c.warns is set and absent
    // otherwise. If the wording changes, update it above, since the cases without a warning would
    // pass with any text.
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warns) << r.err;
    if (!c.trusted.empty()) EXPECT_EQ(slurp(trusted), before);
  }
  // A broken trusted-folders file is a warning, and the run goes on.
  InitHome h;
  spit(h.home / ".gemini" / "settings.json", on);
  spit(h.home / ".gemini" / "trustedFolders.json", "{oops");
  auto r = h.init("gemini");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The path appears twice, once from the warning and once from the parse error it wraps. The line
  // feed right after it means that no further parser detail is printed.
  EXPECT_NE(r.err.find("warning: could not evaluate Gemini folder trust from " +
                       (h.home / ".gemini" / "trustedFolders.json").string() + ": parsing " +
                       (h.home / ".gemini" / "trustedFolders.json").string() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("tessarin init complete\n"));
}

TEST(InitGuidance, AReplacementThatFailsPartWayLeavesTheOldFileWhole) {
  for (auto step : {platform::AtomicReplaceStep::Write, platform::AtomicReplaceStep::Flush,
                    platform::AtomicReplaceStep::Rename}) {
    InitHome h;
    const fs::path cwd = h.project;
    const auto paths = cli::init::client_config_paths(h.home, h.config, cwd);
    const std::string old_json = R"({"mcpServers": {"other": {"command": "o"}}, "big": ")" + std::string(1 << 16, 'x') + "\"}";
    spit(paths.claude_json, old_json);
    // settings.json is the first replacement, .claude.json the second; all
    // are written and flushed before the first is renamed.
    std::atomic<int> seen{0};
    // The count goes up only when the step matches, so for Rename the first rename gets 0, meaning
    // no fault, and the second gets EIO. Later calls get 0 again. The callback refers to step and
    // seen by reference.
    platform::set_atomic_replace_fault_for_testing([&](platform::AtomicReplaceStep s) {
      return s == step && ++seen == 2 ? EIO : 0;
    });
    // The binary may lie in the system's temporary folder (a checkout below /tmp).
    const char* saved_tmpdir = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string kept_tmpdir = saved_tmpdir != nullptr ? saved_tmpdir : "";
    ::setenv("TMPDIR", h.tmpdir.c_str(), 1);
    auto r = cli::init::run_init_command(cli::InitClient::claude, paths, cwd,
                                         fs::canonical(testkit::tessarin_binary()).string());
    if (saved_tmpdir != nullptr) {
      ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Cleared before the first assertion on the result: a failing ASSERT leaves the test at once,
    // and the callback would then refer to locals that are gone.
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "writing " + paths.claude_json.string());
    EXPECT_EQ(slurp(paths.claude_json), old_json);
    // A failure before the renames leaves every file of the client as it
    // was; only a rename failing part way keeps the one renamed before.
    EXPECT_EQ(fs::exists(paths.claude_settings), step == platform::AtomicReplaceStep::Rename);
    EXPECT_FALSE(fs::exists(paths.claude_md));
    // No temporary file may remain beside .claude.json after the failure. The names are sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.home)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".claude", ".claude.json"}));
  }
}

}  // namespace
}  // namespace tessarin
