// ask: the route choice, the header, the index look over a real repository,
// answers that equal the routed tool called directly, token records and the
// cut, and hostile input.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_index/version/store.h"
#include "tools/explore/ask.h"
#include "tools/explore/ask_refine.h"
#include "tools/render/budget.h"
#include "tools/search/frame.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

using K = SmartQueryRouteKind;

// A function spanning `lines` lines.
std::string long_fn(const std::string& name, int lines) {
  // The opening line and the closing brace take two of the lines and the loop fills the rest, so
  // 40 gives 38 let lines. A count below two still yields two lines.
  std::string s = "pub fn " + name + "() {\n";
  for (int i = 0; i < lines - 2; ++i) s += "    let _x = " + std::to_string(i) + ";\n";
  return s + "}\n";
}

// Maps repository paths to file text for the tests that start a RepoServer. The number of
// definitions per name matters as much as the text: a second Handler trait, for instance, would
// move the Handler questions to the exact symbol stage, as the two Service traits show.
std::map<std::string, std::string> ask_fixture() {
  // Router is a struct and Handler a trait, so a trait lookup can be checked both ways. The four
  // long functions share kind and length and differ only in name and path, which lets the score
  // checks compare locations.
  std::map<std::string, std::string> files = {
      {"src/handler.rs",
       "pub trait Handler {\n    fn handle(&self);\n}\n\npub struct Router;\n\nimpl Handler for Router {\n"
       "    fn handle(&self) {}\n}\n"},
      {"src/config.rs",
       "pub struct ParseConfig {\n    pub path: String,\n}\n\npub fn parse_config(text: &str) -> ParseConfig {\n"
       "    ParseConfig { path: text.to_string() }\n}\n"},
      {"src/main.rs", "fn main() {\n    let c = parse_config(\"x\");\n}\n"},
      {"src/service.rs", "pub trait Service {}\n"},
      {"src/legacy/service.rs", "pub trait Service {}\n"},
      {"src/build.rs", "pub fn build() {}\n"},
      {"src/pair.rs", "pub fn alpha_one() {}\npub fn beta_two() {}\n"},
      {"src/lib.rs", long_fn("at_lib", 40)},
      {"tests/src/x.rs", long_fn("at_tests", 40)},
      {"packages/foo/src/a.rs", long_fn("at_pkg", 40)},
      {"lib/a.rs", long_fn("at_plain", 40)},
  };
  // Six definitions are one too many for the exact symbol route, while the five Gadgets below are
  // still accepted. Changing either count moves a name across that limit and breaks the Widget or
  // Gadget row of the index look test.
  for (int i = 1; i <= 6; ++i) files[fmt::format("src/w/w{}.rs", i)] = "pub struct Widget;\n";
  for (int i = 1; i <= 5; ++i) files[fmt::format("src/g/g{}.rs", i)] = "pub struct Gadget;\n";
  return files;
}

// Checks the choice made from the wording alone, with no server and no index. The rows also fix
// which phrase wins when several could match: "where is file Config.yaml" is a file lookup, but
// "where is file" has no name left and looks up a symbol called file.
TEST(Ask, RouteChoice) {
  struct Row {
    const char* question;
    K kind;
    // Callers, dependents, implementations and most symbol lookups give the name back in the
    // question's own case. File lookups, explanations and explicit searches give lower case, so
    // Tools.RS becomes tools.rs and "Foo Bar" becomes foo bar.
    const char* value;
    // Holds a path for callers and a symbol kind for symbol lookups. Dependents and
    // implementations drop the scope: "what depends on parse_config in src/lib.rs" keeps
    // parse_config and no path.
    std::optional<std::string> extra;
    // True when a phrase of the question matched. It is false both for a guess from the shape of
    // the text, such as HashMap::new, and for the fallback, and the header words its confidence by
    // it.
    bool exact;
  };
  // The literal is split before the last letter because a hex escape takes every hex digit that
  // follows it, so the e would otherwise become part of the escape.
  const std::string grosse = "Gr\xc3\xb6\xc3\x9f""e";
  // Kind words are mapped before they are stored: const becomes constant and var becomes variable,
  // while struct, fn and class stay as written. "find function parse" drops the word and stores no
  // kind.
  const Row rows[] = {
      {"who calls Parse_Config in src/config.rs", K::Callers, "Parse_Config", "src/config.rs", true},
      {"Who Calls ParseConfig", K::Callers, "ParseConfig", std::nullopt, true},
      {"usages of tools::exec", K::Callers, "tools::exec", std::nullopt, true},
      {"who calls", K::Fallback, "who calls", std::nullopt, false},  // an empty rest falls through
      {"what depends on parse_config in src/lib.rs", K::Dependents, "parse_config", std::nullopt, true},
      {"who imports src/a.rs", K::Dependents, "src/a.rs", std::nullopt, true},
      {"implementations of Handler in src/a.rs", K::Implementations, "Handler", std::nullopt, true},
      {"where is file Config.yaml", K::FileLookup, "config.yaml", std::nullopt, true},
      {"where is file", K::SymbolLookup, "file", std::nullopt, true},
      {"where is Foo defined", K::SymbolLookup, "Foo", std::nullopt, true},
      {"where is struct Foo", K::SymbolLookup, "Foo", "struct", true},
      {"where is fn Run declaration defined defined", K::SymbolLookup, "Run", "fn", true},
      {"definition of const MAX in src/a.rs", K::SymbolLookup, "MAX", "constant", true},
      {"locate var x", K::SymbolLookup, "x", "variable", true},
      {"find function parse", K::SymbolLookup, "parse", std::nullopt, true},
      {"show me Show", K::SymbolLookup, "show", std::nullopt, true},  // the first occurrence
      {"find file Tools.RS", K::FileLookup, "tools.rs", std::nullopt, true},
      {"which file has the Router", K::FileLookup, "has the router", std::nullopt, true},
      {"uncommitted changes in src/", K::Changes, "", std::nullopt, true},
      {"Changes", K::Changes, "", std::nullopt, true},
      {"what changed", K::Changes, "", std::nullopt, true},
      {"git statuses", K::Changes, "", std::nullopt, true},
      {"changes to foo", K::Fallback, "changes to foo", std::nullopt, false},
      {"how does the watcher work?", K::Explanation, "the watcher work", std::nullopt, true},
      {"how does the watcher work", K::Explanation, "the watcher", std::nullopt, true},
      {"how do it works work work", K::Explanation, "it", std::nullopt, true},
      {"how do it work??", K::Explanation, "it work", std::nullopt, true},  // " work" goes before "?"
      {"explain ?", K::Explanation, "", std::nullopt, true},
      {"search for \"Foo Bar\"", K::CodeSearch, "foo bar", std::nullopt, true},
      {"grep \"'x'\"", K::CodeSearch, "x", std::nullopt, true},
      {"search for \"\"", K::CodeSearch, "", std::nullopt, true},
      {"search", K::Fallback, "search", std::nullopt, false},
      {"src/main.rs", K::FileLookup, "src/main.rs", std::nullopt, false},
      {"HashMap::new", K::SymbolLookup, "HashMap::new", std::nullopt, false},
      {"x == y", K::CodeSearch, "x == y", std::nullopt, false},
      {"error handling strategy", K::Fallback, "error handling strategy", std::nullopt, false},
      {"::", K::Fallback, "::", std::nullopt, false},
      {"who calls a\"b\\c", K::Callers, "a\"b\\c", std::nullopt, true},
      // Articles anywhere, backticks, trailing punctuation and verbs leave the name.
      {"where is the JoinHandle struct defined", K::SymbolLookup, "JoinHandle", "struct", true},
      {"Where is the Router class defined?", K::SymbolLookup, "Router", "class", true},
      {"what calls block_in_place?", K::Callers, "block_in_place", std::nullopt, true},
      {"where is Semaphore used", K::SymbolLookup, "Semaphore", std::nullopt, true},
      {"who calls `helper` in `src/a.rs`?", K::Callers, "helper", "src/a.rs", true},
      {"usages of the Semaphore called", K::Callers, "Semaphore", std::nullopt, true},
      {"what depends on the `src/a.rs`?", K::Dependents, "src/a.rs", std::nullopt, true},
      {"where is a", K::SymbolLookup, "a", std::nullopt, true},
  };
  for (const auto& r : rows) {
    // The inner braces build the route and the outer ones add the exact flag, so one comparison
    // covers kind, value, extra and confidence together.
    RouteChoice want{{r.kind, r.value, r.extra}, r.exact};
    EXPECT_EQ(choose_smart_query_route(r.question), want) << r.question;
  }
  // ASCII folding only: the target keeps the question's bytes.
  EXPECT_EQ(choose_smart_query_route("who calls " + grosse),
            (RouteChoice{{K::Callers, grosse, std::nullopt}, true}));
  // The length 13 is needed because the text holds a zero byte: "who calls " is 10 bytes and the
  // target 3. Built from the bare literal, the string would end after the a. The target must come
  // back with all three bytes.
  EXPECT_EQ(choose_smart_query_route(std::string("who calls a\0b", 13)),
            (RouteChoice{{K::Callers, std::string("a\0b", 3), std::nullopt}, true}));
}

// The invocation is text for the reader of the answer, not something to parse back: the value a"b
// is printed between quotes without escaping. Both implementation routes print the same call, so
// the text alone doesn't tell them apart.
TEST(Ask, Invocations) {
  // The extra part is named by route, path for callers and kind for symbol lookups, and is left
  // out when absent. An explanation shows depth=2 but the fallback shows no depth, although the
  // fallback body is compared below with an explore call of depth 2.
  const std::pair<SmartQueryRoute, const char*> rows[] = {
      {{K::Callers, "f", "src/a.rs"}, "find_references(name=\"f\", path=\"src/a.rs\")"},
      {{K::Callers, "f", std::nullopt}, "find_references(name=\"f\")"},
      {{K::SymbolLookup, "Foo", "struct"}, "search_symbols(query=\"Foo\", kind=\"struct\")"},
      {{K::SymbolLookup, "Foo", std::nullopt}, "search_symbols(query=\"Foo\")"},
      {{K::FileLookup, "a.rs", std::nullopt}, "search_files(query=\"a.rs\")"},
      {{K::Changes, "", std::nullopt}, "what_changed(uncommitted=true)"},
      {{K::Explanation, "the x", std::nullopt}, "explore(query=\"the x\", depth=2)"},
      {{K::ExactSymbol, "X", std::nullopt}, "get_symbol_context(name=\"X\")"},
      {{K::TraitImplementations, "H", std::nullopt}, "find_references(name=\"H\", mode=\"implementations\")"},
      {{K::CodeSearch, "a\"b", std::nullopt}, "search_text(query=\"a\"b\")"},
      {{K::Dependents, "src/a.rs", std::nullopt}, "find_dependents(path=\"src/a.rs\")"},
      {{K::Implementations, "H", std::nullopt}, "find_references(name=\"H\", mode=\"implementations\")"},
      {{K::Fallback, "x y", std::nullopt}, "explore(query=\"x y\")"},
  };
  for (const auto& [route, text] : rows) EXPECT_EQ(format_route_invocation(route), text);
}

// Pins the header byte for byte for four routes, then line by line for the rest. The header ends
// without a newline, and the blank line before the body is added outside it.
TEST(Ask, Headers) {
  struct Row {
    RouteChoice choice;
    // The question as it stood before a leading article was taken off. When set, it adds an
    // "Original query" line between the rationale and the next step; when absent, that line is
    // missing altogether.
    std::optional<std::string_view> original;
    const char* header;
  };
  const Row rows[] = {
      {{{K::Callers, "parse_u64", "src/common/text.cpp"}, true},
       std::nullopt,
       "[Routed to: find_references(name=\"parse_u64\", path=\"src/common/text.cpp\")]\nRoute confidence: exact\n"
       "Chosen tool: find_references\nInvocation: find_references(name=\"parse_u64\", path=\"src/common/text.cpp\")\n"
       "Rationale: matched explicit caller/reference phrasing"},
      {{{K::Fallback, "parser", std::nullopt}, false},
       "the a parser",
       "[Routed to: explore(query=\"parser\")]\nRoute confidence: fallback\nChosen tool: explore\n"
       "Invocation: explore(query=\"parser\")\n"
       "Rationale: no stronger route matched, so Tessarin fell back to conceptual exploration\n"
       "Original query: the a parser\nSuggested next step: If this is too broad, rephrase with a direct intent like "
       "`who calls`, `find symbol`, `find file`, or `search for`."},
      {{{K::SymbolLookup, "Vec::new", std::nullopt}, false},
       std::nullopt,
       "[Routed to: search_symbols(query=\"Vec::new\")]\nRoute confidence: inferred\nChosen tool: search_symbols\n"
       "Invocation: search_symbols(query=\"Vec::new\")\n"
       "Rationale: inferred a symbol lookup from a symbol-like query\nSuggested next step: If this route looks "
       "wrong, call `search_files` for paths or `search_text` for literal text instead."},
      {{{K::TraitImplementations, "Handler", std::nullopt}, false},
       std::nullopt,
       "[Routed to: find_references(name=\"Handler\", mode=\"implementations\")]\nRoute confidence: inferred\n"
       "Chosen tool: find_references\nInvocation: find_references(name=\"Handler\", mode=\"implementations\")\n"
       "Rationale: detected a distinctive trait-like symbol inside a broad explanation query about implementations "
       "or types\nSuggested next step: If this route is too narrow, ask about the wider concept explicitly or call "
       "`explore` directly."},
  };
  for (const auto& r : rows) EXPECT_EQ(format_route_header(r.choice, r.original), r.header);

  // The second to fifth lines of the other routes: confidence, tool, rationale, next step.
  struct Line {
    RouteChoice choice;
    const char* confidence;
    const char* rationale;
    // In these rows the next step appears exactly when the route was inferred, because a guess
    // needs a way out and an explicit phrase does not.
    bool next_step;
  };
  const Line lines[] = {
      {{{K::SymbolLookup, "x", std::nullopt}, true}, "exact", "matched explicit definition/lookup phrasing", false},
      {{{K::FileLookup, "x", std::nullopt}, true}, "exact", "matched explicit file/path phrasing", false},
      {{{K::FileLookup, "x", std::nullopt}, false}, "inferred", "inferred a file lookup from path-like input", true},
      {{{K::Changes, "", std::nullopt}, true}, "exact", "matched explicit change/status phrasing", false},
      {{{K::Explanation, "x", std::nullopt}, true}, "exact", "matched explicit explanation/understanding phrasing",
       false},
      {{{K::ExactSymbol, "X", std::nullopt}, false}, "inferred",
       "detected an exact indexed symbol inside a broad explanation query", true},
      {{{K::CodeSearch, "x", std::nullopt}, true}, "exact", "matched explicit code-search phrasing", false},
      {{{K::CodeSearch, "x", std::nullopt}, false}, "inferred",
       "inferred literal or pattern search from code-like syntax", true},
      {{{K::Dependents, "x", std::nullopt}, true}, "exact", "matched explicit dependent/import phrasing", false},
      {{{K::Implementations, "x", std::nullopt}, true}, "exact", "matched explicit implementation phrasing", false},
  };
  for (const auto& l : lines) {
    const std::string h = format_route_header(l.choice, std::nullopt);
    // The newlines on both sides pin the whole line, so "exact" can't match as part of a longer
    // confidence text.
    EXPECT_NE(h.find(fmt::format("\nRoute confidence: {}\n", l.confidence)), std::string::npos) << h;
    // There is no closing newline in the search text because the rationale is the last header line
    // when neither an original query nor a next step follows.
    EXPECT_NE(h.find(fmt::format("\nRationale: {}", l.rationale)), std::string::npos) << h;
    EXPECT_EQ(h.find("\nSuggested next step: ") != std::string::npos, l.next_step) << h;
    EXPECT_EQ(h.find("\nOriginal query: "), std::string::npos) << h;
  }
}

// Sends questions through the real tool, because this narrowing needs the indexed symbols. A trait
// named next to an implementation word is tried first, then an exact symbol, and if neither fits
// the route from the wording stands.
TEST(Ask, IndexLookNarrowsExplanations) {
  RepoServer s(ask_fixture());
  // The row "explain the Handlers types" shows that a plural still finds Handler and that "types"
  // counts as an implementation word. Without such a word the same plural stays with explore,
  // since no symbol is called Handlers.
  const std::pair<const char*, const char*> rows[] = {
      {"what types implement Handler", "find_references(name=\"Handler\", mode=\"implementations\")"},
      {"explain the Handlers types", "find_references(name=\"Handler\", mode=\"implementations\")"},
      {"explain the Handlers", "explore(query=\"the handlers\", depth=2)"},  // no implementation word
      {"explain ParseConfig", "get_symbol_context(name=\"ParseConfig\")"},
      {"ParseConfig usage overview", "get_symbol_context(name=\"ParseConfig\")"},
      {"what is Handler", "get_symbol_context(name=\"Handler\")"},
      {"what types implement Service", "get_symbol_context(name=\"Service\")"},  // two traits: the exact stage
      {"explain Widget", "explore(query=\"widget\", depth=2)"},                  // six of them
      {"explain Gadget", "get_symbol_context(name=\"Gadget\")"},                 // five
      {"explain Build", "explore(query=\"build\", depth=2)"},                    // a generic word
      {"explain Parse Config", "get_symbol_context(name=\"parse_config\")"},     // the joined pair
      {"explain Alpha_one Beta_two", "get_symbol_context(name=\"beta_two\")"},   // equal scores: later name
      {"who calls ParseConfig", "find_references(name=\"ParseConfig\")"},        // not looked at again
  };
  for (const auto& [question, invocation] : rows) {
    // Doubled braces are how fmt prints a single brace, so the result is a plain JSON object. The
    // question is pasted in unescaped, which works only while no row contains a quote or a
    // backslash.
    const std::string text = s.text("ask", fmt::format(R"({{"query":"{}"}})", question));
    // Only the first header line is compared, because it already carries the full invocation of
    // the route that was chosen.
    EXPECT_EQ(text.substr(0, text.find('\n')), fmt::format("[Routed to: {}]", invocation)) << question;
  }
  const auto index = search_tools::load_current_index(s.server());
  // Kind and length being equal, the location makes the difference: 18 under src/ or
  // packages/foo/src/, 13 under tests/src/, and 8 under lib/, which has no src directory in its
  // path.
  const std::pair<const char*, int> scores[] = {{"at_lib", 18}, {"at_tests", 13}, {"at_pkg", 18}, {"at_plain", 8}};
  for (const auto& [name, score] : scores)
    EXPECT_EQ(pick_best_symbol_by_name(*index, name), (SymbolCandidate{name, score})) << name;
  // The lookup ignores case and returns the spelling held in the index, so the route can pass the
  // name on as the repository writes it.
  EXPECT_EQ(find_trait_like_symbol(*index, "HANDLER"), "Handler");
  EXPECT_EQ(find_trait_like_symbol(*index, "Router"), std::nullopt);  // a struct
  // With nothing indexed there is nothing to narrow to, and the empty result leaves the caller
  // with the route it already had.
  EXPECT_EQ(refine_explanation_route(live_index::new_empty_live_index(), "explain ParseConfig"), std::nullopt);
}

// Per route, the answer after the header is the routed tool's own answer.
TEST(Ask, AnswersAreTheRoutedToolsAnswers) {
  RepoServer s(ask_fixture());
  struct Row {
    const char* question;
    const char* tool;
    // What the routed call really receives, which is more than the header shows. The callers route
    // adds compact, the changes route adds code_only and include_symbol_diff, and the exact symbol
    // route asks for compact verbosity. A changed default in the router shows up here as a
    // different body.
    const char* arguments;
  };
  const Row rows[] = {
      {"who calls parse_config in src/config.rs", "find_references",
       R"({"name":"parse_config","path":"src/config.rs","compact":true})"},
      {"where is struct ParseConfig", "search_symbols", R"({"query":"ParseConfig","kind":"struct"})"},
      {"find file config.rs", "search_files", R"({"query":"config.rs"})"},
      {"what changed", "what_changed", R"({"uncommitted":true,"code_only":true,"include_symbol_diff":true})"},
      {"how does the router work?", "explore", R"({"query":"the router work","depth":2})"},
      {"explain ParseConfig", "get_symbol_context", R"({"name":"ParseConfig","verbosity":"compact"})"},
      {"what types implement Handler", "find_references", R"({"name":"Handler","mode":"implementations"})"},
      {"search for \"parse_config(\"", "search_text", R"({"query":"parse_config("})"},
      {"search for \"\"", "search_text", R"({"query":""})"},
      {"what depends on src/config.rs", "find_dependents", R"({"path":"src/config.rs","compact":true})"},
      {"implementations of Handler", "find_references", R"({"name":"Handler","mode":"implementations"})"},
      {"error handling strategy", "explore", R"({"query":"error handling strategy","depth":2})"},
  };
  // Calls the tool directly on the same server, so both answers come from the same repository and
  // index. A call that yields no result becomes the word "error" instead of a null dereference,
  // and the comparison then reports the row.
  auto answer = [&s](const std::string& tool, const std::string& args) {
    auto outcome = s.call(tool, args);
    const auto* result = std::get_if<ojson>(&outcome);
    return result ? (*result)["content"][0]["text"].get<std::string>() : std::string("error");
  };
  for (const auto& r : rows) {
    // Built as a JSON value and not by formatting, because some questions contain quotes that must
    // be escaped.
    const nlohmann::json query = {{"query", r.question}};
    const std::string text = s.text("ask", query.dump());
    // The header has no blank line of its own, so the first one found is the border between header
    // and body, even when the body has blank lines too.
    const std::size_t blank = text.find("\n\n");
    // Stops the test here because a missing border would not fail by itself: npos plus 2 wraps
    // round to 1, and the comparison would run on nearly the whole text.
    ASSERT_NE(blank, std::string::npos) << text;
    EXPECT_EQ(text.substr(blank + 2), answer(r.tool, r.arguments)) << r.question;
  }
}

TEST(Ask, TokensAndBudget) {
  RepoServer s(ask_fixture());
  const std::string whole = s.text("ask", R"({"query":"who calls parse_config"})");
  // A token is counted as four bytes, rounded down for each answer. An answer of 403 bytes records
  // 100, and three of them record 300, not the 302 that dividing the sum would give.
  EXPECT_EQ(s.recorded_tokens("ask"), whole.size() / 4);
  // Zero means no limit, not an empty answer.
  EXPECT_EQ(s.text("ask", R"({"query":"who calls parse_config","max_tokens":0})"), whole);
  // The limit is accepted as a number in a string as well as a plain number.
  const std::string cut = s.text("ask", R"({"query":"who calls parse_config","max_tokens":"10"})");
  // Makes sure that the budget of 10 really bites; if the whole answer fitted, the next comparison
  // would hold without any cut.
  ASSERT_LT(cut.size(), whole.size());
  // The cut covers header and body together and comes after the token record, which is why the
  // shortened answer still counts with its full size in the total below.
  EXPECT_EQ(cut, render::truncate_to_token_budget(whole, 10));
  // Three uncut answers counted; early answers are not.
  EXPECT_EQ(s.recorded_tokens("ask"), 3 * (whole.size() / 4));
  // The JSON escapes stand for an ideographic space and a tab, so blank means Unicode white space
  // and not just ASCII spaces. The reply comes before any routing, has no header and adds nothing
  // to the token record.
  EXPECT_EQ(s.text("ask", R"({"query":"  \u3000\t"})"), "query requires a non-empty question.");
  EXPECT_EQ(s.recorded_tokens("ask"), 3 * (whole.size() / 4));
}

// Reads the parameters without a server to pin the exact error text and position. The column is
// where reading stopped: in the "ten" row it is 31, the closing quote of the bad value, and in the
// duplicate row 20, the end of the second key.
TEST(Ask, Readers) {
  auto text = [](std::string_view body) {
    auto r = record::input::read_record_text<SmartQueryInput>(body);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  // An array is accepted in place of an object, with the query first and the optional limit
  // second, so one element is enough and a third is an error. Unknown keys are skipped, but a
  // repeated known key is refused.
  const std::pair<const char*, const char*> rows[] = {
      {R"({})", "missing field `query` at line 1 column 2"},
      {R"({"query":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"([])", "invalid length 0, expected struct SmartQueryInput with 2 elements at line 1 column 2"},
      {R"({"query":"x","max_tokens":"ten"})", "invalid digit found in string at line 1 column 31"},
      {R"({"query":"x","max_tokens":-1})", "data did not match any variant of untagged enum NumOrStr at line 1 column 28"},
      {R"({"query":"x","query":"y"})", "duplicate field `query` at line 1 column 20"},
      {R"({"query":"x","max_tokens":"10","other":[1]})", "ok"},
      {R"(["x"])", "ok"},
      {R"(["x",5])", "ok"},
      {R"(["x",5,6])", "trailing characters at line 1 column 8"},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(text(body), want) << body;
}

TEST(Ask, BadInput) {
  RepoServer s(ask_fixture());
  // The same reader messages as seen by a client: the position is gone and the error code and a
  // prefix stand in front. Empty arguments are read like an object without fields, so they report
  // the missing query.
  const std::pair<const char*, const char*> errors[] = {
      {"", "missing field `query`"},
      {R"({"query":1})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct SmartQueryInput with 2 elements"},
      {R"({"query":"x","max_tokens":-1})", "data did not match any variant of untagged enum NumOrStr"},
  };
  for (const auto& [args, message] : errors)
    EXPECT_EQ(s.text("ask", args), fmt::format("-32602 failed to deserialize parameters: {}", message)) << args;

  // The questions are std::string and not plain literals so that the zero byte survives. "who
  // calls   " has no target once the blanks are trimmed, so the phrase itself goes to explore.
  const std::pair<std::string, std::string> questions[] = {
      {"   ", "query requires a non-empty question."},
      {"who calls   ", "[Routed to: explore(query=\"who calls\")]"},
      {"The parser", "[Routed to: explore(query=\"parser\")]"},
      {"who calls a\"b\\c", "[Routed to: find_references(name=\"a\"b\\c\")]"},
      {std::string("who calls a\0b", 13),
       "[Routed to: find_references(name=\"" + std::string("a\0b", 3) + "\")]"},
      {"::", "[Routed to: explore(query=\"::\")]"},
      {"who calls Gr\xc3\xb6\xc3\x9f""e", "[Routed to: find_references(name=\"Gr\xc3\xb6\xc3\x9f""e\")]"},
  };
  for (const auto& [question, first_line] : questions) {
    // Dumping a JSON value escapes the quote, the backslash and the zero byte, so each question
    // reaches the tool with its exact bytes.
    const std::string text = s.text("ask", nlohmann::json{{"query", question}}.dump());
    EXPECT_EQ(text.substr(0, text.find('\n')), first_line) << question;
  }
  // The route uses "parser", but the header must still show what was asked, article and capital
  // included.
  EXPECT_NE(s.text("ask", R"({"query":"The parser"})").find("\nOriginal query: The parser\n"), std::string::npos);

  // One mebibyte of a single letter, sent as a caller target, as a bare word and as search text.
  // Each must pass through reading, routing and the routed tool without an error.
  const std::string big(1 << 20, 'x');
  for (const std::string& question : {"who calls " + big, big, "search for " + big}) {
    const std::string text = s.text("ask", nlohmann::json{{"query", question}}.dump());
    // The long value has to appear in full, so the header may not shorten it.
    EXPECT_NE(text.find(big), std::string::npos);
    EXPECT_NE(text.find("\n\n"), std::string::npos);
  }
}

TEST(Ask, BodyStatesArriveUnderTheHeader) {
  RepoServer s(ask_fixture());
  // Replaces the state after the server has started. The route comes from the wording alone, so
  // the header is still complete, and only the body reports that the index is not ready.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.text("ask", R"({"query":"who calls parse_config"})"),
            "[Routed to: find_references(name=\"parse_config\")]\nRoute confidence: exact\n"
            "Chosen tool: find_references\nInvocation: find_references(name=\"parse_config\")\n"
            "Rationale: matched explicit caller/reference phrasing\n\nIndex is loading... try again shortly.");
  // A cancelled request stops before the routed body.
  runtime::CancellationToken cancel;
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel.cancel();
  SmartQueryInput input;
  input.query = "how does error handling work";
  // The result is empty, without even a header. The state is still Loading at this point, so the
  // empty text also shows that cancellation wins over the loading message.
  EXPECT_EQ(s.run(ask(s.server(), input, cancel)), "");
}

}  // namespace
}  // namespace tessarin::tools
