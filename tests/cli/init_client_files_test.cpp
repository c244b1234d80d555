// `tessarin init` against client files as the clients themselves leave them:
// one Node wrote (a cut emoji's lone surrogate, an integer past 64 bits),
// one nested too deep, one the user made read-only, and `--client all`
// with one bad file among good ones. Python's json reads the results.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/init/client_file.h"
#include "init_support.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::python;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Node writes the file as a client does; the big integer goes in as text,
// since a Number cannot hold it.
testkit::ProcessResult node_write(const fs::path& file) {
  testkit::ProcessOptions opts;
  opts.args = {"-e",
               "const fs = require('fs');"
               "const doc = {note: 'fix \\ud83d', pair: '\\ud83d\\ude00', escaped: 'a/b', nested: {low: ['\\udc00x']},"
               "  big: 0, mcpServers: {other: {command: 'o', args: []}}};"
               "let text = JSON.stringify(doc, null, 2).replace('\"big\": 0', '\"big\": 123456789012345678901234567890');"
               "text = text.replace('a/b', 'a\\\\/b\\\\u00e9');"
               "fs.writeFileSync(process.argv[1], text);",
               file.string()};
  opts.timeout_ms = 60000;
  return testkit::run_process(testkit::find_on_path("node"), opts);
}

TEST(InitClientFiles, AFileNodeWroteIsReadAndKeptAsWritten) {
  if (testkit::find_on_path("node").empty()) GTEST_SKIP() << "node is not installed";
  InitHome h;
  const fs::path claude = h.home / ".claude.json";
  const fs::path original = h.tmp.path() / "original.json";
  ASSERT_EQ(node_write(original).exit_code, 0);
  fs::copy_file(original, claude);
  auto r = h.init("claude");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = slurp(claude);
  // The escapes stay as they were written.
  for (const char* kept : {"\"fix \\ud83d\"", "\"\\udc00x\"", "123456789012345678901234567890", "\"a\\/b\\u00e9\""})
    EXPECT_TRUE(contains(text, kept)) << kept << "\n" << text;
  auto oracle = python(R"(
import json, sys
before = json.load(open(sys.argv[1], encoding="utf-8"))
after = json.load(open(sys.argv[2], encoding="utf-8"))
assert after["mcpServers"].pop("tessarin")["args"] == []
assert after == before, (after, before)
assert after["big"] == 123456789012345678901234567890
print("ok")
)",
                       {original.string(), claude.string()});
  EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
  // A second run leaves the file as the first did.
  ASSERT_EQ(h.init("claude").exit_code, 0);
  EXPECT_EQ(slurp(claude), text);
}

TEST(InitClientFiles, AllTriesEveryClientAndNamesEachFailure) {
  InitHome h;
  const fs::path claude = h.home / ".claude.json";
  const fs::path gemini = h.home / ".gemini" / "settings.json";
  spit(claude, "{\"mcpServers\": {");
  spit(gemini, "[1]");
  auto r = h.init("all");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "error: Claude Code was not registered: parsing " + claude.string() + ": ")) << r.err;
  EXPECT_TRUE(contains(r.err, "error: Gemini was not registered: parsing " + gemini.string() +
                                  ": the top-level value is not a JSON object\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Error: 2 clients were not registered: Claude Code, Gemini\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "tessarin init complete"));
  // Claude Code and Gemini wrote none of their files; the others all of theirs.
  EXPECT_EQ(slurp(claude), "{\"mcpServers\": {");
  EXPECT_EQ(slurp(gemini), "[1]");
  EXPECT_FALSE(fs::exists(h.home / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(h.home / ".claude" / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(h.home / ".gemini" / "GEMINI.md"));
  for (const fs::path& written : {h.config / "Claude" / "claude_desktop_config.json", h.home / ".codex" / "config.toml",
                                  h.home / ".codex" / "AGENTS.md", h.project / ".kilocode" / "mcp.json",
                                  h.project / ".kilocode" / "rules" / "tessarin.md"})
    EXPECT_TRUE(fs::exists(written)) << written;
  // One failure alone is that failure's own error.
  spit(claude, "{}");
  auto one = h.init("all");
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_TRUE(contains(one.err, "Error: parsing " + gemini.string() +
                                    "\n\nCaused by:\n    the top-level value is not a JSON object\n"))
      << one.err;
}

TEST(InitClientFiles, NestingTooDeepIsRefusedBeforeAnythingIsWritten) {
  for (const std::size_t depth : {513u, 100000u}) {
    SCOPED_TRACE(depth);
    InitHome h;
    const fs::path claude = h.home / ".claude.json";
    const std::string deep = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    spit(claude, deep);
    auto r = h.init("claude");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Error: parsing " + claude.string() + "\n\nCaused by:\n    nesting deeper than 512 "
                                    "levels at byte "))
        << r.err;
    EXPECT_EQ(slurp(claude), deep);
    EXPECT_FALSE(fs::exists(h.home / ".claude" / "settings.json"));
    EXPECT_FALSE(fs::exists(h.home / ".claude" / "CLAUDE.md"));
  }
  // The limit itself is read and written back.
  InitHome h;
  const fs::path claude = h.home / ".claude.json";
  spit(claude, "{\"a\": " + std::string(511, '[') + std::string(511, ']') + "}");
  auto r = h.init("claude");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(InitClientFiles, AReadOnlyClientFileIsRefused) {
  struct Case {
    const char* name;
    fs::path (*file)(const InitHome&);
    const char* client;
  } cases[] = {
      {"claude json", [](const InitHome& h) { return h.home / ".claude.json"; }, "claude"},
      {"claude settings", [](const InitHome& h) { return h.home / ".claude" / "settings.json"; }, "claude"},
      {"codex guidance", [](const InitHome& h) { return h.home / ".codex" / "AGENTS.md"; }, "codex"},
      {"gemini guidance", [](const InitHome& h) { return h.home / ".gemini" / "GEMINI.md"; }, "gemini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitHome h;
    const fs::path file = c.file(h);
    const std::string content = fs::path(file).extension() == ".md" ? "# mine\n" : "{}";
    spit(file, content);
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto before = h.files();
    auto r = h.init(c.client);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Error: writing " + file.string() + "\n\nCaused by:\n    Permission denied\n")) << r.err;
    EXPECT_EQ(slurp(file), content);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The client's other files were left as they were.
    EXPECT_EQ(h.files(), before);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A client saving its file between init's read and init's rename lost the
// save: the rename put in the text made from what was read (seen with a
// writer saving ~/.claude.json every 10 ms: its counter went back in 13 of
// 10 runs' reads). The replacement now goes in only over the file it read;
// else it fails as changed meanwhile, the client's save stays whole and no
// temporary is left. Each way of saving, through each way of replacing.
TEST(InitClientFiles, ASaveByTheClientMeanwhileIsKept) {
  enum class Save { Renamed, InPlaceSameSize, CreatedWhereNoneWas, Removed };
  enum class Write { Replace, Staged, Checked };
  for (Save save : {Save::Renamed, Save::InPlaceSameSize, Save::CreatedWhereNoneWas, Save::Removed}) {
    for (Write write : {Write::Replace, Write::Staged, Write::Checked}) {
      SCOPED_TRACE(static_cast<int>(save) * 10 + static_cast<int>(write));
      InitHome h;
      const fs::path file = h.home / ".claude.json";
      if (save != Save::CreatedWhereNoneWas) spit(file, R"({"n": 1})");
      ASSERT_TRUE(cli::init::read_existing_text(file).ok());
      std::string theirs = R"({"n": 2})";
      switch (save) {
        case Save::Renamed:
          spit(h.home / "new", theirs);
          fs::rename(h.home / "new", file);
          break;
        case Save::InPlaceSameSize:
        case Save::CreatedWhereNoneWas: {
          std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
          out << theirs;
          break;
        }
        case Save::Removed:
          fs::remove(file);
          theirs.clear();
          break;
      }
      Result<void> r = Error("not run");
      if (write == Write::Replace) {
        r = cli::init::replace_text(file, "ours");
      } else if (write == Write::Staged) {
        auto staged = cli::init::stage_text(file, "ours");
        ASSERT_TRUE(staged.ok()) << staged.error().full_message();
        r = cli::init::commit_text(*staged);
      } else {
        r = cli::init::replace_text_checked(file, "ours", [] { return Result<void>(); });
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full_message(), "writing " + file.string() + ": " + std::string(cli::init::kChangedMeanwhile));
      EXPECT_TRUE(cli::init::changed_meanwhile(r.error()));
      EXPECT_EQ(fs::exists(file), save != Save::Removed);
      if (save != Save::Removed) EXPECT_EQ(slurp(file), theirs);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(h.home)) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, save == Save::Removed ? std::vector<std::string>{} : std::vector<std::string>{".claude.json"});
      // Read again, the same write goes in.
      ASSERT_TRUE(cli::init::read_existing_text(file).ok());
      ASSERT_TRUE(cli::init::replace_text(file, "ours").ok());
      EXPECT_EQ(slurp(file), "ours");
    }
  }
}

}  // namespace
}  // namespace tessarin
