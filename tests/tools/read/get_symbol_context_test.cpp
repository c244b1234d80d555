/*
 * Sends get_symbol_context requests to a fixture server over a small source tree and compares
 * whole answers, or fixed parts of them, with literal text. Each test creates the server, writes
 * any files of its own and only then calls load(), since the index is filled from the tree at that
 * point. The request's fields pick the mode: estimate wins over bundle and sections, and without
 * those three the answer is about references, with the body when one definition is found. The
 * trace tests work out their budgets from unbudgeted answers, at four bytes to a token.
 */
#include "tools/read/get_symbol_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "live_index/version/shared_index.h"
#include "tools/core/session_inventory.h"
#include "tools/read/read_fixture.h"
#include "tools/read/symbol_context.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

// Begins with a line break so that it can be appended straight to an expected text. In these tests
// the default mode's lookups that miss and its reference answers end with it, while the bundle,
// trace and estimate answers do not.
const std::string kTip =
    "\nTip: get_symbol_context (callers/callees/types) | find_references (usages) | edit_within_symbol / "
    "replace_symbol_body (edits)";

// Five siblings whose lines are longer than the cut notice, so a budget can
// keep two of them and the notice.
std::string siblings_file() {
  std::string out = "fn target() {}\n";
  for (int i = 1; i <= 5; ++i) out += fmt::format("fn sibling_whose_name_is_long_enough_that_its_line_outgrows_the_cut_notice_{}() {{}}\n", i);
  return out;
}

// helper() at module level, then eleven calls inside caller().
std::string calls_file() {
  std::string out = "helper()\ndef caller():\n";
  for (int i = 0; i < 11; ++i) out += "    helper()\n";
  return out;
}

// Adds its files in the constructor but leaves load() to the test, so a test can still write more
// files or links that the first indexing has to meet.
class SymbolContextServer : public ReadServer {
 public:
  SymbolContextServer() {
    write("src/more.py", "def run():\n    pass\n");
    write("src/sib.rs", siblings_file());
    write("src/calls.py", calls_file());
  }
  // Returns the answer text alone. An RPC error becomes a marker string, so a failed request shows
  // up as a readable mismatch instead of a read through an empty optional.
  std::string text(const std::string& args) {
    auto a = answer_of(call("get_symbol_context", args));
    return a ? a->text : "(rpc error)";
  }
};

// Pairs each request with its text and its outcome class, because the class cannot be told from
// the wording: a reference search without hits still counts as found, while a missing file or
// symbol is not_found.
TEST(GetSymbolContext, AnswersAndClasses) {
  SymbolContextServer s;
  s.load();
  const std::string lib = kLibRs;
  const std::string no_refs =
      "No references found in the index.\nTip: this symbol may only be used via dynamic dispatch, reflection, or "
      "external entry points.";
  // A row ending in true fixes only the start of the answer. In the estimate row the body runs
  // from load_config to the end of the file without the last line break; a body of 100 bytes would
  // give ~25 tokens, and the bundle figure is three times that rounded number, ~75. The rows with
  // file but no path show that file does not stand in for path in bundle and sections.
  check_read_rows(s, "get_symbol_context", {
      {R"({"name":"run"})",
       "Ambiguous symbol selector: 2 symbols named \"run\" found.\nPass `path` or `file` to disambiguate.\nCandidate "
       "paths:\n- src/dup.py\n- src/more.py",
       "ambiguous"},
      {R"({"name":"load_config","path":"src/lib.rs","bundle":"true"})",
       "Trust: constrained | current index | parsed | full\nScope: path `src/lib.rs`; bundle mode\nEvidence: symbol "
       "anchor `src/lib.rs:9`\n\npub fn load_config() -> Config {",
       "found", true},
      {R"({"name":"x","bundle":true})", "Error: bundle=true requires the 'path' parameter.", "invalid_request"},
      {R"({"name":"x","file":"src/lib.rs","bundle":true})", "Error: bundle=true requires the 'path' parameter.",
       "invalid_request"},
      {R"({"name":"x","file":"src/lib.rs","sections":[]})", "Error: sections requires the 'path' parameter.",
       "invalid_request"},
      // The estimate wins over bundle and sections, and uses path alone.
      {R"({"name":"x","file":"src/lib.rs","bundle":true,"sections":["git"],"estimate":"1"})",
       "Symbol 'x' not found in ''", "not_found"},
      {R"({"name":"load_config","path":"src/lib.rs","estimate":true})",
       fmt::format("Estimate for get_symbol_context(name=\"load_config\"):\n  Symbol body: ~{} tokens\n  Callers: ~50 "
                   "tokens\n  Bundle: ~{} tokens",
                   (lib.size() - lib.find("pub fn load_config") - 1) / 4,
                   3 * ((lib.size() - lib.find("pub fn load_config") - 1) / 4)),
       "found"},
      // Lookup answers of bundle and trace, and the references' resolution texts, are not_found.
      {R"({"name":"load_config","path":"src/nope.rs","bundle":true})", "File not found: src/nope.rs", "not_found"},
      {R"({"name":"load_config","path":"src/nope.rs","sections":["git"]})", "File not found: src/nope.rs",
       "not_found"},
      {R"({"name":"nothing_like_it","path":"src/lib.rs","sections":[]})", "No symbol nothing_like_it in src/lib.rs.",
       "not_found", true},
      {R"({"name":"nope","path":"src/lib.rs"})", "Symbol not found in src/lib.rs: nope" + kTip, "not_found"},
      {R"({"name":"x","path":"src/nope.rs"})", "File not found: src/nope.rs" + kTip, "not_found"},
      {R"({"name":"run","path":"src/dup.py","bundle":true})",
       "Ambiguous symbol selector for run in src/dup.py; pass `symbol_line` to disambiguate. Candidates: 7, 10",
       "ambiguous"},
      {R"({"name":"nowhere"})",
       "Trust: heuristic | current index | parsed | full\nScope: repo-wide symbol token `nowhere`\nEvidence: symbol "
       "token `nowhere` with no indexed reference anchors\n\n" + no_refs + kTip,
       "found"},
      // include_tests without sections changes nothing.
      {R"({"name":"nowhere","include_tests":true})",
       "Trust: heuristic | current index | parsed | full\nScope: repo-wide symbol token `nowhere`\nEvidence: symbol "
       "token `nowhere` with no indexed reference anchors\n\n" + no_refs + kTip,
       "found"},
  });

  // A request without name fails while its parameters are read, so the outcome holds an RpcError
  // and no answer text or class exists.
  RpcOutcome missing = s.call("get_symbol_context", R"({"path":"src/lib.rs"})");
  const auto* error = std::get_if<RpcError>(&missing);
  ASSERT_NE(error, nullptr);
  // -32602 is the JSON-RPC code for invalid parameters.
  EXPECT_EQ(error->code, -32602);
  EXPECT_EQ(error->message, "failed to deserialize parameters: missing field `name`");

  // Not ready: the index-state answer, before the admission notice and every mode.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  // Even the estimate waits for the index here, since its figures come from the symbol's real
  // size.
  check_read_rows(s, "get_symbol_context", {
      {R"({"name":"x","path":"src/lib.rs","bundle":true})", "Index is loading... try again shortly.", "internal_failure"},
      {R"({"name":"x","estimate":true})", "Index is loading... try again shortly.", "internal_failure"},
  });
}

// Every candidate line an ambiguous lookup names selects that symbol.
TEST(GetSymbolContext, CandidateLinesSelectTheirSymbol) {
  // Feeds the tool's own disambiguation list back to it, in both modes that take a symbol_line, so
  // the lines it prints and the lines it accepts cannot drift apart.
  SymbolContextServer s;
  s.load();
  for (const char* mode : {R"("bundle":true)", R"("sections":["siblings"])"}) {
    SCOPED_TRACE(mode);
    // Doubled braces are fmt's escape for the literal braces of the JSON object; mode drops in a
    // complete key and value.
    const std::string ambiguous = s.text(fmt::format(R"({{"name":"run","path":"src/dup.py",{}}})", mode));
    const std::string marker = "Candidates: ";
    ASSERT_NE(ambiguous.find(marker), std::string::npos) << ambiguous;
    std::vector<std::string> lines;
    std::stringstream listed(ambiguous.substr(ambiguous.find(marker) + marker.size()));
    // Splitting "7, 10" at the comma leaves "7" and " 10", and the substr drops the leading blank
    // of the second.
    for (std::string n; std::getline(listed, n, ',');) lines.push_back(n.substr(n.find_first_not_of(' ')));
    // Checked before the loop, because an empty list would let the loop below pass without testing
    // anything.
    ASSERT_EQ(lines, (std::vector<std::string>{"7", "10"}));
    for (const std::string& line : lines) {
      // The line goes in as a JSON string here and as a bare number in the last check; both forms
      // have to work.
      const std::string found =
          s.text(fmt::format(R"({{"name":"run","path":"src/dup.py","symbol_line":"{}",{}}})", line, mode));
      // The text stops at the dash after the start line, so the check is about which symbol was
      // chosen and not about where it ends.
      EXPECT_NE(found.find(fmt::format("[fn, src/dup.py:{}-", line)), std::string::npos) << found;
    }
  }
  // With symbol_line the trust line says exact, whereas a bundle found by path and name alone says
  // constrained.
  EXPECT_TRUE(s.text(R"({"name":"run","path":"src/dup.py","symbol_line":10,"bundle":true})")
                  .starts_with("Trust: exact | current index | parsed | full\nScope: path `src/dup.py`; bundle "
                               "mode\nEvidence: symbol anchor `src/dup.py:10`\n\n"));
}

// Covers the three cases of max_tokens in a bundle: absent, zero and too small. Zero gives the
// same dependencies as no budget, yet it is still echoed in the scope line, so the two requests do
// not produce identical text.
TEST(GetSymbolContext, BundleBudgets) {
  SymbolContextServer s;
  s.load();
  // The escaped bytes are the UTF-8 form of the box-drawing dash U+2500 that frames each heading.
  const std::string dependency =
      "\nDependencies (1):\n\xE2\x94\x80\xE2\x94\x80 Config [struct, src/lib.rs:1-3] \xE2\x94\x80\xE2\x94\x80\npub "
      "struct Config {\n    pub name: String,\n}";
  // Read before the call, so the check below measures what this one bundle adds: a single read,
  // although the text also holds the body of a dependency.
  const std::uint64_t fires = s.server().token_stats->read_fires.load();
  const std::string whole = s.text(R"({"name":"load_config","path":"src/lib.rs","bundle":true})");
  EXPECT_NE(whole.find(dependency), std::string::npos) << whole;
  EXPECT_EQ(s.server().token_stats->read_fires.load(), fires + 1);
  // 0 is no budget: every dependency, and the scope still names it.
  const std::string zero = s.text(R"({"name":"load_config","path":"src/lib.rs","bundle":true,"max_tokens":0})");
  EXPECT_NE(zero.find("\nScope: path `src/lib.rs`; bundle mode; max_tokens=0\n"), std::string::npos) << zero;
  EXPECT_NE(zero.find(dependency), std::string::npos) << zero;
  // A budget below the lists: cut at a line with the notice, no dependencies, and no final cut.
  const std::string small = s.text(R"({"name":"load_config","path":"src/lib.rs","bundle":true,"max_tokens":20})");
  // An answer that is not complete spells the trust fields out on lines of their own, in place of
  // the single "Trust:" line of a full answer.
  EXPECT_TRUE(small.starts_with("Match type: constrained\nSource authority: current index\nParse state: "
                                "parsed\nCompleteness: budget-limited\nScope: path `src/lib.rs`; bundle mode; "
                                "max_tokens=20\n"))
      << small;
  // The line break after the notice shows that more text follows it, so the notice sits inside the
  // answer and did not come from a cut at its end.
  EXPECT_NE(small.find("\n[truncated] Truncated at ~20 tokens.\n"), std::string::npos) << small;
  EXPECT_EQ(small.find("Dependencies"), std::string::npos);
  // 20 tokens are 80 bytes. A longer answer proves that the budget limited the bundle's content
  // and was not applied once more to the finished text.
  EXPECT_GT(small.size(), 80u);
}

// Builds every expected text from a baseline answer without optional sections, so the checks
// concern only what a section adds and how a budget shortens it.
TEST(GetSymbolContext, TraceSections) {
  SymbolContextServer s;
  s.load();
  // The entry "none" leaves the list non-empty but selects no optional section. An empty list
  // would do the opposite and ask for all of them.
  const std::string plain = s.text(R"({"name":"target","path":"src/sib.rs","sections":["none"],"verbosity":"signature"})");
  ASSERT_TRUE(plain.starts_with("fn target() {}")) << plain;
  // Both line numbers are i + 1, because each sibling is one line long and target comes first.
  auto sibling_line = [](int i) {
    return fmt::format("\n  fn           sibling_whose_name_is_long_enough_that_its_line_outgrows_the_cut_notice_{} {}-{}", i, i + 1, i + 1);
  };
  std::string all_five = "\nNearby siblings:";
  for (int i = 1; i <= 5; ++i) all_five += sibling_line(i);
  // Section names are matched without regard to case, and without a budget all five siblings
  // appear in file order.
  EXPECT_EQ(s.text(R"({"name":"target","path":"src/sib.rs","sections":["SIBLINGS"],"verbosity":"signature"})"),
            plain + all_five);

  // Room for the context sections, two sibling lines and the notice, and
  // not for a third line (the final cut would take the notice otherwise).
  const std::uint64_t room = plain.size() + std::string("\nNearby siblings:").size() + 2 * sibling_line(1).size();
  // Three are left out because two of the five fit. The notice contains the budget as digits, so
  // its length depends on the number being worked out, hence the two passes below.
  auto notice = [](std::uint64_t t) {
    return fmt::format("\n  [truncated] Truncated at ~{} tokens. 3 additional sibling(s) not shown.", t);
  };
  // Adding 3 before dividing rounds up: 401 bytes need 101 tokens, as 100 would cover only 400.
  // The first pass takes the digit count from a rough budget, and the next repeats the sum with
  // the result.
  std::uint64_t tokens = (room + notice(room / 4).size() + 3) / 4;
  tokens = (room + notice(tokens).size() + 3) / 4;
  // Guards the premise of the test. If the notice were as long as a sibling line, the budget could
  // hold a third sibling and the expected cut would be wrong.
  ASSERT_LT(tokens * 4, room + sibling_line(3).size());
  const std::string cut = s.text(fmt::format(
      R"({{"name":"target","path":"src/sib.rs","sections":["siblings"],"verbosity":"signature","max_tokens":{}}})", tokens));
  EXPECT_EQ(cut, plain + "\nNearby siblings:" + sibling_line(1) + sibling_line(2) + notice(tokens));

  // The hidden entry alone and the empty list both ask for every section.
  const std::string every = s.text(R"({"name":"target","path":"src/sib.rs","sections":[]})");
  EXPECT_EQ(s.text(R"({"name":"target","path":"src/sib.rs","sections":[],"include_tests":true})"), every);
  EXPECT_EQ(s.text(R"({"name":"target","path":"src/sib.rs","sections":["__tessarin_include_tests"]})"), every);

  // A trace made locally is recorded twice: the rendered text and the answer.
  const std::uint64_t before = s.server().session_inventory->snapshot_session_inventory().total_tokens;
  const std::string again = s.text(R"({"name":"target","path":"src/sib.rs","sections":[]})");
  // The division comes before the doubling because each record is rounded down separately: 103
  // bytes add 25 twice, so 50, while halving the order would give 206 / 4 = 51.
  EXPECT_EQ(s.server().session_inventory->snapshot_session_inventory().total_tokens, before + 2 * (again.size() / 4));
}

// Puts a hand-made history into the shared index, so the expected figures do not depend on a real
// repository or on the clock.
TEST(GetSymbolContext, TraceGitActivity) {
  SymbolContextServer s;
  s.load();
  auto history = live_index::GitTemporalIndex::empty({live_index::GitTemporalState::Kind::Ready, {}});
  live_index::FileHistory h;
  h.last_commit = {"abc1234", "2026-12-01T10:00:00+00:00", "Ada", "Tune the budget", 3.0};
  h.commit_count = 4;
  h.churn_score = 0.6f;
  // Stores a copy of h as it is now, without owners or co-changes. Moving this below the next two
  // assignments would add lines to the src/sib.rs answer and break its check.
  history.files["src/sib.rs"] = h;
  h.ownership = {{"Ada", 3, 75.0f}, {"Bob", 1, 25.0f}};
  h.co_changes = {{"src/lib.rs", 0.5f, 2}};
  history.files["src/lib.rs"] = h;
  s.server().shared_index->git_temporal.store(std::make_shared<live_index::GitTemporalIndex>(std::move(history)));

  // Taken from the same formatter as the answer, so the wording of ages is not fixed here.
  const std::string age = live_index::format_relative_age(3.0);
  const std::string two_lines = fmt::format(
      "\nGit activity:  {} 0.60 (hot)    4 commits, last {}\n  Last:  abc1234 \"Tune the budget\" (Ada, "
      "2026-12-01T10:00:00+00:00)",
      render::render_heat_bar(0.6f), age);
  const std::string sib = s.text(R"({"name":"target","path":"src/sib.rs","sections":["git"]})");
  // ends_with also proves that nothing follows the two lines: empty owner and co-change lists
  // print no headings.
  EXPECT_TRUE(sib.ends_with(two_lines)) << sib;
  const std::string lib = s.text(R"({"name":"load_config","path":"src/lib.rs","sections":["Git"]})");
  EXPECT_TRUE(lib.ends_with(fmt::format(
      "{}\n  Owners: Ada 75%, Bob 25%\n  Co-changes:\n    src/lib.rs  (0.50 coupling, 2 shared commits)", two_lines)))
      << lib;
  // The history is still stored for this file, so the section is missing because it was not asked
  // for.
  EXPECT_EQ(s.text(R"({"name":"load_config","path":"src/lib.rs","sections":["siblings"]})").find("Git activity"),
            std::string::npos);

  // A budget the context sections leave little room in: the section gives way to its omission line.
  const std::string context = s.text(R"({"name":"load_config","path":"src/lib.rs","sections":["none"]})");
  // Dividing by 4 loses up to 3 bytes and 25 tokens add 100, which leaves 97 to 100 bytes after
  // the context. The omission line takes 79 with a three-digit budget and fits; the full git
  // section is longer and does not.
  const std::uint64_t tokens = context.size() / 4 + 25;
  EXPECT_EQ(s.text(fmt::format(R"({{"name":"load_config","path":"src/lib.rs","sections":["git"],"max_tokens":{}}})",
                               tokens)),
            context + fmt::format("\n\n[truncated] Truncated at ~{} tokens. Git activity section omitted 1 item(s).",
                                  tokens));

  struct Label {
    float churn;
    const char* heat;
  };
  // The first four values sit exactly on the lower bound of their label, so the bounds are
  // inclusive, and 0.19 falls just under the last one. A NaN compares false with every number, so
  // it has to end at the lowest label too.
  for (const Label& row : std::vector<Label>{{0.8f, "critical"}, {0.6f, "hot"}, {0.4f, "warm"}, {0.2f, "cool"},
                                             {0.19f, "frozen"}, {std::nanf(""), "frozen"}}) {
    live_index::FileHistory one;
    one.churn_score = row.churn;
    EXPECT_EQ(git_activity_of(one).heat_label, row.heat) << row.churn;
  }
}

// Checks the default answer in one piece first, then by parts for a symbol with more hits than are
// shown.
TEST(GetSymbolContext, DefaultMode) {
  SymbolContextServer s;
  s.load();
  const std::string lib = kLibRs;
  // load_config is the last item of the file, so its body runs to the end. The expected text then
  // drops one byte, the final line break, which is not part of the symbol.
  const std::string body = lib.substr(lib.find("pub fn load_config"));
  const std::string config = s.text(R"({"name":"load_config","path":"src/lib.rs"})");
  // Fixes the order of the parts: body, footer, trust block, references, callees, tip. Callees
  // appear even though no references were found.
  EXPECT_EQ(config,
            body.substr(0, body.size() - 1) +
                "\n[fn, src/lib.rs:9-11]\n\nTrust: constrained | current index | parsed | full\nScope: path `src/lib.rs`; "
                "symbol-scoped references\nEvidence: path-constrained symbol `load_config` in `src/lib.rs`\n\nNo "
                "references found in the index.\nTip: this symbol may only be used via dynamic dispatch, reflection, "
                "or external entry points.\n\nCallees (1):\n  String::new                    src/lib.rs:10  in fn "
                "load_config" +
                kTip);
  // A name defined in one file: its body, with the references repo-wide.
  const std::string helper = s.text(R"({"name":"helper"})");
  // helper is defined only in src/other.py, so the name alone is enough for a body, but the
  // references are still matched by name across the tree and therefore marked heuristic.
  EXPECT_TRUE(helper.starts_with("def helper():\n    \"\"\"Doc.\"\"\"\n    return 1\n[fn, src/other.py:2-4]\n\nMatch "
                                 "type: heuristic\n"))
      << helper;
  // Ten of twelve hits, sorted by line, lines 1-based; the body is held to 400 bytes.
  EXPECT_NE(
      helper.find("\n\n\xE2\x94\x80\xE2\x94\x80 src/calls.py \xE2\x94\x80\xE2\x94\x80\n  line 1  (module level)\n  "
                  "line 3  in fn caller\n"),
      std::string::npos)
      << helper;
  EXPECT_NE(helper.find("Completeness: truncated\nScope: repo-wide symbol token `helper`\nEvidence: symbol token "
                        "`helper` anchored at src/calls.py:1, src/calls.py:3, src/calls.py:4\n"),
            std::string::npos)
      << helper;
  EXPECT_NE(helper.find("... (showing 10 of 12 matches \xE2\x80\x94 use `path` or `file` to narrow)"), std::string::npos);

  // A file filter that no hit is in.
  const std::string filtered = s.text(R"({"name":"helper","file":"src/lib.rs"})");
  // The total stays at 12 although the filter leaves nothing to show, which tells the caller that
  // the filter, not the index, emptied the list. The hint no longer offers file, as it is already
  // in use.
  EXPECT_NE(filtered.find("Completeness: truncated\nScope: file filter `src/lib.rs`; symbol token `helper`\nEvidence: "
                          "file filter `src/lib.rs` for symbol `helper`\n\nNo references found in the index.\nTip: "
                          "this symbol may only be used via dynamic dispatch, reflection, or external entry "
                          "points.\n... (showing 0 of 12 matches \xE2\x80\x94 use `path` to narrow further)"),
            std::string::npos)
      << filtered;

  // The references count as a grep fire; a budget cuts the whole answer.
  const std::uint64_t greps = s.server().token_stats->grep_fires.load();
  const std::string budget = s.text(R"({"name":"load_config","path":"src/lib.rs","max_tokens":30})");
  EXPECT_EQ(s.server().token_stats->grep_fires.load(), greps + 1);
  // 30 tokens are 120 bytes; the other 120 leave room for the notice added by the cut.
  EXPECT_LE(budget.size(), 30u * 4 + 120);
  EXPECT_NE(budget.find("[truncated] Truncated at ~30 tokens."), std::string::npos) << budget;
}

// A link inside the root to a file outside it is never read into the index.
TEST(GetSymbolContext, LinkOutOfTheRootIsNeverIndexed) {
  // Asks in each way that could reach the linked file: default, bundle, sections and file filter.
  SymbolContextServer s;
  s.tmp().write("outside/secret.rs", "pub fn secret() {}\n");
  // Created before load(), so indexing comes across the link while walking the root.
  fs::create_symlink(s.tmp().path() / "outside/secret.rs", s.root() / "src/link_out.rs");
  s.load();
  // Fetches the index afresh at each call, so the last check would notice a file that one of the
  // requests had added.
  auto held = [&s] { return live_index::load_live_index(*s.server().shared_index)->file("src/link_out.rs") != nullptr; };
  ASSERT_FALSE(held());
  EXPECT_EQ(s.text(R"({"name":"secret","path":"src/link_out.rs"})"), "File not found: src/link_out.rs" + kTip);
  EXPECT_EQ(s.text(R"({"name":"secret","path":"src/link_out.rs","bundle":true})"), "File not found: src/link_out.rs");
  EXPECT_EQ(s.text(R"({"name":"secret","path":"src/link_out.rs","sections":[]})"), "File not found: src/link_out.rs");
  // A file filter is not a lookup by path, so this answer need not be "File not found"; what
  // counts is that the linked text stays out.
  EXPECT_EQ(s.text(R"({"name":"secret","file":"src/link_out.rs"})").find("secret() {}"), std::string::npos);
  EXPECT_FALSE(held());
}

}  // namespace
// Callers in files of long paths: the section budget cuts the list, never
// the line with the real count.
TEST(GetSymbolContext, CountLineOutlivesTheSectionBudget) {
  // Each of the 14 callers has a path of 80 or 81 bytes and one call, so ten listed hits outgrow
  // the space given to the section.
  SymbolContextServer s;
  const std::string deep = "src/a_rather_long_folder_name/another_long_folder_name/";
  for (int i = 0; i < 14; ++i) {
    s.write(deep + "caller_module_number_" + std::to_string(i) + ".py",
            "def use():\n    return widen()\n");
  }
  s.write("src/target.py", "def widen():\n    return 1\n");
  s.load();
  const std::string answer = s.text(R"({"name":"widen"})");
  // Confirms first that the list really was cut; otherwise the count line below would prove
  // nothing.
  EXPECT_NE(answer.find("[truncated] Truncated at ~"), std::string::npos) << answer;
  EXPECT_NE(answer.find("... (showing 10 of 14 matches \xE2\x80\x94 use `path` or `file` to narrow)"), std::string::npos)
      << answer;
}

}  // namespace tessarin::tools::read_tools
