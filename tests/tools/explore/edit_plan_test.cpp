// edit_plan through its route over a real repository: the symbol, file and
// not-found outcomes, selectors, the reference count and its warning, the
// blank target, the index-state answers, bad input and the token record.
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live_index/version/shared_index.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

// Drives edit_plan through its route and compares whole answers, built by small helpers that
// mirror the outcomes: a plan for one symbol, a plan for a file, and a not-found text. The main
// test runs a table of targets against one repository whose file names overlap on purpose, so the
// choice between similar paths becomes visible. Others cover input that can't be read, index
// states, a symbol stored without a name, and the tokens recorded. This helper writes a number of
// call lines, which sets how many references a symbol has.
std::string calls(const char* name, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("    {}();\n", name);
  return out;
}

// File names are chosen to share endings. The target config.py ends both tools/config.py and
// tools/myconfig.py, and the whole file name wins; nfig.py is a whole name in neither, so the
// byte-greater tools/myconfig.py is taken. In the same way a.rs is a complete name beside data.rs.
// A new file with a similar ending, or another call to an existing function, can change the
// expected answers.
std::map<std::string, std::string> plan_repo() {
  return {
      {"src/lib.rs", "pub fn render() {}\n\npub fn parse_config() {\n    render();\n}\n"},
      {"tools/config.py", "import os\n\n\nclass ParseConfig:\n    pass\n"},
      {"src/ab.rs", "pub fn f() {}\n"},
      {"src/a.cpp", "void Outer::inner() {\n}\n"},
      {"src/d1.rs", "pub fn dup() {}\n\nmod inner {\n    pub fn dup() {}\n}\n"},
      {"src/d2.rs", "pub fn dup() {}\n"},
      {"src/hot.rs", "pub fn hot() {}\npub fn warm() {}\n"},
      {"src/callers.rs", "use crate::hot::warm;\n\nfn all() {\n" + calls("hot", 11) + calls("warm", 9) + "}\n"},
      {"docs/lib.rs", "// not a symbol here\n"},
      {"src/uni.rs", "pub fn Größe() {}\n"},
      {"src/a.rs", "pub fn solo() {}\n"},
      {"src/data.rs", "pub fn solo() {}\n"},
      {"tools/myconfig.py", "\n"},
  };
}

// Builds the expected plan for exactly one match. The text "{target}" is passed in as an argument,
// so fmt copies it unread and it survives as a mark for with_target. The warning starts above ten
// references: 10 gives none, 11 does.
std::string single_plan(const std::string& kind_line, const std::string& path, const std::string& name,
                        std::size_t refs) {
  return fmt::format(
      "── Edit Plan ──\nFound 1 symbol(s) matching '{2}':\n  {3}\n\nReferences: {4} call sites across the project{5}\n\n"
      "Suggested tool sequence:\n"
      "  1. get_symbol_context(name=\"{1}\", path=\"{0}\", bundle=true) — understand full context\n"
      "  2. Choose edit approach:\n"
      "     - Small change: edit_within_symbol(path=\"{0}\", name=\"{1}\", old_text=..., new_text=...)\n"
      "     - Full rewrite: replace_symbol_body(path=\"{0}\", name=\"{1}\", new_body=...)\n"
      "     - Rename: batch_rename(path=\"{0}\", name=\"{1}\", new_name=..., dry_run=true)\n"
      "     - Delete: delete_symbol(path=\"{0}\", name=\"{1}\", dry_run=true)\n"
      "  3. analyze_file_impact(path=\"{0}\") — verify changes",
      path, name, "{target}", kind_line, refs,
      refs > 10 ? "\n⚠ HIGH IMPACT: >10 callers. Use batch_rename(dry_run=true) to preview." : "");
}

// Takes the plan by value, so one template serves many targets. The 8 is the length of "{target}",
// which occurs once; if it were absent, replace would throw for the position npos.
std::string with_target(std::string plan, const std::string& target) {
  plan.replace(plan.find("{target}"), 8, target);
  return plan;
}

// A file plan names the path that was found and never repeats the target, so different spellings
// of one file share an answer. The "<target>" inside it is literal text.
std::string file_plan(const std::string& path) {
  return fmt::format(
      "── Edit Plan ──\nFound file: {0}\n\nSuggested approach:\n"
      "  1. get_file_context(path=\"{0}\", sections=[\"outline\"]) — understand structure\n"
      "  2. get_symbol(path=\"{0}\", name=\"<target>\") — read specific symbols\n"
      "  3. Use edit_within_symbol or replace_symbol_body for changes\n"
      "  4. analyze_file_impact(path=\"{0}\") — verify",
      path);
}

// The target is echoed as the tool sees it, after trimming, which is why a target made only of
// blanks is expected as an empty pair of quotes.
std::string not_found(const std::string& target) {
  return "── Edit Plan ──\nTarget '" + target + "' not found.\nTry: search_symbols(query=\"...\") to find the correct name.";
}

// Going through the JSON library escapes quotes, backslashes, line breaks and NUL bytes, so the
// table can hold raw targets.
std::string args(const std::string& target) { return nlohmann::json{{"target", target}}.dump(); }

TEST(EditPlan, Outcomes) {
  RepoServer s(plan_repo());
  // The single reference is the call inside parse_config in the same file.
  const std::string render = single_plan("Function render in src/lib.rs (lines 1-1)", "src/lib.rs", "render", 1);
  // Several matches are listed by path and then by line, and the steps turn to telling them apart
  // instead of naming one symbol.
  const std::string dups =
      "── Edit Plan ──\nFound 3 symbol(s) matching 'dup':\n"
      "  Function dup in src/d1.rs (lines 1-1)\n  Function dup in src/d1.rs (lines 4-4)\n"
      "  Function dup in src/d2.rs (lines 1-1)\n\n"
      "References: 0 call sites across the project\n\nSuggested tool sequence:\n"
      "  1. Use symbol_line to disambiguate the target\n"
      "  2. get_symbol_context(bundle=true) on the chosen symbol\n"
      "  3. batch_edit(dry_run=true) for multi-symbol changes";
  // A selector splits at its first "::", so "a.cpp::Outer::inner" means path a.cpp and name
  // Outer::inner. Blanks around the separator are ignored for matching but kept in the echo. Paths
  // are compared as written: neither a backslash nor a leading "./" is turned into the stored
  // form.
  const std::pair<std::string, std::string> rows[] = {
      {"render", with_target(render, "render")},
      {" \t render\n", with_target(render, "render")},
      // Unicode blanks trim too; the echo is the trimmed target.
      {"\u3000render\u00a0", with_target(render, "render")},
      {"lib.rs::render", with_target(render, "lib.rs::render")},
      {"src/lib.rs :: render", with_target(render, "src/lib.rs :: render")},
      // The path part is a plain suffix, not one at a "/".
      {"b.rs::f", with_target(single_plan("Function f in src/ab.rs (lines 1-1)", "src/ab.rs", "f", 0), "b.rs::f")},
      {"a.cpp::Outer::inner",
       with_target(single_plan("Function Outer::inner in src/a.cpp (lines 1-2)", "src/a.cpp", "Outer::inner", 0),
                   "a.cpp::Outer::inner")},
      {"ParseConfig",
       with_target(single_plan("Class ParseConfig in tools/config.py (lines 4-5)", "tools/config.py", "ParseConfig", 0),
                   "ParseConfig")},
      {"dup", dups},
      // Ten references (nine calls and an import) add no warning; eleven do.
      {"warm", with_target(single_plan("Function warm in src/hot.rs (lines 2-2)", "src/hot.rs", "warm", 10), "warm")},
      {"hot", with_target(single_plan("Function hot in src/hot.rs (lines 1-1)", "src/hot.rs", "hot", 11), "hot")},
      // A selector's path part picks the symbols; the count covers the
      // name's references everywhere.
      {"hot.rs::hot", with_target(single_plan("Function hot in src/hot.rs (lines 1-1)", "src/hot.rs", "hot", 11),
                                  "hot.rs::hot")},
      {"d2.rs::hot", not_found("d2.rs::hot")},
      // A path part that is a whole file name picks that file, not another
      // whose name ends with the same bytes; a plain suffix is the fallback.
      {"a.rs::solo", with_target(single_plan("Function solo in src/a.rs (lines 1-1)", "src/a.rs", "solo", 0), "a.rs::solo")},
      {"ta.rs::solo",
       with_target(single_plan("Function solo in src/data.rs (lines 1-1)", "src/data.rs", "solo", 0), "ta.rs::solo")},
      {"config.py", file_plan("tools/config.py")},
      {"nfig.py", file_plan("tools/myconfig.py")},
      {"src/lib.rs", file_plan("src/lib.rs")},
      // Of the paths ending with the target, the byte-greatest.
      {"lib.rs", file_plan("src/lib.rs")},
      {"src\\lib.rs", not_found("src\\lib.rs")},
      {"./src/lib.rs", not_found("./src/lib.rs")},
      {"RENDER", not_found("RENDER")},
      // Names match exactly, not by their lower-cased forms.
      {"Größe", with_target(single_plan("Function Größe in src/uni.rs (lines 1-1)", "src/uni.rs", "Größe", 0), "Größe")},
      {"größe", not_found("größe")},
      {"nope_zz", not_found("nope_zz")},
      {"zz.rs::render", not_found("zz.rs::render")},
      // An empty side makes a plain target.
      {"::render", not_found("::render")},
      {"render::", not_found("render::")},
      {"::", not_found("::")},
      // A blank target names nothing, though every path ends with it.
      {"", not_found("")},
      {"  \n\t", not_found("")},
  };
  for (const auto& [target, want] : rows) EXPECT_EQ(s.text("edit_plan", args(target)), want) << target;
  // The one-element array form reads as the record.
  EXPECT_EQ(s.text("edit_plan", R"(["render"])"), with_target(render, "render"));
}

TEST(EditPlan, BadInputAndStates) {
  RepoServer s(plan_repo());
  const std::pair<std::string, std::string> errors[] = {
      {"", "-32602 failed to deserialize parameters: missing field `target`"},
      {"{}", "-32602 failed to deserialize parameters: missing field `target`"},
      {R"({"target":5})", "-32602 failed to deserialize parameters: invalid type: integer `5`, expected a string"},
  };
  // Only the start of the message is compared, so whatever follows it may vary.
  for (const auto& [a, want] : errors) EXPECT_TRUE(s.text("edit_plan", a).starts_with(want)) << a;
  // Must come before the next table, whose answers are recorded. Arguments that can't be read
  // leave no tokens behind.
  EXPECT_EQ(s.recorded_tokens("edit_plan"), 0u);

  // A target of one mebibyte comes back whole, which shows that the echo is not shortened.
  const std::string huge(1 << 20, 'x');
  // The string with the NUL byte is given its length of 7, since a plain literal would end at the
  // NUL and test only "ren".
  const std::pair<std::string, std::string> rows[] = {
      {huge, not_found(huge)},
      {std::string("ren\0der", 7), not_found(std::string("ren\0der", 7))},
      {"\"'\\", not_found("\"'\\")},
      {"  ünïcödé  ", not_found("ünïcödé")},
  };
  // The failure message shows twenty bytes at most, so the huge target can't flood the output.
  for (const auto& [target, want] : rows) EXPECT_EQ(s.text("edit_plan", args(target)), want) << target.substr(0, 20);
  // An extra key is ignored.
  EXPECT_EQ(s.text("edit_plan", R"({"target":"nope_zz","depth":3})"), not_found("nope_zz"));

  // The project is still loaded and render exists in it, so this answer shows that the state comes
  // before the lookup.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.text("edit_plan", args("render")), "Index is loading... try again shortly.");
  RepoServer empty({});
  // An index with nothing in it gets its own message, not the not-found text.
  empty.server().shared_index = live_index::new_shared_index(live_index::new_empty_live_index());
  EXPECT_EQ(empty.text("edit_plan", args("render")), "Index not loaded. Call index_folder to index a directory.");
  EXPECT_EQ(empty.recorded_tokens("edit_plan"), 0u);
}

// Names that were not UTF-8 are stored empty; a blank target must not
// "find" them.
TEST(EditPlan, EmptyStoredNamesAreNotTargets) {
  RepoServer s(plan_repo());
  auto& shared = *s.server().shared_index;
  live_index::LiveIndex next = live_index::clone_live_index(*live_index::load_live_index(shared));
  live_index::IndexedFile odd;
  odd.relative_path = "src/odd.rs";
  odd.content = "fn x() {}\n";
  odd.size = odd.content.size();
  // The name stays at its default, the empty string, which is what an empty target would equal if
  // it reached the comparison.
  parsing::SymbolRecord nameless;
  nameless.kind = parsing::SymbolKind::Function;
  odd.symbols.push_back(nameless);
  // The symbol is added before the names are lowered, and both happen before the file is moved
  // into the copy.
  live_index::fill_lowered_names(odd);
  live_index::add_file_derived_entries(next, "src/odd.rs", std::move(odd));
  {
    // The lock covers only the publishing step and is released before the questions below.
    std::lock_guard lock(shared.writer_lock);
    live_index::publish_index(shared, std::move(next));
  }
  // The em space U+2003 trims away like a plain one, so all three targets become empty.
  for (const char* target : {"", " ", "\u2003"}) EXPECT_EQ(s.text("edit_plan", args(target)), not_found("")) << target;
  // Finding the new file by name proves that the changed index is being served. Without this, the
  // checks above could pass on the old index, which has no nameless symbol.
  EXPECT_EQ(s.text("edit_plan", args("odd.rs")), file_plan("src/odd.rs"));
}

TEST(EditPlan, RecordsEveryOutcome) {
  RepoServer s(plan_repo());
  std::uint64_t total = 0;
  // The targets cover a symbol, a name that fails by case alone, a file, an unknown name and a
  // blank.
  for (const char* target : {"render", "Dup", "lib.rs", "nope_zz", "  "}) {
    // Each answer's length is divided by four before it is added, so the rounding happens per
    // call. Dividing the summed length once could give a larger number.
    total += s.text("edit_plan", args(target)).size() / 4;
    EXPECT_EQ(s.recorded_tokens("edit_plan"), total) << target;
  }
}

}  // namespace
}  // namespace tessarin::tools
