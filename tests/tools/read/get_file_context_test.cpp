/*
 * The tests ask the get_file_context tool for files of a small fixture repository and compare its
 * text, the index entries it leaves behind and the counters it moves. Some call the rendering
 * functions directly, for the collapsing of test modules, the row budget and the keeping of
 * finished texts; the others go through the server's route. The fixture works in a fixed order:
 * files are written, then loaded into the index, and whatever is changed on disk after the load
 * has to be noticed by the request itself. The tests of kept texts share one state between calls,
 * so each expectation there depends on the renders before it.
 */
#include "tools/read/get_file_context.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "live_index/version/shared_index.h"
#include "tools/read/file_context.h"
#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

// An RPC error becomes the text "(rpc error)", so a failed call shows up as a readable mismatch in
// the caller's comparison. A result carrying "_meta" is marked as a failure, but its text is still
// returned.
std::string plain_text(ReadServer& s, const std::string& args) {
  RpcOutcome out = s.call("get_file_context", args);
  const auto* result = std::get_if<ojson>(&out);
  if (result == nullptr) return "(rpc error)";
  EXPECT_FALSE(result->contains("_meta"));
  return (*result)["content"][0]["text"];
}

// The header and the closing brace share one indent and the functions sit four spaces deeper,
// which lets a collapse find the end of the module by depth. With fns 101 the result has 103
// lines.
std::string test_module(const std::string& name, int fns, const std::string& indent = "") {
  std::string out = indent + "mod " + name + " {\n";
  for (int i = 0; i < fns; ++i) out += indent + "    fn t" + std::to_string(i) + "() {}\n";
  out += indent + "}\n";
  return out;
}

// Three things must hold for a collapse: a name that counts as a test module, more than 100
// functions, and a request that asked for neither the tests nor particular sections.
TEST(GetFileContext, TestModuleCollapseRule) {
  struct Row {
    const char* name;
    bool opens;
  };
  // A plain suffix check would not pass these rows: "mytests" ends in "tests" and is refused,
  // while "unit_tests" and "IntegrationTests" are accepted. The singular "test" is refused in
  // either case.
  for (const Row& row : std::vector<Row>{{"tests", true}, {"Tests", true}, {"unit_tests", true},
                                         {"IntegrationTests", true}, {"_tests", true}, {"test", false},
                                         {"mytests", false}, {"Test", false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_test_module_name(row.name), row.opens);
    // 101 functions is one over the limit, so the name alone decides each row. The head and tail
    // lines show that text around the module survives.
    const std::string text = "head\n" + test_module(row.name, 101) + "tail\n";
    const std::string out = render_file_context_body(text, false, std::nullopt);
    if (row.opens) {
      // The module keeps its own first and last line; only the lines between them give way to the
      // note, indented two spaces deeper than the header.
      EXPECT_EQ(out, fmt::format("head\nmod {} {{\n  ... test module `{}` collapsed: 101 functions not shown (pass "
                                 "include_tests=true to expand)\n}}\ntail\n",
                                 row.name, row.name));
    } else {
      EXPECT_EQ(out, text);
    }
  }
  // The limit itself is still shown in full: 100 functions stay, 101 collapse.
  const std::string hundred = test_module("tests", 100);
  EXPECT_EQ(render_file_context_body(hundred, false, std::nullopt), hundred);
  const std::string big = test_module("tests", 101);
  // The second argument is the request to include tests, and it keeps even an oversized module
  // whole.
  EXPECT_EQ(render_file_context_body(big, true, std::nullopt), big);
  // Naming a section also keeps the module whole, although the second argument is false here and
  // the name is written with a capital.
  EXPECT_EQ(render_file_context_body(big, false, std::vector<std::string>{"Outline"}), big);
  // Nested: the outer module's lines resume at the first line not deeper.
  const std::string nested = "mod outer {\n" + test_module("tests", 101, "  ") + "  fn after() {}\n}";
  EXPECT_EQ(render_file_context_body(nested, false, std::nullopt),
            "mod outer {\n  mod tests {\n    ... test module `tests` collapsed: 101 functions not shown (pass "
            "include_tests=true to expand)\n  }\n  fn after() {}\n}");
  // CRLF line ends come out as plain LF, even where nothing is collapsed.
  EXPECT_EQ(render_file_context_body("a\r\nb\r\n", false, std::nullopt), "a\nb\n");
}

TEST(GetFileContext, AnswersThroughTheRoute) {
  ReadServer s;
  s.load();
  const std::string lib_sections = plain_text(s, R"({"path":"src/lib.rs","sections":["outline","tests"]})");
  // The scope line repeats the sections as they were asked for, including the unknown "tests"; the
  // warning checked next is what tells the caller that it was not understood.
  EXPECT_TRUE(lib_sections.starts_with("Trust: exact | current index | parsed | full\nScope: path `src/lib.rs`; "
                                       "sections outline, tests\nEvidence: file anchor `src/lib.rs`\n\n── src/lib.rs ("))
      << lib_sections;
  EXPECT_NE(lib_sections.find("Warning: unknown section(s): tests. Valid: outline, imports, consumers, references, git."),
            std::string::npos);
  // One unknown name does not spoil the request: the valid "outline" beside it is still rendered.
  EXPECT_NE(lib_sections.find("\n  struct     Config  L1-3"), std::string::npos) << lib_sections;
  EXPECT_NE(lib_sections.find("\nTip: get_symbol (body) | find_references (callers/imports) | search_text "
                              "(string/pattern usage) | get_file_content (exact raw text)"),
            std::string::npos);

  // The hidden entry alone asks for every section, not for none.
  const std::string hidden = plain_text(s, R"({"path":"src/lib.rs","sections":["__tessarin_include_tests"]})");
  EXPECT_NE(hidden.find("; all sections\n"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("  fn         load_config  L9-11"), std::string::npos) << hidden;

  // Paths are matched as written, and the freshness step enters no second entry for them.
  for (const auto& [args, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"path":"./src/lib.rs"})", "File not found: ./src/lib.rs"},
           {R"({"path":"src\\lib.rs"})", "File not found: src\\lib.rs"},
           {R"({"path":"/src/lib.rs"})", "File not found: /src/lib.rs"}}) {
    // In the backslash row the raw string holds a JSON escape and the expected text a C++ escape,
    // so both stand for a single backslash.
    EXPECT_EQ(plain_text(s, args), text);
  }
  EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file("./src/lib.rs"), nullptr);
  EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file("/src/lib.rs"), nullptr);
  // The string "true" is accepted as a boolean. All divisions are whole-number ones: a 200-byte
  // file would give 200 / 50 = 4 outline tokens, 200 / 4 = 50 raw tokens and 100 - 4 * 100 / 50 =
  // 92 percent saved.
  EXPECT_EQ(plain_text(s, R"({"path":"src/lib.rs","estimate":"true"})"),
            fmt::format("Estimate for get_file_context(path=\"src/lib.rs\"):\n  Outline: ~{} tokens\n  Raw file: ~{} "
                        "tokens\n  Savings: ~{}%",
                        std::string(kLibRs).size() / 50, std::string(kLibRs).size() / 4,
                        100 - (std::string(kLibRs).size() / 50) * 100 / (std::string(kLibRs).size() / 4)));
  // The file lookup comes before the estimate, so a missing path gets the same answer in both
  // modes.
  EXPECT_EQ(plain_text(s, R"({"path":"src/nope.rs","estimate":true})"), "File not found: src/nope.rs");

  // Every call counts two read fires: the renderer's and the tool's.
  const std::uint64_t fires = s.server().token_stats->read_fires.load();
  plain_text(s, R"({"path":"src/dup.py"})");
  EXPECT_EQ(s.server().token_stats->read_fires.load(), fires + 2);
}

// A max_tokens of 0 means no limit, not an empty answer. The same file with a small budget shows
// what a real cut looks like.
TEST(GetFileContext, BudgetZeroListsEveryOutlineRow) {
  ReadServer s;
  std::string many;
  for (int i = 0; i < 40; ++i) many += fmt::format("fn f{}() {{}}\n", i);
  s.write("src/many.rs", many);
  s.load();
  const std::string zero = plain_text(s, R"({"path":"src/many.rs","max_tokens":0})");
  EXPECT_TRUE(zero.starts_with("Trust: exact | current index | parsed | full")) << zero.substr(0, 200);
  EXPECT_NE(zero.find("  fn         f39  L40-40"), std::string::npos);
  EXPECT_EQ(zero.find("omitted"), std::string::npos);
  // A row is budgeted at 12 tokens: 300 / 12 = 25 rows are shown, and 40 - 25 = 15 are reported as
  // omitted.
  tools::handlers::OutlineQuery q{300, "src/many.rs", std::nullopt};  // 25 rows shown, all fit
  auto capped = tools::handlers::render_file_context(make_sidecar_state(s.server()), q, false, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(capped));
  const std::string& text = std::get<std::string>(capped);
  EXPECT_NE(text.find("Completeness: budget-limited"), std::string::npos) << text;
  EXPECT_NE(text.find("  ...omitted 15 symbols due to budget;"), std::string::npos);
}

// The summary starts at 251 symbols; a file with exactly 250 gets the ordinary answer.
TEST(GetFileContext, LargeFileSummary) {
  ReadServer s;
  std::string at_limit, over;
  for (int i = 0; i < 250; ++i) at_limit += fmt::format("fn g{}() {{}}\n", i);
  over = at_limit + "fn g250() {}\n";
  s.write("src/at.rs", at_limit);
  s.write("src/over.rs", over);
  s.load();
  const std::string header = "Large file summary: outline+imports only (251 symbols, ";
  EXPECT_EQ(plain_text(s, R"({"path":"src/at.rs"})").find("Large file summary"), std::string::npos);
  const std::string big = plain_text(s, R"({"path":"src/over.rs"})");
  // The first blank line ends the trust, scope and evidence lines, so the body starts two bytes
  // after it. The summary must be the very first thing there.
  const std::size_t blank = big.find("\n\n");
  EXPECT_EQ(big.substr(blank + 2, header.size()), header) << big.substr(0, 400);
  // 2000 / 12 rounds down to 166 rows, and 251 - 166 leaves 85.
  EXPECT_NE(big.find("  ...omitted 85 symbols due to budget;"), std::string::npos);  // 2000 / 12 shown
  // Naming a section turns the summary off. The last symbol, row 251, is listed too, although the
  // unnamed request stopped after 166 rows.
  const std::string named = plain_text(s, R"({"path":"src/over.rs","sections":["outline"]})");
  EXPECT_EQ(named.find("Large file summary"), std::string::npos);
  EXPECT_NE(named.find("  fn         g250  L251-251"), std::string::npos);
}

TEST(GetFileContext, LinkToAnOutsideFileIsNeverRead) {
  ReadServer s;
  s.load();
  const testkit::TempDir outside;
  outside.write("secret.rs", "fn secret() {}\n");
  // The link is made after the load, so the index has no entry for it and only the request's own
  // look at the disk could bring the outside file in.
  fs::create_symlink(outside.path() / "secret.rs", s.root() / "src/link.rs");
  EXPECT_EQ(plain_text(s, R"({"path":"src/link.rs"})"), "File not found: src/link.rs");
  // The refusal must leave no trace: an entry here would let a later request show the outside
  // text.
  EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file("src/link.rs"), nullptr);
  // A file made after the load inside the root is read and shown.
  s.write("src/fresh.rs", "fn fresh() {}\n");
  const std::string fresh = plain_text(s, R"({"path":"src/fresh.rs"})");
  EXPECT_NE(fresh.find("── src/fresh.rs (1 symbols, Rust) ──"), std::string::npos) << fresh;
}

// The load follows no link, so a path through one inside the root names no
// indexed file: it is not read in under that name, and a folder linked to
// itself gives no endless names of one file.
TEST(GetFileContext, PathThroughALinkInsideTheRootIsNoFile) {
  // The files are loaded before the links exist, so the index knows them by their real names only.
  ReadServer s;
  s.write("src/real.rs", "fn real() {}\n");
  s.write("src/cyc/inner.rs", "fn inner() {}\n");
  s.load();
  // A link target is resolved from the folder holding the link: src/up leads to the root, which
  // makes src/up/src/real.rs another name for src/real.rs, and src/cyc/self leads back to src/cyc.
  fs::create_symlink("..", s.root() / "src/up");
  fs::create_symlink("real.rs", s.root() / "src/alias.rs");
  fs::create_symlink(".", s.root() / "src/cyc/self");
  // The index is loaded anew on each call, so the count is that of the current version and not of
  // one held from before the requests.
  const auto files = [&] { return live_index::load_live_index(*s.server().shared_index)->files.size(); };
  const std::size_t loaded = files();
  for (const std::string path : {"src/up/src/real.rs", "src/alias.rs", "src/cyc/self/self/self/inner.rs",
                                 "src/up/src/cyc/self/inner.rs"}) {
    EXPECT_EQ(plain_text(s, fmt::format(R"({{"path":"{}"}})", path)), "File not found: " + path);
    EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file(path), nullptr) << path;
  }
  // The total also catches an entry made under some other spelling, which the lookups by the
  // requested path would miss.
  EXPECT_EQ(files(), loaded);
  // The file itself, changed since the load, is still read again.
  s.write("src/real.rs", "fn real() {}\nfn later() {}\n");
  const std::string real = plain_text(s, R"({"path":"src/real.rs"})");
  EXPECT_NE(real.find("── src/real.rs (2 symbols, Rust) ──"), std::string::npos) << real;
}

// The text is kept with the index version it was made from. Each request,
// asked twice in both modes, must equal the same request against a copy of
// the version (a copy starts with no kept texts); a newer version or git
// record is never answered from an older text, and a repeat counts again.
// Sets a file's times well before its read, so its stamp proves it unchanged.
void age_file(const fs::path& file) {
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  // ASSERT_EQ only leaves this helper, which is why it returns void; the calling test carries on
  // after a failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileContextMemo, RepeatsEqualAFreshRenderAndChangesAreSeen) {
  namespace th = tools::handlers;
  ReadServer s;
  // The ageing has to come before the load, so that the index records the old time. Done
  // afterwards, it would make the files look changed.
  for (const char* f : {"src/lib.rs", "src/dup.py"}) age_file(s.root() / f);
  s.load();
  const SidecarState state = make_sidecar_state(s.server());
  // A missing file becomes the text "404", so that two failed renders can be compared like any
  // other pair.
  auto render = [&](const SidecarState& on, const th::OutlineQuery& q, bool outline_mode, bool count) {
    auto out = th::render_file_context(on, q, outline_mode, count);
    return std::holds_alternative<std::string>(out) ? std::get<std::string>(out) : std::string("404");
  };
  // No root, so no freshness check: "current index", as for a file that is.
  auto uncached = [&](const th::OutlineQuery& q, bool outline_mode) {
    // The copy gets its own token counters, so the comparison renders do not disturb the counts
    // checked on the shared state.
    SidecarState copy;
    copy.index = live_index::new_shared_index(live_index::clone_live_index(*live_index::load_live_index(*state.index)));
    // The git record is stored beside the live index and not inside it, so cloning the index does
    // not bring it along. Without this line the copy would render without the commit data.
    copy.index->git_temporal.store(live_index::load_git_temporal_state(*state.index));
    copy.token_stats = analytics::new_token_stats();
    return render(copy, q, outline_mode, false);
  };
  using Sections = std::optional<std::vector<std::string>>;
  // The requests are chosen to be easily confused. No sections and an empty list are different
  // requests, and so are the two names "outline", "git" and the single name "outline,git", which a
  // key joined with commas would merge.
  const std::vector<th::OutlineQuery> queries = {
      {std::nullopt, "src/lib.rs", std::nullopt},
      {1, "src/lib.rs", std::nullopt},
      {0, "src/lib.rs", std::nullopt},
      {std::nullopt, "src/lib.rs", Sections{std::vector<std::string>{}}},
      {std::nullopt, "src/lib.rs", Sections{{"outline"}}},
      {std::nullopt, "src/lib.rs", Sections{{"imports"}}},
      {std::nullopt, "src/lib.rs", Sections{{"outline", "git"}}},
      {std::nullopt, "src/lib.rs", Sections{{"outline,git"}}},
      {std::nullopt, "src/dup.py", std::nullopt},
      {std::nullopt, "src/nope.rs", std::nullopt},
  };
  auto check_all = [&](const char* when) {
    // The first round may render and keep a text; the second can be answered from it. Both must
    // match the fresh copy.
    for (int round = 0; round < 2; ++round) {
      for (const th::OutlineQuery& q : queries) {
        for (bool outline_mode : {true, false}) {
          SCOPED_TRACE(fmt::format("{} round {} {} max_tokens {} sections {} mode {}", when, round, q.path,
                                   q.max_tokens ? std::to_string(*q.max_tokens) : "-",
                                   q.sections ? fmt::format("[{}]", fmt::join(*q.sections, "|")) : "-", outline_mode));
          EXPECT_EQ(render(state, q, outline_mode, false), uncached(q, outline_mode));
        }
      }
    }
  };
  const th::OutlineQuery lib{std::nullopt, "src/lib.rs", std::nullopt};
  auto kept = [&](const th::OutlineQuery& q, bool outline_mode) {
    return th::kept_file_context(state, q, outline_mode, true).value_or("(none)");
  };
  // Nothing rendered yet: nothing kept, nothing counted.
  EXPECT_EQ(kept(lib, true), "(none)");
  EXPECT_EQ(state.token_stats->read_fires.load(), 0u);
  check_all("loaded");
  for (const th::OutlineQuery& q : queries) {
    for (bool outline_mode : {true, false}) {
      // A missing file leaves nothing behind, so its answer is worked out again each time.
      EXPECT_EQ(kept(q, outline_mode), q.path == "src/nope.rs" ? "(none)" : uncached(q, outline_mode)) << q.path;
    }
  }

  // A repeat counts its read and its printed saving each time.
  const std::string first = render(state, lib, true, true);
  // The saving is read out of the text itself, from the last "[~"; stoull stops at the first
  // character that is no digit.
  const std::size_t at = first.rfind("[~");
  ASSERT_NE(at, std::string::npos) << first;
  const std::uint64_t saved = std::stoull(first.substr(at + 2));
  const std::uint64_t fires = state.token_stats->read_fires.load(), tokens = state.token_stats->read_saved_tokens.load();
  EXPECT_EQ(render(state, lib, true, true), first);
  EXPECT_EQ(kept(lib, true), first);
  // One repeat went through the renderer and one through the direct lookup, and each adds one read
  // and the full saving.
  EXPECT_EQ(state.token_stats->read_fires.load(), fires + 2);
  EXPECT_EQ(state.token_stats->read_saved_tokens.load(), tokens + 2 * saved);

  // A git record published after the text was kept.
  live_index::GitTemporalIndex git = live_index::GitTemporalIndex::empty({live_index::GitTemporalState::Kind::Ready, ""});
  git.files["src/lib.rs"].commit_count = 7;
  git.files["src/lib.rs"].last_commit = {"abc1234", "2026-01-02T03:04:05+00:00", "Ann", "Tune", 3.0};
  ASSERT_TRUE(live_index::publish_git_temporal_state(*state.index, git, state.index->project_generation.load()));
  // Publishing the record is enough to retire the text, before any new render takes place.
  EXPECT_EQ(kept(lib, true), "(none)");
  EXPECT_NE(render(state, lib, true, false).find("7 commits"), std::string::npos);
  check_all("git record");

  // The file changed on disk: re-read once, then current again, never the old text.
  s.write("src/lib.rs", std::string(kLibRs) + "pub fn added_later() {}\n");
  // The file gets the same old time as before the change, so its modification time matches the
  // record and the greater size is what differs.
  age_file(s.root() / "src/lib.rs");
  const std::uint64_t before_change = state.token_stats->read_fires.load();
  EXPECT_EQ(kept(lib, true), "(none)");
  // A lookup that finds nothing usable must not count, because the render that follows counts the
  // read.
  EXPECT_EQ(state.token_stats->read_fires.load(), before_change);
  const std::string refreshed = render(state, lib, true, false);
  EXPECT_NE(refreshed.find("disk-refreshed"), std::string::npos) << refreshed;
  EXPECT_NE(refreshed.find("added_later"), std::string::npos) << refreshed;
  // "disk-refreshed" is true of one answer only. If that text were kept, each repeat would claim a
  // new read from disk.
  const std::string again = render(state, lib, true, false);
  EXPECT_NE(again.find("current index"), std::string::npos) << again;
  EXPECT_NE(again.find("added_later"), std::string::npos) << again;
  EXPECT_EQ(kept(lib, true), again);
  check_all("file changed");
}

// A save in the tick of the last read keeps the time and the size: only the
// bytes tell. The one-lstat step must leave such a stamp to the guard.
TEST(FileContextMemo, ASameSizeSaveInTheReadsTickIsReRead) {
  namespace th = tools::handlers;
  ReadServer s;
  s.load();
  const SidecarState state = make_sidecar_state(s.server());
  const th::OutlineQuery lib{std::nullopt, "src/lib.rs", std::nullopt};
  ASSERT_NE(std::get<std::string>(th::render_file_context(state, lib, true, false)).find("Config"), std::string::npos);
  const fs::path file = s.root() / "src/lib.rs";
  struct stat before;
  // The times are taken before the save, so that they can be put back after it.
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  std::string same_size(kLibRs);
  // "Config" and "Konfig" are both six bytes, so the size stays the same. The search resumes at
  // the replaced spot and moves on, since the new word no longer matches.
  for (std::size_t at = same_size.find("Config"); at != std::string::npos; at = same_size.find("Config", at))
    same_size.replace(at, 6, "Konfig");
  s.write("src/lib.rs", same_size);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // The record as a read in that tick leaves it: same time and size, racy.
  live_index::IndexedFile racy = *live_index::load_live_index(*state.index)->file("src/lib.rs");
  // With equal sizes and restored times, the racy flag set next is the only hint in the record
  // that the bytes may differ.
  ASSERT_EQ(racy.size, same_size.size());
  racy.mtime_racy = true;
  live_index::replace_indexed_file(*state.index, "src/lib.rs", std::move(racy));
  // The quick lookup has to give up here, although a text was kept and time and size agree; the
  // full render then finds the new bytes.
  EXPECT_EQ(th::kept_file_context(state, lib, true, false), std::nullopt);
  const std::string after = std::get<std::string>(th::render_file_context(state, lib, true, false));
  EXPECT_NE(after.find("disk-refreshed"), std::string::npos) << after;
  EXPECT_NE(after.find("Konfig"), std::string::npos) << after;
}

}  // namespace
}  // namespace tessarin::tools::read_tools
