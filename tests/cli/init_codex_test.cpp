// Codex's config.toml through the built binary: each fixture pair's "after"
// byte for byte, a second run identical, Python's tomllib reading every
// result; a file that cannot be edited safely stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../bench/codex_config.h"
#include "cli/init/client_file.h"
#include "cli/init/command.h"
#include "init_support.h"
#include "platform/platform.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

fs::path codex_fixture(const std::string& name) { return testkit::fixtures_dir() / "codex" / name; }

// Reads the expected text and puts the binary's path in place of each five-character @EXE@ marker.
// The search starts from the beginning every time until no marker is left, so the path itself must
// not contain one.
std::string expected_after(const std::string& name) {
  std::string text = slurp(codex_fixture(name + ".after.toml"));
  const std::string exe = testkit::tessarin_binary().string();
  for (std::size_t at; (at = text.find("@EXE@")) != std::string::npos;) text.replace(at, 5, exe);
  return text;
}

// Takes the config's path and the expected command as arguments. newline="" keeps Python from
// turning CRLF into LF, so tomllib parses the line endings as they are in the file.
constexpr const char* kReadBack = R"(
import sys, tomllib
doc = tomllib.loads(open(sys.argv[1], encoding="utf-8", newline="").read())
t = doc["mcp_servers"]["tessarin"]
assert t["command"] == sys.argv[2], t["command"]
assert t["startup_timeout_sec"] == 30 and t["tool_timeout_sec"] == 120
assert len(t["allowed_tools"]) == 32 and t["allowed_tools"][0] == "health"
names = doc["project_doc_fallback_filenames"]
assert "AGENTS.md" in names and "CLAUDE.md" in names
print("ok")
)";

TEST(InitCodex, FixturePairsComeOutByteForByteAndReadBackWithTomllib) {
  const char* cases[] = {"comments_other_server",       "crlf_no_final_line_feed",
                         "odd_spacing_dotted_keys",     "array_multiline_trailing_comma",
                         "array_multiline_no_trailing_comma", "array_inline_other_name",
                         "string_instead_of_array",     "inline_tessarin",
                         "tessarin_as_string",          "empty_file",
                         "white_space_only"};
  for (const std::string name : cases) {
    SCOPED_TRACE(name);
    InitHome h;
    const fs::path config = h.home / ".codex" / "config.toml";
    spit(config, slurp(codex_fixture(name + ".before.toml")));
    auto first = h.init("codex");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(slurp(config), expected_after(name));
    // The second run starts from tessarin's own output, which must be recognised and left as it
    // is; otherwise each init would add another entry or shift the spacing.
    auto second = h.init("codex");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(slurp(config), expected_after(name)) << "the second run changed the file";
    // The byte comparison proves only agreement with the fixture. An independent parser shows that
    // the result is also valid TOML with the intended values.
    auto oracle = init_test::python(kReadBack, {config.string(), testkit::tessarin_binary().string()});
    EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
  }
}

// A megabyte of other servers (read into blocks of huge pages): the two
// managed places change, every other byte stays, tomllib reads the result,
// and a second run leaves it.
TEST(InitCodex, ALargeConfigKeepsEveryOtherByte) {
  InitHome h;
  const fs::path config = h.home / ".codex" / "config.toml";
  const std::string before = bench::big_codex_toml();
  spit(config, before);
  // The result for an empty file holds just the two managed pieces, the line of fallback names
  // first and the server's table after it. Cutting them out here keeps this test in step with the
  // fixture.
  const std::string fresh = expected_after("empty_file");
  const std::string fallback_line = fresh.substr(0, fresh.find('\n') + 1);
  const std::string table = fresh.substr(fresh.find("[mcp_servers.tessarin]"));
  // The fallback names are a top-level key, and in TOML such a key must come before the first
  // table header. The expected place is therefore right behind the model line and not at the end.
  const std::size_t after_model = before.find("model = \"o3\"\n") + std::string("model = \"o3\"\n").size();
  // The old text is cut once, behind the model line. The fallback line goes into the gap and the
  // table at the very end, with all old bytes kept in their order.
  const std::string expected = before.substr(0, after_model) + fallback_line + before.substr(after_model) + table;
  auto first = h.init("codex");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // A plain truth check, since EXPECT_EQ would print both megabyte texts on a failure.
  EXPECT_TRUE(slurp(config) == expected) << "the edited file differs from the expected bytes";
  auto second = h.init("codex");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(slurp(config) == expected) << "the second run changed the file";
  auto oracle = init_test::python(kReadBack, {config.string(), testkit::tessarin_binary().string()});
  EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
}

// Sorted, because a directory iterator gives the names in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The new bytes are flushed while the check runs (or after it, when no
// second thread starts): a failed check, or a write failing at any step,
// leaves the old file whole and no temporary.
TEST(InitCodex, AFailedCheckOrWriteLeavesTheOldFileWhole) {
  const std::string big(1 << 20, '#');
  // 0 lets the flush thread start. EAGAIN makes the start fail as it does when the system has no
  // thread to spare, which forces the path that flushes in line.
  for (const int spawn_failure : {0, EAGAIN}) {
    SCOPED_TRACE(spawn_failure == 0 ? "flushed on a second thread" : "flushed in line");
    InitHome h;
    const fs::path folder = h.home / ".codex";
    const fs::path config = folder / "config.toml";
    const std::string before = "model = \"o3\"\n";
    spit(config, before);
    cli::init::set_flush_thread_start_failure_for_testing(spawn_failure);
    // The failure setting is global to the process. The destructor clears it at the end of each
    // round, also when an ASSERT returns early, so it cannot leak into a later test.
    struct ClearSpawnFailure {
      ~ClearSpawnFailure() { cli::init::set_flush_thread_start_failure_for_testing(0); }
    } clear;

    // The check's own error must come out with its message unchanged, whereas a failed write is
    // reported below as "writing" and the path.
    auto refused = cli::init::replace_text_checked(config, big, [] { return Result<void>(Error("the check failed")); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "the check failed");
    EXPECT_EQ(slurp(config), before);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});

    for (auto step : {platform::AtomicReplaceStep::Create, platform::AtomicReplaceStep::Write,
                      platform::AtomicReplaceStep::Flush, platform::AtomicReplaceStep::Rename}) {
      SCOPED_TRACE(static_cast<int>(step));
      // Atomic, because the check and the writing may run on different threads.
      std::atomic<bool> checked{false};
      // The hook is asked at each step of the replacement; EIO makes that step fail and 0 lets it
      // go on. So every round breaks one step, with those before it done for real.
      platform::set_atomic_replace_fault_for_testing([&](platform::AtomicReplaceStep s) { return s == step ? EIO : 0; });
      auto r = cli::init::replace_text_checked(config, big, [&] {
        checked = true;
        return Result<void>();
      });
      // Cleared before any ASSERT can return: the hook is global and refers to the local step,
      // which would be gone by the next call.
      platform::set_atomic_replace_fault_for_testing(nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "writing " + config.string());
      // The check has run even where the very first step, Create, failed, so a write error does
      // not cut it short.
      EXPECT_TRUE(checked.load());
      EXPECT_EQ(slurp(config), before);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
    }

    // The same call with no fault set succeeds, which shows that the failures above came from the
    // check and the injected errors.
    ASSERT_TRUE(cli::init::replace_text_checked(config, big, [] { return Result<void>(); }).ok());
    EXPECT_EQ(slurp(config), big);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
  }
}

TEST(InitCodex, NoFileGivesTheFallbackNamesAndTheTable) {
  InitHome h;
  auto r = h.init("codex");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A missing file gives the same bytes as an empty one, so both share a fixture.
  EXPECT_EQ(slurp(h.home / ".codex" / "config.toml"), expected_after("empty_file"));
  EXPECT_NE(r.err.find("Codex MCP server registered in " + (h.home / ".codex" / "config.toml").string() + "\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Codex guidance written to " + (h.home / ".codex" / "AGENTS.md").string() + "\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("note: Codex gets MCP tools only."), std::string::npos);
}

// TOML does not let a later [mcp_servers.tessarin] header extend an inline table, so such a file
// is refused rather than restructured. A tessarin entry that is itself inline can be replaced, as
// the inline_tessarin fixture shows.
TEST(InitCodex, AFileThatCannotBeEditedSafelyStaysAndTheErrorNamesIt) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"syntax_error", "Error: parsing {}\n\nCaused by:\n"},
      {"inline_mcp_servers",
       "Error: cannot register tessarin in {}: `mcp_servers` is an inline table or an array of tables\n"},
      {"array_of_tables_mcp_servers",
       "Error: cannot register tessarin in {}: `mcp_servers` is an inline table or an array of tables\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitHome h;
    const fs::path config = h.home / ".codex" / "config.toml";
    const std::string before = slurp(codex_fixture(std::string(c.name) + ".bad.toml"));
    spit(config, before);
    auto r = h.init("codex");
    EXPECT_EQ(r.exit_code, 1);
    std::string message = c.message;
    message.replace(message.find("{}"), 2, config.string());
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tessarin init complete"), std::string::npos);
    EXPECT_EQ(slurp(config), before);
    // The guidance is held back too, so a refused config leaves no AGENTS.md pointing to a server
    // that was not registered.
    EXPECT_FALSE(fs::exists(h.home / ".codex" / "AGENTS.md"));
  }
}

// The guidance file is staged beside the config's edit, on a side thread
// or after it without one, and changes only once the config has: a config
// that fails leaves an existing AGENTS.md byte for byte and no temporary,
// and a guidance file that fails leaves the config as it was.
TEST(InitCodex, TheGuidanceFileChangesOnlyAfterTheConfig) {
  const std::string own_agents = "# mine\n\nkeep this\n";
  struct Case {
    const char* name;
    std::string config;
    std::string agents;
    // False in each case here: whichever of the two files fails, the config keeps its bytes. In
    // the third case the config could be edited, but the guidance is not valid UTF-8.
    bool config_changes;
    const char* error_file;  // the file the error names
  } cases[] = {
      {"config fails", slurp(codex_fixture("syntax_error.bad.toml")), own_agents, false, "config.toml"},
      {"config refused", slurp(codex_fixture("inline_mcp_servers.bad.toml")), own_agents, false, "config.toml"},
      {"guidance unreadable", "model = \"o3\"\n", "\xff\xfe not text\n", false, "AGENTS.md"},
  };
  for (int spawn_failure : {0, EAGAIN}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (spawn_failure ? ", no side thread" : ""));
      InitHome h;
      const fs::path folder = h.home / ".codex";
      spit(folder / "config.toml", c.config);
      spit(folder / "AGENTS.md", c.agents);
      const auto paths = cli::init::client_config_paths(h.home, h.config, h.project);
      // This setting lives in the memory of the process, so init is called directly below and not
      // through the built binary, which would not see it.
      cli::init::set_flush_thread_start_failure_for_testing(spawn_failure);
      const char* saved_tmpdir = std::getenv("TMPDIR");
      // Copied before setenv, which may invalidate the text that getenv pointed to. Afterwards the
      // pointer serves only to tell an unset variable from an empty one.
      const std::string kept_tmpdir = saved_tmpdir != nullptr ? saved_tmpdir : "";
      ::setenv("TMPDIR", h.tmpdir.c_str(), 1);
      // TMPDIR points to the home's own temporary folder during the call, because init refuses a
      // binary that lies below it. The caller's setting could otherwise end the run before either
      // file is looked at.
      auto r = cli::init::run_init_command(cli::InitClient::codex, paths, h.project,
                                           fs::canonical(testkit::tessarin_binary()).string());
      if (saved_tmpdir != nullptr) {
        ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      // Reset before the first ASSERT, which could leave the test with the failure still switched
      // on.
      cli::init::set_flush_thread_start_failure_for_testing(0);
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find((folder / c.error_file).string()), std::string::npos) << r.error().message();
      EXPECT_EQ(slurp(folder / "AGENTS.md"), c.agents);
      EXPECT_EQ(slurp(folder / "config.toml") != c.config, c.config_changes);
      // The extra parentheses keep the macro from taking the comma inside the braces as a
      // separator between its arguments.
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{"AGENTS.md", "config.toml"}));
    }
  }
}

}  // namespace
}  // namespace tessarin
