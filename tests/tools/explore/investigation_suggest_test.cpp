// investigation_suggest over a real repository: the findings of loaded
// bodies (exclusions, common names, first defining path, duplicates, caps,
// focus), the listed-symbols and advice fall-backs, then a scripted session
// through the routes (fresh, get_symbol, the callee fetched, search_symbols),
// the index-state answers, bad input and the token record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "record/input_record.h"
#include "tools/core/session_inventory.h"
#include "tools/explore/investigation_suggest.h"
#include "tools/search/frame.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

// Checks what investigation_suggest proposes, given what a session has already loaded. Helpers
// write Rust sources and the expected answer text, so a case states just its own findings. The
// table test fills a session inventory by hand and calls the analysis directly; the later tests go
// through the routes, where the tools' own calls fill the server's inventory. That inventory
// carries over from call to call, so in the scripted session the order of the requests is part of
// what is tested.
std::string calls(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("    c{:02}();\n", i);
  return out;
}

// Numbers are padded to two digits so that alphabetical and numeric order agree: c02 sorts before
// c10, as the expected lists need.
std::string functions(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("pub fn c{:02}() {{}}\n", i);
  return out;
}

// The files are built around name clashes. new is defined in src/app.rs and src/zoo.rs, shared in
// src/a.rs and src/b.rs, and ParseConfig is a struct that is also written as a call. many.rs has
// one caller with exactly ten callees and one with eleven, on either side of the list's limit.
std::map<std::string, std::string> session_repo() {
  return {
      {"src/app.rs",
       "use crate::config::parse_config;\n\npub fn new() {}\n\npub fn load() {\n    parse_config();\n"
       "    std::fs::read(\"x\");\n    new();\n    documented();\n    vendored();\n    f();\n    load();\n"
       "    shared();\n    setup();\n    ParseConfig();\n}\n"},
      {"src/config.rs", "pub struct ParseConfig;\n\npub fn parse_config() {}\n"},
      {"src/io.rs", "pub fn read() {}\n"},
      {"src/zoo.rs", "pub fn new() {}\n\npub fn build() {\n    new();\n    NEW();\n}\n"},
      {"src/ab.rs", "pub fn f() {}\n"},
      {"src/a.rs", "pub fn shared() {}\n"},
      {"src/b.rs", "pub fn shared() {}\n\npub fn in_b() {\n    shared();\n}\n"},
      {"src/many.rs", functions(1, 11) + "\npub fn ten() {\n" + calls(1, 10) + "}\n\npub fn eleven() {\n" +
                          calls(1, 11) + "}\n"},
      {"docs/guide.rs", "pub fn documented() {}\n"},
      {"docs/tool.rs", "pub fn from_docs() {\n    parse_config();\n}\n"},
      {"vendor/lib.rs", "pub fn vendored() {}\n"},
      {"README.md", "# Guide\n\n## setup\n\nRun it.\n"},
  };
}

const std::string kHeader = "── Investigation Suggestions ──\n";

// File bodies and listed files are fixed at zero, so a case that loads or lists whole files cannot
// use this helper.
std::string session_line(int loaded, int listed, int summaries, std::uint64_t tokens) {
  return fmt::format("Session: {} symbol bodies, 0 file bodies, {} listed symbols, 0 listed files, {} summaries (~{} tokens).",
                     loaded, listed, summaries, tokens);
}

// Builds the expected section for callees not yet loaded. The closing call names one symbol to
// fetch, which in these tests is the first entry. With more at 0 the "... and N more" line is left
// out entirely.
std::string section_a(const std::vector<std::string>& entries, std::size_t more, const std::string& name,
                      const std::string& path) {
  std::string out = "\n\nSymbols referenced but not yet loaded:";
  for (const auto& e : entries) out += "\n  " + e;
  if (more > 0) out += fmt::format("\n  ... and {} more", more);
  return out + fmt::format("\n\nTo investigate, call:\n  get_symbol_context(name=\"{}\", path=\"{}\", verbosity=\"compact\")",
                           name, path);
}

// The advice given when the session has entries but neither unloaded callees nor listed symbols
// are left to suggest.
const std::string kSectionC =
    "\n\nNo obvious gaps in loaded context. You may want to:\n"
    "  - search_text(query=\"TODO\") for outstanding work\n"
    "  - what_changed(uncommitted=true) for recent modifications\n"
    "  - find_dependents on a key file to check impact radius";

// The answer for a session with nothing recorded. Serving it is itself recorded, so the same
// request gets a different answer the second time.
const std::string kFirstSteps =
    "── Investigation Suggestions ──\n"
    "No symbols or files fetched yet. Start with:\n"
    "  - get_repo_map(detail=\"compact\") for project overview\n"
    "  - explore(query=\"<topic>\") for concept discovery\n"
    "  - search_symbols(query=\"<name>\") to find specific symbols";

// The suffix marks a callee whose listed path is the file of the loaded caller.
std::string finding(const std::string& name, const std::string& path, bool same_file = false) {
  return fmt::format("{} ({}) — called by loaded symbol{}", name, path, same_file ? " in same file" : "");
}

std::vector<std::string> c_findings(int to) {
  std::vector<std::string> out;
  for (int i = 1; i <= to; ++i) out.push_back(finding(fmt::format("c{:02}", i), "src/many.rs"));
  return out;
}

// Tests the three small rules by themselves, so that a failure in the larger table can be traced
// to a rule or to the way they are combined.
TEST(InvestigationSuggest, PathAndNameRules) {
  // An excluded folder counts at the start of the path and with exact case: docs/a.rs is refused,
  // while src/docs/a.rs, Docs/a.rs and a plain "docs" without a slash pass.
  for (const auto& [path, candidate] : std::vector<std::pair<std::string, bool>>{
           {"src/a.rs", true}, {"", true}, {"docs/a.rs", false}, {"plans/x", false}, {"target/x", false},
           {"vendor/x", false}, {".git/x", false}, {".claude/x", false}, {".tessarin/x", false},
           {"Docs/a.rs", true}, {"src/docs/a.rs", true}, {"docs", true}})
    EXPECT_EQ(is_candidate_source_path(path), candidate) << path;
  // Common names are compared whole and without regard to case, so Into_Iter is common while
  // to_strings and unwrap_or are not.
  for (const auto& [name, common] : std::vector<std::pair<std::string, bool>>{
           {"new", true}, {"New", true}, {"NEW", true}, {"ok", true}, {"to_string", true}, {"Into_Iter", true},
           {"", false}, {"news", false}, {"o", false}, {"unwrap_or", false}, {"to_strings", false}})
    EXPECT_EQ(is_common_callee_name(name), common) << name;
  // This callee matches "auth" through its folder and the next one through its name, whose capital
  // letter makes no difference. Either one is enough, and an empty focus matches as well.
  const UnloadedCallee auth{"src/auth/session.rs", "load", "called by loaded symbol"};
  const UnloadedCallee authorize{"src/x.rs", "Authorize", "called by loaded symbol"};
  EXPECT_TRUE(matches_investigation_focus("auth", auth));
  EXPECT_TRUE(matches_investigation_focus("auth", authorize));
  EXPECT_TRUE(matches_investigation_focus("", auth));
  EXPECT_FALSE(matches_investigation_focus("auth", UnloadedCallee{"src/x.rs", "load", ""}));
}

struct Loaded {
  std::string path;
  std::string name;
  // Defaults to a small non-zero size, because an entry of zero tokens does not count as loaded.
  std::uint32_t tokens = 5;
};

struct Row {
  const char* what;
  std::vector<Loaded> loaded;
  std::vector<std::pair<std::string, std::string>> listed;  // path, name
  // Absent and empty are kept apart to show that both leave the findings unfiltered.
  std::optional<std::string> focus;
  std::string tail;  // the answer after the Session line
};

// Each row starts with an empty inventory, records its loaded and listed symbols, and compares the
// whole answer. The index is shared, as the analysis just reads it.
TEST(InvestigationSuggest, Analysis) {
  RepoServer s(session_repo());
  const auto index = search_tools::load_current_index(s.server());
  // Entries are in byte order, which puts the capital P of ParseConfig before new. The common name
  // new is listed because its first defining path is the caller's own file. Called from src/zoo.rs
  // it is dropped, since src/app.rs comes first there too.
  const std::string all_of_load =
      section_a({finding("ParseConfig", "src/config.rs"), finding("new", "src/app.rs", true),
                 finding("parse_config", "src/config.rs"), finding("shared", "src/a.rs")},
                0, "ParseConfig", "src/config.rs");
  std::vector<std::pair<std::string, std::string>> eleven_listed;
  // The first symbol has no path, so both its entry and the suggested call leave the path out.
  for (int i = 0; i < 11; ++i) eleven_listed.push_back({i == 0 ? "" : "src/l.rs", fmt::format("l{:02}", i)});
  std::string eleven_b = "\n\nSymbols seen in search results but not yet loaded:\n  l00 — seen in search results";
  for (int i = 1; i < 10; ++i) eleven_b += fmt::format("\n  l{:02} (src/l.rs) — seen in search results", i);
  // Eleven symbols are listed and ten shown, which leaves one for this line.
  eleven_b += "\n  ... and 1 more\n\nTo load a symbol's full context, call:\n  get_symbol_context(name=\"l00\", verbosity=\"compact\")";
  // A callee counts as loaded by name alone: parse_config recorded under docs/elsewhere.rs still
  // leaves the list. Its place, however, is the first defining path, so shared called in src/b.rs
  // is shown under src/a.rs even though src/b.rs defines it too. A focus filters callees but not
  // listed symbols.
  const std::vector<Row> rows = {
      // std::fs::read, documented (docs/), vendored (vendor/), f (short), load
      // (itself), setup (a Markdown section) and ParseConfig (a struct named
      // like a call: not a loaded name, so it counts) fall as the rules say.
      {"load", {{"src/app.rs", "load"}}, {}, std::nullopt, all_of_load},
      {"new defined first elsewhere", {{"src/zoo.rs", "build"}}, {}, std::nullopt, kSectionC},
      {"exactly ten", {{"src/many.rs", "ten"}}, {}, std::nullopt, section_a(c_findings(10), 0, "c01", "src/many.rs")},
      {"eleven", {{"src/many.rs", "eleven"}}, {}, std::nullopt,
       section_a(c_findings(10), 1, "c01", "src/many.rs")},
      {"callee loaded from any file", {{"src/app.rs", "load"}, {"docs/elsewhere.rs", "parse_config"}}, {}, std::nullopt,
       section_a({finding("ParseConfig", "src/config.rs"), finding("new", "src/app.rs", true),
                  finding("shared", "src/a.rs")},
                 0, "ParseConfig", "src/config.rs")},
      {"caller under docs/", {{"docs/tool.rs", "from_docs"}}, {}, std::nullopt,
       section_a({finding("parse_config", "src/config.rs")}, 0, "parse_config", "src/config.rs")},
      {"first defining path from the other file", {{"src/b.rs", "in_b"}}, {}, std::nullopt,
       section_a({finding("shared", "src/a.rs")}, 0, "shared", "src/a.rs")},
      {"listed once from two callers", {{"src/b.rs", "in_b"}, {"src/app.rs", "load"}}, {}, std::nullopt, all_of_load},
      {"not loaded: no tokens, no path, not indexed",
       {{"src/app.rs", "load", 0}, {"", "load"}, {"src/gone.rs", "load"}, {"src/app.rs", "no_such"}}, {}, std::nullopt,
       kSectionC},
      {"focus on name or path", {{"src/app.rs", "load"}}, {}, "CONFIG",
       section_a({finding("ParseConfig", "src/config.rs"), finding("parse_config", "src/config.rs")}, 0, "ParseConfig",
                 "src/config.rs")},
      {"empty focus keeps all", {{"src/app.rs", "load"}}, {}, "", all_of_load},
      {"focus removes all, advice", {{"src/app.rs", "load"}}, {}, "zzz", kSectionC},
      {"focus removes all, listed unfiltered", {{"src/app.rs", "load"}}, {{"src/q.rs", "zeta"}}, "zzz",
       "\n\nSymbols seen in search results but not yet loaded:\n  zeta (src/q.rs) — seen in search results"
       "\n\nTo load a symbol's full context, call:\n  get_symbol_context(name=\"zeta\", path=\"src/q.rs\", verbosity=\"compact\")"},
      {"listed, capped", {}, eleven_listed, std::nullopt, eleven_b},
  };
  for (const Row& row : rows) {
    SessionInventory inv;
    int loaded = 0;
    std::uint64_t tokens = 0;
    for (const auto& l : row.loaded) {
      inv.record_symbol_body_served(l.path, l.name, l.tokens);
      tokens += l.tokens;
      // Mirrors how the session line counts. In the "not loaded" row the entries with zero tokens
      // or no path are skipped, leaving 2 bodies, yet the tokens add up to 0 + 5 + 5 + 5 = 15,
      // because the entry without a path still adds its 5.
      if (!l.path.empty() && l.tokens != 0) ++loaded;
    }
    for (const auto& [path, name] : row.listed) inv.record_listed_symbol(path, name);
    // The view borrows the row's string, which outlives the call.
    std::optional<std::string_view> focus;
    if (row.focus) focus = *row.focus;
    EXPECT_EQ(analyze_session_context(*index, inv, focus),
              kHeader + session_line(loaded, static_cast<int>(row.listed.size()), 0, tokens) + row.tail)
        << row.what;
  }
}

// Follows one session step by step. Each answer depends on the calls before it, so steps cannot be
// reordered or removed without changing the later expectations.
TEST(InvestigationSuggest, ScriptedSession) {
  RepoServer s(session_repo());
  EXPECT_EQ(s.text("investigation_suggest", ""), kFirstSteps);
  // Tokens are bytes divided by 4, rounded down. The box-drawing characters in the heading take
  // three bytes each in UTF-8, so counting characters would give a smaller number.
  const std::uint32_t first = static_cast<std::uint32_t>(kFirstSteps.size() / 4);
  EXPECT_EQ(s.recorded_tokens("investigation_suggest"), first);
  std::string second = s.text("investigation_suggest", "{}");
  // The first answer now counts as one summary with its tokens. The answer being built is not
  // included, because it is recorded after its text is made.
  EXPECT_EQ(second, kHeader + session_line(0, 0, 1, first) + kSectionC);
  std::uint64_t total = first + second.size() / 4;

  s.call("get_symbol", R"({"path":"src/app.rs","name":"load"})");
  auto snap = s.server().session_inventory->snapshot_session_inventory();
  ASSERT_EQ(snap.symbol_bodies.size(), 1u);
  // Read from the inventory after get_symbol and before the next request, since that is the total
  // the next answer reports.
  total = snap.total_tokens;
  std::string third = s.text("investigation_suggest", R"({"focus":null,"other":1})");
  // Two suggestion answers have been served by now, yet the summary count is still 1: repeats of
  // this tool's answer add tokens but no further summary.
  EXPECT_EQ(third, kHeader + session_line(1, 0, 1, total) +
                       section_a({finding("ParseConfig", "src/config.rs"), finding("new", "src/app.rs", true),
                                  finding("parse_config", "src/config.rs"), finding("shared", "src/a.rs")},
                                 0, "ParseConfig", "src/config.rs"));

  // Fetching the callee, from whichever file, takes it off the list.
  s.call("get_symbol", R"({"path":"src/config.rs","name":"parse_config"})");
  // The array form passes the focus by position. "parse" removes new and shared, and parse_config
  // is gone because it was just loaded.
  std::string fourth = s.text("investigation_suggest", R"(["parse"])");
  // The blank line at the end of the expected text proves that ParseConfig is the last entry and
  // that no "more" line follows.
  EXPECT_NE(fourth.find("\n\nSymbols referenced but not yet loaded:\n  ParseConfig (src/config.rs) — called by loaded symbol\n\n"),
            std::string::npos)
      << fourth;
  EXPECT_EQ(fourth.find("parse_config ("), std::string::npos) << fourth;
  EXPECT_NE(fourth.find("Session: 2 symbol bodies,"), std::string::npos) << fourth;
}

// With no body loaded there are no callees to report, so the answer falls back to symbols seen in
// search results. The focus matches none of them and they are still shown.
TEST(InvestigationSuggest, ListedBySearch) {
  RepoServer s(session_repo());
  s.call("search_symbols", R"({"query":"shared"})");
  const std::string answer = s.text("investigation_suggest", R"({"focus":"nothing"})");
  // Symbols of the same name in two files count as two. The one summary is the search answer
  // itself.
  EXPECT_NE(answer.find("Session: 0 symbol bodies, 0 file bodies, 2 listed symbols, 0 listed files, 1 summaries"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\n\nSymbols seen in search results but not yet loaded:\n"
                        "  shared (src/a.rs) — seen in search results\n"
                        "  shared (src/b.rs) — seen in search results\n\n"
                        "To load a symbol's full context, call:\n"
                        "  get_symbol_context(name=\"shared\", path=\"src/a.rs\", verbosity=\"compact\")"),
            std::string::npos)
      << answer;
}

// Covers the reader, the route's error for a bad record, unusual focus texts, and the two answers
// for an index that cannot be used.
TEST(InvestigationSuggest, StateAnswersAndBadInput) {
  RepoServer s(session_repo());
  // A null focus, an unknown field and the array form are all accepted. A wrong type or a repeated
  // key is an error.
  const std::pair<const char*, const char*> readers[] = {
      {R"({})", "ok"},
      {R"({"focus":null,"other":[1]})", "ok"},
      {R"(["x"])", "ok"},
      {R"([null])", "ok"},
      {R"({"focus":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"focus":"a","focus":"b"})", "duplicate field `focus` at line 1 column 20"},
  };
  for (const auto& [body, want] : readers) {
    auto r = record::input::read_record_text<InvestigationInput>(body);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().full(), want) << body;
  }
  // The route turns a reader error into an RPC error instead of answer text, so the outcome's type
  // is checked before its code is read.
  auto outcome = s.call("investigation_suggest", R"({"focus":5})");
  ASSERT_TRUE(std::holds_alternative<RpcError>(outcome));
  EXPECT_EQ(std::get<RpcError>(outcome).code, -32602);
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(std::get<RpcError>(outcome).message.rfind("failed to deserialize parameters: invalid type: integer `5`", 0), 0u)
      << std::get<RpcError>(outcome).message;
  // Odd focus texts are only compared, never interpreted.
  for (const std::string focus : {std::string(1 << 20, 'q'), std::string("a\0b\"\\::", 7), std::string("é::ß")})
    EXPECT_EQ(s.text("investigation_suggest", nlohmann::json{{"focus", focus}}.dump()).rfind(kHeader, 0), 0u);

  s.state().set({IndexState::Loading, std::nullopt});
  // Taken after the focus texts above have added their own tokens, so the last check measures just
  // the two state answers.
  const std::uint32_t before = s.recorded_tokens("investigation_suggest");
  EXPECT_EQ(s.text("investigation_suggest", "{}"), "Index is loading... try again shortly.");
  // The state has to be ready again before the index is swapped for an empty one; otherwise the
  // loading answer would come first and hide the other message.
  s.state().set({IndexState::Ready, std::nullopt});
  s.server().shared_index = live_index::new_shared_index(live_index::new_empty_live_index());
  EXPECT_EQ(s.text("investigation_suggest", "{}"), "Index not loaded. Call index_folder to index a directory.");
  // Neither state answer was recorded, so asking while the index is unavailable does not add to
  // the token record.
  EXPECT_EQ(s.recorded_tokens("investigation_suggest"), before);
}

}  // namespace
}  // namespace tessarin::tools
