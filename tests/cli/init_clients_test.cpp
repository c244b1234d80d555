// `tessarin init` as a new user runs it: the built binary against a fresh or
// lived-in home, with Python's json module reading what it wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "init_support.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

// Canonical, so links in the path are resolved. The tests compare this text with the command init
// stores in a client's file and with the path named in the temporary-folder refusal.
std::string exe_text() { return fs::canonical(testkit::tessarin_binary()).string(); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Checks every client file of a home after `init --client all`.
constexpr const char* kCheckAll = R"(
import json, sys
home, config, project, exe = sys.argv[1:5]
def load(p):
    text = open(p, encoding="utf-8").read()
    assert not text.endswith("\n"), p + " ends with a line feed"
    return json.loads(text)
claude = load(home + "/.claude.json")["mcpServers"]["tessarin"]
assert claude == {"command": exe, "args": [], "disabled": False, "alwaysAllow": claude["alwaysAllow"]}, claude
assert len(claude["alwaysAllow"]) == 32 and claude["alwaysAllow"][3] == "get_repo_map"
desktop = load(config + "/Claude/claude_desktop_config.json")["mcpServers"]["tessarin"]
assert desktop == {"command": exe, "args": [], "env": {}}, desktop
gemini = load(home + "/.gemini/settings.json")["mcpServers"]["tessarin"]
assert gemini == {"command": exe, "args": [], "timeout": 120000, "trust": True}, gemini
kilo = load(project + "/.kilocode/mcp.json")["mcpServers"]["tessarin"]
assert kilo["alwaysAllow"][3] == "index_folder" and len(kilo["alwaysAllow"]) == 32 and kilo["disabled"] is False
settings = load(home + "/.claude/settings.json")
assert len(settings["allowedTools"]) == 32 and settings["allowedTools"][0] == "mcp__tessarin__health"
hooks = settings["hooks"]
want = {"PostToolUse": ("Read|Edit|Write|Grep", " hook", 5), "PreToolUse": ("Grep|Read|Glob|Edit", " hook pre-tool", 2),
        "SessionStart": ("startup|resume", " hook session-start", 5), "UserPromptSubmit": (None, " hook prompt-submit", 5)}
assert sorted(hooks) == sorted(want)
for event, (matcher, suffix, timeout) in want.items():
    [group] = hooks[event]
    assert group.get("matcher") == matcher, (event, group)
    assert group["hooks"] == [{"type": "command", "command": exe + suffix, "timeout": timeout}], group
print("ok")
)";

// Two runs over one home. The first pins the messages, the JSON values and the guidance text; the
// second must leave the same set of files, with the same content, inode and modification time.
TEST(InitClients, FreshHomeGetsEveryClientAndASecondRunChangesNothing) {
  InitHome h;
  // The first run names no client, while the second below asks for "all". Finding nothing changed
  // afterwards therefore also shows that the default covers the same clients.
  auto r = h.run({"init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress and notes go to stderr, so stdout stays empty even on success.
  EXPECT_EQ(r.out, "");
  const std::string home = h.home.string();
  // Compared as a whole list, so the order of the clients, the Codex note and the closing line are
  // all pinned. A new message or a reordered client must be entered here too.
  const std::vector<std::string> expected = {
      "Claude hooks installed in " + home + "/.claude/settings.json",
      "Claude MCP server registered in " + home + "/.claude.json",
      "Claude guidance written to " + home + "/.claude/CLAUDE.md",
      "Claude Desktop MCP server registered in " + h.config.string() + "/Claude/claude_desktop_config.json",
      "Codex MCP server registered in " + home + "/.codex/config.toml",
      "Codex guidance written to " + home + "/.codex/AGENTS.md",
      "note: Codex gets MCP tools only. No documented Codex hook/session-start enrichment interface was found, so "
      "transparent enrichment remains Claude-only.",
      "Gemini MCP server registered in " + home + "/.gemini/settings.json",
      "Gemini guidance written to " + home + "/.gemini/GEMINI.md",
      "Kilo Code MCP server registered in " + h.project.string() + "/.kilocode/mcp.json",
      "Kilo Code guidance written to " + h.project.string() + "/.kilocode/rules/tessarin.md",
      "tessarin init complete"};
  EXPECT_EQ(testkit::output_lines(r.err), expected);
  // A failing assert ends the script before it prints, so the output then lacks "ok" and the
  // Python traceback shows up as the failure message.
  auto oracle = init_test::python(kCheckAll, {home, h.config.string(), h.project.string(), exe_text()});
  EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
  EXPECT_TRUE(fs::is_directory(h.project / ".tessarin"));
  // A lone "*" makes git ignore everything in the data folder, this .gitignore included, so the
  // user's own ignore file needs no entry.
  EXPECT_EQ(slurp(h.project / ".tessarin" / ".gitignore"), "*\n");
  const std::string claude_md = slurp(h.home / ".claude" / "CLAUDE.md");
  // The guidance sits between a start and an end marker. In a fresh file nothing comes before the
  // first marker, and only a line feed follows the last.
  EXPECT_TRUE(claude_md.starts_with("<!-- TESSARIN START -->\n## Tessarin MCP — Code Intelligence\n")) << claude_md;
  EXPECT_TRUE(claude_md.ends_with("\n____<!-- TESSARIN END -->\n"));
  // The directives section belongs to Claude's guidance. The Gemini and Kilo files are checked for
  // its absence, because the guidance text differs by client.
  EXPECT_TRUE(contains(claude_md, "\n\n## Agent Directives: Mechanical Overrides\n"));
  EXPECT_FALSE(contains(slurp(h.home / ".gemini" / "GEMINI.md"), "Agent Directives"));
  EXPECT_FALSE(contains(slurp(h.project / ".kilocode" / "rules" / "tessarin.md"), "Agent Directives"));

  // The second run leaves every file as it is, not only its bytes: each
  // keeps its inode and time (a file replaced by the same text would reload
  // a watching client and break a hard link to it).
  auto identities = [&h] {
    // Maps each path to its inode and modification time. Replacing a file by rename gives a new
    // inode; rewriting it in place keeps the inode but moves the time, so both are needed to catch
    // either way of writing.
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& [path, text] : h.files()) {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      // The time is joined into one count of nanoseconds: 2 s and 5 ns become 2000000005. Whole
      // seconds alone would miss a rewrite within the same second as the first run.
      out[path] = {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
  };
  // Content and identities are both taken before the second run starts; taken later they would
  // describe its result and the comparison would prove nothing.
  const auto first = h.files();
  const auto first_ids = identities();
  auto again = h.init("all");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(h.files(), first);
  const auto again_ids = identities();
  // at() throws when a path has vanished, which fails the test rather than passing it by. A path
  // that is new in the second run is caught by the comparison of files() above.
  for (const auto& [path, id] : first_ids) EXPECT_EQ(again_ids.at(path), id) << path;
}

// Runs init for one client at a time in a home of its own and compares the complete list of files,
// so a stray write for another client shows up as well as a missing one.
TEST(InitClients, EachClientWritesOnlyItsOwnFiles) {
  struct Case {
    const char* client;
    // The order counts, since the vectors are compared element by element. The lists are in byte
    // order: ".claude.json" comes before ".claude/CLAUDE.md" because '.' (0x2E) is less than '/'
    // (0x2F), and capitals come before small letters.
    std::vector<std::string> files;  // relative to the temporary folder
  } cases[] = {
      {"claude", {"home/.claude.json", "home/.claude/CLAUDE.md", "home/.claude/settings.json"}},
      {"desktop", {"config/Claude/claude_desktop_config.json"}},
      {"codex", {"home/.codex/AGENTS.md", "home/.codex/config.toml"}},
      {"gemini", {"home/.gemini/GEMINI.md", "home/.gemini/settings.json"}},
      {"kilo", {"project/.kilocode/mcp.json", "project/.kilocode/rules/tessarin.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    InitHome h;
    auto r = h.init(c.client);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("tessarin init complete\n"));
    std::vector<std::string> got;
    for (const auto& [path, _] : h.files()) {
      // Works on the text of the paths without asking the file system, so both must start from the
      // same spelling of the temporary folder.
      std::string rel = fs::path(path).lexically_relative(h.tmp.path()).string();
      // The project's data folder belongs to no client, so what lies in it is left out of the
      // comparison.
      if (!rel.starts_with("project/.tessarin/")) got.push_back(rel);
    }
    EXPECT_EQ(got, c.files);
  }
}

// Each file starts in a different awkward shape: an old tessarin entry beside another server, an
// mcpServers that is a string, one that is an array, and a document that is just null. All four
// must end up registered with the unrelated keys intact.
TEST(InitClients, ExistingFilesKeepWhatTessarinDoesNotOwn) {
  InitHome h;
  // The old entry carries an "env" that the new one for this client lacks. The script checks that
  // it is gone, so the entry is replaced as a whole and not merged key by key, while "other" stays
  // untouched.
  spit(h.home / ".claude.json",
       R"({"zeta": 1, "projects": {"/p": {"x": [1, 2]}}, "mcpServers": {"other": {"command": "o"},)"
       R"( "tessarin": {"command": "/old", "env": {"A": "1"}}}, "name": "Zoë\tq"})");
  // An mcpServers of the wrong type gives way to an object holding just tessarin; the keys "a" and
  // "b" beside it survive, even with a null value.
  spit(h.config / "Claude" / "claude_desktop_config.json", R"({"b": true, "a": null, "mcpServers": "nonsense"})");
  spit(h.home / ".gemini" / "settings.json", R"({"theme": "dark", "mcpServers": ["x"]})");
  // A top-level null is taken as a document with nothing in it. An array, a string or an empty
  // file is an error instead, as AClientFileThatCannotBeReadFailsTheRunAndLosesNothing shows.
  spit(h.project / ".kilocode" / "mcp.json", "null");
  auto r = h.init("all");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto oracle = init_test::python(R"(
import json, sys
home, config, project, exe = sys.argv[1:5]
c = json.load(open(home + "/.claude.json", encoding="utf-8"))
assert c["zeta"] == 1 and c["projects"] == {"/p": {"x": [1, 2]}} and c["name"] == "Zo\u00eb\tq", c
assert c["mcpServers"]["other"] == {"command": "o"}
assert "env" not in c["mcpServers"]["tessarin"] and c["mcpServers"]["tessarin"]["command"] == exe
d = json.load(open(config + "/Claude/claude_desktop_config.json"))
assert d == {"a": None, "b": True, "mcpServers": {"tessarin": {"command": exe, "args": [], "env": {}}}}, d
g = json.load(open(home + "/.gemini/settings.json"))
assert g["theme"] == "dark" and list(g["mcpServers"]) == ["tessarin"]
k = json.load(open(project + "/.kilocode/mcp.json"))
assert list(k) == ["mcpServers"]
print("ok")
)",
                                  {h.home.string(), h.config.string(), h.project.string(), exe_text()});
  EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
  const std::string claude = slurp(h.home / ".claude.json");
  // Keys sorted by bytes, two spaces, UTF-8 as is, a tab escaped.
  EXPECT_TRUE(claude.starts_with("{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    },")) << claude;
  EXPECT_TRUE(contains(claude, "\"name\": \"Zoë\\tq\""));
  // The input had "projects" ahead of "name", so this order can come only from sorting the keys on
  // output.
  EXPECT_LT(claude.find("\"name\""), claude.find("\"projects\""));
}

// Merges into a settings file that already has hooks and allowed tools, some from the user and
// some from an earlier tessarin at another path.
TEST(InitClients, ClaudeSettingsKeepTheUsersHooksAndReplaceOurOwn) {
  InitHome h;
  // Of the four PostToolUse entries, the prettier group and the bare string stay. The group
  // calling /old/place/tessarin goes, and so does the mixed one, since a group holding a tessarin
  // hook is dropped whole. With the new group added that leaves three.
  spit(h.home / ".claude" / "settings.json", R"J({
    "model": "opus",
    "allowedTools": ["Bash(ls)", "mcp__tessarin__get_symbol", 7],
    "hooks": {
      "PostToolUse": [
        {"matcher": "Write", "hooks": [{"type": "command", "command": "prettier --write"}]},
        {"matcher": "Read", "hooks": [{"type": "command", "command": "/old/place/tessarin hook", "timeout": 5}]},
        {"hooks": [{"type": "command", "command": "echo mixed"}, {"type": "command", "command": "tessarin hook"}]},
        "not a group"
      ],
      "PreToolUse": {"matcher": "x"},
      "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]
    }
  })J");
  auto r = h.init("claude");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One of the 32 tool names was already listed, so 31 are appended after the user's three
  // entries, giving 34 with no duplicate. The number 7 stays although it is no tool name.
  // PreToolUse was an object and not a list, and becomes a list of one group.
  auto oracle = init_test::python(R"PY(
import json, sys
s = json.load(open(sys.argv[1]))
exe = sys.argv[2]
assert s["model"] == "opus"
assert s["allowedTools"][:3] == ["Bash(ls)", "mcp__tessarin__get_symbol", 7], s["allowedTools"][:3]
assert len(s["allowedTools"]) == 3 + 31 and s["allowedTools"].count("mcp__tessarin__get_symbol") == 1
post = s["hooks"]["PostToolUse"]
assert post[0]["hooks"][0]["command"] == "prettier --write" and post[1] == "not a group", post
assert len(post) == 3 and post[2]["hooks"][0]["command"] == exe + " hook"
assert len(s["hooks"]["PreToolUse"]) == 1 and s["hooks"]["PreToolUse"][0]["hooks"][0]["command"] == exe + " hook pre-tool"
assert s["hooks"]["Stop"] == [{"hooks": [{"type": "command", "command": "say done"}]}]
print("ok")
)PY",
                                  {(h.home / ".claude" / "settings.json").string(), exe_text()});
  EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
}

// A binary whose path holds no "tessarin" (here a link named cix): a second
// and third run replace its own four hook groups instead of adding theirs
// again, so that Claude Code does not run every hook once a run; a user's
// hook that only begins with the same words stays.
TEST(InitClients, ARenamedBinaryReplacesItsOwnHooksOnEveryRun) {
  InitHome h;
  // Not below the test's own folder, whose name holds "tessarin".
  std::string folder = (fs::temp_directory_path() / "cix-XXXXXX").string();
  // mkdtemp writes the final name over the X's in the string's own buffer, so from here on folder
  // holds the real path.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  // The folder lies outside the InitHome, which does not remove it. The destructor does so even
  // when an ASSERT leaves the test early, and since it is declared after mkdtemp succeeded it
  // never acts on the bare pattern.
  struct Removed {
    fs::path dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{folder};
  const fs::path exe = fs::path(folder) / "cix";
  std::error_code ec;
  // A hard link gives the binary a second real name, where a symbolic link could be resolved back
  // to the built one. Hard links cannot cross file systems, so a copy stands in when the temporary
  // folder is on another one.
  fs::create_hard_link(fs::canonical(testkit::tessarin_binary()), exe, ec);
  if (ec) fs::copy_file(fs::canonical(testkit::tessarin_binary()), exe);
  // The user's command is the binary's path followed by " hooks-of-mine". It shares the beginning
  // "cix hook" with tessarin's own command, so a plain prefix match would delete it.
  spit(h.home / ".claude" / "settings.json",
       R"J({"hooks": {"PostToolUse": [{"hooks": [{"type": "command", "command": ")J" + exe.string() +
           R"J( hooks-of-mine"}]}]}})J");
  // The first run adds the groups and the next two must find them again. If they did not,
  // PostToolUse would end with three " hook" commands where the script expects one.
  for (int run = 0; run < 3; ++run) {
    auto r = h.run({"init", "--client", "claude"}, exe);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Flattens each event to its list of commands, so both a duplicate and a changed order fail. The
  // user's command stays ahead of tessarin's.
  auto oracle = init_test::python(R"PY(
import json, sys
hooks = json.load(open(sys.argv[1]))["hooks"]
exe = sys.argv[2]
want = {"PostToolUse": [exe + " hooks-of-mine", exe + " hook"], "PreToolUse": [exe + " hook pre-tool"],
        "SessionStart": [exe + " hook session-start"], "UserPromptSubmit": [exe + " hook prompt-submit"]}
got = {event: [h["command"] for g in groups for h in g["hooks"]] for event, groups in hooks.items()}
assert got == want, got
print("ok")
)PY",
                                  {(h.home / ".claude" / "settings.json").string(), exe.string()});
  EXPECT_EQ(oracle.out, "ok\n") << oracle.err;
}

// Only Gemini's file is broken, in the middle of a run over all clients. The run must report it
// and exit with 1, yet still serve the clients before and after it.
TEST(InitClients, AClientFileThatCannotBeReadFailsTheRunAndLosesNothing) {
  struct Case {
    const char* name;
    std::string content;  // empty with folder: a folder in its place
    bool folder;
    // Holds one {} where the path of the Gemini file is put in, because that path differs with
    // each temporary home.
    const char* message;
  } cases[] = {
      {"empty", "", false, "Error: parsing {}\n\nCaused by:\n"},
      {"malformed", "{\"mcpServers\": {", false, "Error: parsing {}\n\nCaused by:\n"},
      {"array", "[1, 2]", false, "Error: parsing {}\n\nCaused by:\n    the top-level value is not a JSON object\n"},
      {"string", "\"text\"", false, "Error: parsing {}\n\nCaused by:\n    the top-level value is not a JSON object\n"},
      {"folder", "", true, "Error: reading {}\n\nCaused by:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitHome h;
    const fs::path gemini = h.home / ".gemini" / "settings.json";
    // A folder in the file's place fails on reading, before there is any text to parse, hence the
    // different message. It has no content to compare afterwards, so that check is skipped below.
    if (c.folder) {
      fs::create_directories(gemini);
    } else {
      spit(gemini, c.content);
    }
    auto r = h.init("all");
    EXPECT_EQ(r.exit_code, 1);
    std::string message = c.message;
    // Turns "Error: parsing {}" into the same text with the full path. replace() would throw if a
    // new case left out the {}.
    message.replace(message.find("{}"), 2, gemini.string());
    EXPECT_TRUE(contains(r.err, message)) << r.err;
    EXPECT_FALSE(contains(r.err, "tessarin init complete"));
    if (!c.folder) {
      EXPECT_EQ(slurp(gemini), c.content);
    }
    // The other clients get their files, Gemini none; the data folder never came.
    EXPECT_TRUE(fs::exists(h.home / ".claude.json"));
    EXPECT_TRUE(fs::exists(h.home / ".codex" / "config.toml"));
    EXPECT_FALSE(fs::exists(h.home / ".gemini" / "GEMINI.md"));
    EXPECT_TRUE(fs::exists(h.project / ".kilocode" / "mcp.json"));
    EXPECT_FALSE(fs::exists(h.project / ".tessarin"));
  }
}

// Takes all permissions from the file and expects the run to stop at reading it, with the content
// left alone.
TEST(InitClients, AnUnreadableFileIsAReadingError) {
  // Root is not held back by permission bits, so the read would succeed and there would be no
  // error to look for.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  InitHome h;
  const fs::path claude = h.home / ".claude.json";
  spit(claude, "{}");
  fs::permissions(claude, fs::perms::none);
  auto r = h.init("claude");
  // Access comes back before the first check, as the final slurp needs to read the file.
  fs::permissions(claude, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "Error: reading " + claude.string() + "\n")) << r.err;
  // Replacing a file by rename needs write access to its folder and not to the file itself, so the
  // file's mode alone would not have protected it. The content shows that init gave up before
  // writing.
  EXPECT_EQ(slurp(claude), "{}");
}

// Covers a home whose config is a link into a folder of dotfiles: the new text must land in the
// target, and the link must not turn into a regular file.
TEST(InitClients, ALinkedFileIsWrittenThroughAndStaysALinkWithItsMode) {
  InitHome h;
  const fs::path target = h.tmp.path() / "dotfiles" / "claude.json";
  spit(target, R"({"keep": "me"})");
  // Owner-only access (0600) is narrower than what a new file commonly gets, so a replacement that
  // did not carry the mode over would be noticed.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // A relative target is resolved from the folder of the link: from home, "../dotfiles" is the
  // sibling folder made above. Reading the link back below checks that this text was not rewritten
  // as an absolute path.
  fs::create_symlink("../dotfiles/claude.json", h.home / ".claude.json");
  auto r = h.init("claude");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(h.home / ".claude.json"));
  EXPECT_EQ(fs::read_symlink(h.home / ".claude.json"), "../dotfiles/claude.json");
  const std::string text = slurp(target);
  EXPECT_TRUE(contains(text, "\"keep\": \"me\"") && contains(text, "\"tessarin\"")) << text;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary left beside either.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"claude.json"});
}

TEST(InitClients, AnExecutableInTheTemporaryFolderIsRefusedBeforeAnythingIsWritten) {
  const fs::path exe_dir = fs::canonical(testkit::tessarin_binary()).parent_path();
  // Three spellings that all contain the binary: its own folder, the same with a trailing slash,
  // and the folder above. The match must ignore the slash and reach deeper than one level.
  for (const std::string tmpdir : {exe_dir.string(), exe_dir.string() + "/", exe_dir.parent_path().string()}) {
    SCOPED_TRACE(tmpdir);
    InitHome h;
    h.extra_env["TMPDIR"] = tmpdir;
    auto r = h.init("all");
    EXPECT_EQ(r.exit_code, 1);
    // The whole of stderr is compared, so no client may have been reported before the refusal.
    EXPECT_EQ(r.err, "Error: refusing to register MCP harnesses with temporary Tessarin binary " + exe_text() +
                         "; run `npm install -g tessarin` first, then run `tessarin init --client all` from the "
                         "global install\n");
    EXPECT_TRUE(fs::is_empty(h.home));
    // The config folder is not there at the start; it appears once something is written into it,
    // so its absence counts as proof like the two empty folders.
    EXPECT_FALSE(fs::exists(h.config));
    EXPECT_TRUE(fs::is_empty(h.project));
  }
  // A sibling whose name only begins like the binary's folder is no match.
  InitHome h;
  // Cutting the last letter turns a folder such as /b/bin into /b/bi, which is a prefix of the
  // text but not a parent folder. The check has to compare whole path components.
  h.extra_env["TMPDIR"] = exe_dir.string().substr(0, exe_dir.string().size() - 1);
  // Runs where a folder of that shortened name exists. Kilo is enough here, as its files go into
  // the project.
  if (fs::is_directory(h.extra_env["TMPDIR"])) EXPECT_EQ(h.init("kilo").exit_code, 0);
}

// A binary in a folder whose name is not UTF-8 cannot be named in a JSON or
// TOML file: every client is refused at once with the path as it reads, and
// nothing is made (a JSON library's byte error came out, after the first
// client's folder had been made).
TEST(InitClients, ABinaryWhosePathIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  // Each client is tried alone as well as in "all", so the path check must come ahead of the first
  // write whichever client is chosen.
  for (const char* client : {"claude", "desktop", "codex", "gemini", "kilo", "all"}) {
    SCOPED_TRACE(client);
    InitHome h;
    // The byte 0xFF occurs nowhere in valid UTF-8, so one such byte makes the whole path unfit for
    // JSON and TOML.
    const fs::path folder = h.tmp.path() / "bin\xff";
    fs::create_directories(folder);
    const fs::path exe = folder / "tessarin";
    std::error_code ec;
    fs::create_hard_link(fs::canonical(testkit::tessarin_binary()), exe, ec);
    if (ec) fs::copy_file(fs::canonical(testkit::tessarin_binary()), exe);
    auto r = h.run({"init", "--client", client}, exe);
    EXPECT_EQ(r.exit_code, 1);
    // The bad byte is shown as U+FFFD, whose UTF-8 form is EF BF BD. The temporary folder is made
    // canonical because the message names the binary's resolved path.
    const std::string shown = fs::canonical(h.tmp.path()).string() + "/bin\xEF\xBF\xBD/tessarin";
    EXPECT_EQ(r.err, "Error: the tessarin binary's path " + shown +
                         " is not valid UTF-8, so it cannot be written into a client's configuration\n");
    EXPECT_EQ(r.out.find("json.exception"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(h.home));
    EXPECT_FALSE(fs::exists(h.config));
    EXPECT_TRUE(fs::is_empty(h.project));
  }
}

// A fifo in a client file's place held init until some writer came. A link
// to a device was read as a file (/dev/zero without end, growing the run's
// memory without bound) and then replaced: a config linked to /dev/null, as
// users silence one, turned the system's /dev/null into a regular file.
// Each is refused as a reading error, the node and the link left as they
// were, and the other clients are still registered. The devices are nodes
// of the test's own (root only), so a regression replaces nothing shared.
TEST(InitClients, AFifoOrADeviceInAFileIsRefusedAndNeverReplaced) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas convert to since they capture nothing. The path
    // can be worked out only once the case's own InitHome exists.
    fs::path (*place)(const InitHome&);
    dev_t device;  // 0: a fifo in the file's place; else a link to a node of this device
  } cases[] = {
      {"claude json fifo", [](const InitHome& h) { return h.home / ".claude.json"; }, 0},
      {"codex toml fifo", [](const InitHome& h) { return h.home / ".codex" / "config.toml"; }, 0},
      {"guidance fifo", [](const InitHome& h) { return h.home / ".claude" / "CLAUDE.md"; }, 0},
      {"codex toml null", [](const InitHome& h) { return h.home / ".codex" / "config.toml"; }, makedev(1, 3)},
      {"gemini json null", [](const InitHome& h) { return h.home / ".gemini" / "settings.json"; }, makedev(1, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips just this case and not the test, so the fifo cases still run for an ordinary user.
    if (c.device != 0 && ::geteuid() != 0) continue;  // only root makes device nodes
    InitHome h;
    // Opening a fifo for reading waits for a writer, and none comes here. The limit turns such a
    // hang into a killed process, which the check on the signal reports.
    h.timeout_ms = 20000;
    const fs::path file = c.place(h);
    const fs::path node = h.tmp.path() / "device";
    fs::create_directories(file.parent_path());
    if (c.device == 0) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, c.device), 0) << std::strerror(errno);
      fs::create_symlink(node, file);
    }
    auto r = h.run({"init", "--client", "all"});
    EXPECT_EQ(r.signal, 0) << "killed at the timeout: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Error: reading " + file.string() + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, file.string() + " is not a regular file")) << r.err;
    EXPECT_FALSE(contains(r.err, "tessarin init complete"));
    if (c.device == 0) {
      // symlink_status looks at the node itself without opening it or following a link, so this
      // check can neither block nor mistake a link for its target.
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file)));
    } else {
      EXPECT_EQ(fs::read_symlink(file), node);
      EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node)));
    }
    // Kilo is the last client in the order of the run, so its file shows that the run went on past
    // the refused one.
    EXPECT_TRUE(fs::exists(h.project / ".kilocode" / "mcp.json"));
  }
}

}  // namespace
}  // namespace tessarin
