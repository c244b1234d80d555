// explore through its route over a real repository: the readers, the early
// answers, a golden answer per kind of call, the code lines against rg, the
// token records and cut, and hostile input.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/explore/concepts.h"
#include "tools/explore/explore.h"
#include "tools/explore/explore_fixture.h"
#include "tools/golden.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

// Checks explore's answers as text, from requests sent through a server set up over the fixture
// repository. This list of requests drives two tests: one compares the joined answers with a
// stored transcript, the other looks up the answers' code lines with rg. The remaining tests cover
// input reading, answers given before any search, token records and extreme input. Servers are
// local to their test, so token counts do not leak between tests, but calls inside one test add
// up.
const char* const kGoldenCases[] = {
    R"({"query":"error handling"})",
    R"({"query":"how does error handling work"})",
    R"({"query":"frecency decay"})",
    R"({"query":"error handling","include_noise":true})",
    R"({"query":"error handling","include_vendor":"true"})",
    R"({"query":"error handling","path_prefix":"src/"})",
    R"({"query":"error handling","language":"rust"})",
    R"({"query":"frecency decay","limit":0})",
    R"({"query":"testing"})",
    R"({"query":"store","depth":2})",
    R"({"query":"store","depth":3})",
    R"({"query":"serialization"})",
    R"({"query":"error handling","max_tokens":40})",
};

// Joins the answers in list order, each under a heading with its request, and compares them in one
// go. Reordering or adding a request therefore changes the stored transcript, even when explore
// itself behaves as before.
TEST(Explore, GoldenAnswers) {
  RepoServer s(explore_fixture());
  std::string transcript;
  for (const char* args : kGoldenCases) transcript += fmt::format("=== {}\n{}\n\n", args, s.text("explore", args));
  testkit::expect_golden("explore/answers.txt", transcript);
}

// Calls the record reader directly, without a server, because the full error text with its line
// and column is visible here, while the route's message leaves the position out.
TEST(Explore, Readers) {
  auto text = [](std::string_view body) {
    auto r = record::input::read_record_text<ExploreInput>(body);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  // The column is where reading stopped: in {"query":5} the 5 is the tenth character. A duplicate
  // key fails at its closing quote, before its value is read. 4294967296 is one more than 32 bits
  // hold. In the array form seven elements are too few, eight to ten pass and an eleventh is
  // trailing text, although the message speaks of 10 elements.
  const std::pair<const char*, const char*> rows[] = {
      {R"({})", "missing field `query` at line 1 column 2"},
      {R"({"query":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"query":"x","query":"y"})", "duplicate field `query` at line 1 column 20"},
      {R"({"query":"x","limit":"abc"})", "invalid digit found in string at line 1 column 26"},
      {R"({"query":"x","depth":4294967296})",
       "data did not match any variant of untagged enum NumOrStr at line 1 column 31"},
      {R"({"query":"x","include_noise":"yes"})",
       "expected boolean or \"true\"/\"false\", got \"yes\" at line 1 column 34"},
      {R"({"query":"x","limit":"5","include_noise":"true","other":[1]})", "ok"},
      {R"(["x"])", "invalid length 1, expected struct ExploreInput with 10 elements at line 1 column 5"},
      {R"(["x",1,2,null,null,null,null])", "invalid length 7, expected struct ExploreInput with 10 elements at line 1 column 29"},
      {R"(["x",1,2,null,null,null,null,null])", "ok"},
      {R"(["x",1,2,null,null,null,null,null,true,5])", "ok"},
      {R"(["x",1,2,null,null,null,null,null,true,5,0])", "trailing characters at line 1 column 42"},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(text(body), want) << body;
}

// Covers the answers that need no search. Their order matters: a bad record, an unknown language
// or an estimate is answered before the index is looked at, and the index is looked at before an
// empty query is refused.
TEST(Explore, EarlyAnswers) {
  RepoServer s(explore_fixture());
  // The estimate depends on depth alone: 500 tokens at the default of 1, 1500 at 2, and 3000 for
  // other values such as 0 or 7. A query made up of nothing but stop words is refused like an
  // empty one.
  const std::pair<const char*, std::string> rows[] = {
      {"", "-32602 failed to deserialize parameters: missing field `query`"},
      {R"({})", "-32602 failed to deserialize parameters: missing field `query`"},
      {R"({"query":"x","limit":-1})",
       "-32602 failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
      {R"({"query":"","estimate":true,"depth":2})", "Estimate for explore: ~1500 tokens (depth=2)"},
      {R"({"query":"x","estimate":"true","depth":0})", "Estimate for explore: ~3000 tokens (depth=0)"},
      {R"({"query":"x","estimate":true,"depth":7})", "Estimate for explore: ~3000 tokens (depth=7)"},
      {R"({"query":"x","estimate":true})", "Estimate for explore: ~500 tokens (depth=1)"},
      {R"({"query":"error handling","language":"ts"})", "Unsupported language filter. Use one of: Rust, Python, "
       "JavaScript, TypeScript, Go, Java, C, C++, C#, Ruby, PHP, Swift, Kotlin, Dart, Perl, Elixir, JSON, TOML, YAML, "
       "Markdown, Env, HTML, CSS, SCSS."},
      {R"({"query":"is it"})", "Explore requires a non-empty query."},
      {R"({"query":""})", "Explore requires a non-empty query."},
      {R"({"query":"the and for what"})", "Explore requires a non-empty query."},
  };
  for (const auto& [args, want] : rows) EXPECT_EQ(s.text("explore", args), want) << args;
  // Early answers leave the token record untouched, refusals and estimates alike.
  EXPECT_EQ(s.recorded_tokens("explore"), 0u);

  // The repository is still indexed here; the state alone is enough to hold the search back.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.text("explore", R"({"query":"error handling"})"), "Index is loading... try again shortly.");
  // The language and the estimate come before the index.
  EXPECT_TRUE(s.text("explore", R"({"query":"x","language":"klingon"})").starts_with("Unsupported language filter."));
  RepoServer empty({});
  empty.server().shared_index = live_index::new_shared_index(live_index::new_empty_live_index());
  // The query is empty too, so getting the index message proves that the index check comes first.
  EXPECT_EQ(empty.text("explore", R"({"query":""})"), "Index not loaded. Call index_folder to index a directory.");
  EXPECT_EQ(empty.text("explore", R"({"query":"","estimate":true})"), "Estimate for explore: ~500 tokens (depth=1)");
  EXPECT_EQ(empty.recorded_tokens("explore"), 0u);
}

// Every code line is a line that rg finds in its file for one of the
// searched texts.
TEST(Explore, CodeLinesAreRipgrepMatches) {
  auto rg = testkit::find_on_path("rg");
  if (rg.empty()) GTEST_SKIP() << "rg is not installed";
  RepoServer s(explore_fixture());
  std::size_t total = 0;
  for (const char* args : kGoldenCases) {
    SCOPED_TRACE(args);
    const auto request = nlohmann::json::parse(args);
    const std::string query = request["query"];
    std::vector<std::string> searched;
    // Rebuilds the texts explore searched for. A query that matches a concept uses the concept's
    // patterns plus the query words the concept does not cover; another query uses its own words
    // without stop words.
    if (auto m = explore_steps::match_explore_concepts(query)) {
      searched.assign(m->second->text_patterns.begin(), m->second->text_patterns.end());
      for (auto& r : explore_steps::residual_query_terms(query, m->first)) searched.push_back(r);
    } else {
      searched = explore_steps::query_terms_without_stop_words(query);
    }
    const std::string answer = s.text("explore", args);
    // Explore may add search texts of its own and names them on this line. Without them, code
    // lines found through a promoted text would look like false matches. The 20 is the length of
    // the label.
    if (auto at = answer.find("  Promoted signals: "); at != std::string::npos) {
      std::string line = answer.substr(at + 20, answer.find('\n', at) - at - 20);
      // Splits at ", ". For "a, b" the start moves from 0 to 3 and then to 5, one past the size,
      // which ends the loop after the last piece.
      for (std::size_t from = 0; from <= line.size();) {
        std::size_t comma = line.find(", ", from);
        searched.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        from = comma == std::string::npos ? line.size() + 1 : comma + 2;
      }
    }
    std::string path;
    std::size_t checked = 0;
    // Walks the code section line by line. The loop does not run when the answer has no such
    // section, and a blank line ends it.
    for (std::size_t at = answer.find("Code patterns ("); at != std::string::npos && at < answer.size();) {
      std::size_t end = answer.find('\n', at);
      std::string line = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? end : end + 1;
      if (line.empty()) break;
      // Must be tested before the file headings: a code line begins with four spaces and would
      // also pass the two-space test below, replacing the path.
      if (line.starts_with("    > ")) {
        testkit::ProcessOptions o;
        // Fixed strings and ignored case mirror explore's matching, and --no-config keeps a user's
        // own rg settings out. With a single file given, rg prints "number:text" without the file
        // name.
        o.args = {"--no-config", "-n", "-i", "-F"};
        for (const auto& t : searched) o.args.insert(o.args.end(), {"-e", t});
        o.args.push_back(path);
        o.cwd = s.root();
        auto found = testkit::run_process(rg, o);
        const std::string want = line.substr(6);
        // Explore writes "12: text" where rg writes "12:text", so the first ": " is reduced to a
        // colon. Later ones belong to the code and stay.
        const std::string entry = want.substr(0, want.find(": ")) + ":" + want.substr(want.find(": ") + 2);
        // The newlines on both sides force a whole-line match; without them "2:x" would be found
        // inside "12:x".
        EXPECT_NE(("\n" + found.out).find("\n" + entry + "\n"), std::string::npos) << path << " " << entry;
        ++checked;
      } else if (line.starts_with("  ")) {
        path = line.substr(2);
      }
    }
    total += checked;
  }
  // Without a lower bound, a changed answer layout would leave nothing to check and the test would
  // still pass.
  EXPECT_GT(total, 40u);
}

// Token records are based on the full answer even when the caller receives a shortened one, so
// max_tokens does not change the counts.
TEST(Explore, RecordsTheUncutAnswerThenCuts) {
  RepoServer s(explore_fixture());
  const std::string whole = s.text("explore", R"({"query":"error handling"})");
  const std::uint64_t served = whole.size() / 4;
  EXPECT_EQ(s.recorded_tokens("explore"), served);
  const auto savings = s.server().token_stats->savings_by_tool_copy().at("explore");
  EXPECT_EQ(savings.served, served);
  // The saving sets ten times the answer's size against what was served: an answer of 4000 bytes
  // gives 10000 - 1000 = 9000 tokens.
  EXPECT_EQ(savings.saved, whole.size() * 10 / 4 - served);
  EXPECT_EQ(s.server().token_stats->read_fires.load(), 1u);
  const std::string cut = s.text("explore", R"({"query":"error handling","max_tokens":40})");
  // Each call rounds down by itself, hence the brackets: two answers of 4002 bytes record 2 * 1000
  // = 2000, not 8004 / 4 = 2001.
  EXPECT_EQ(s.recorded_tokens("explore"), 2 * (whole.size() / 4));
  EXPECT_TRUE(cut.starts_with(whole.substr(0, cut.find("\n\n[truncated]"))));
  // The notice rounds up while the record rounds down: 4001 bytes appear as 1001 here and as 1000
  // in the record.
  EXPECT_NE(cut.find(fmt::format("Original output is ~{} tokens", (whole.size() + 3) / 4)), std::string::npos) << cut;
}

// Extreme requests still have to produce a normal heading. The string holding a NUL is given its
// length of 15, or it would end after "err". 4294967295 is the largest 32-bit value and is
// accepted, and an empty language counts as no filter.
TEST(Explore, HostileInput) {
  RepoServer s(explore_fixture());
  std::string huge(1 << 20, 'a');
  std::string words;
  for (int i = 0; i < 3000; ++i) words += fmt::format("word{} ", i);
  const std::pair<std::string, std::string> rows[] = {
      {nlohmann::json{{"query", huge}}.dump(), "── Exploring: '"},
      {nlohmann::json{{"query", std::string("err\0or handling", 15)}}.dump(), "── Exploring: '"},
      {R"({"query":"error handling","limit":4294967295,"depth":4294967295})", "── Exploring: Error Handling ──"},
      {R"({"query":"error handling","limit":0,"depth":0})", "── Exploring: Error Handling ──"},
      {R"({"query":"error handling","language":""})", "── Exploring: Error Handling ──"},
      {R"({"query":"error handling","path_prefix":"../.."})", "── Exploring: Error Handling ──"},
  };
  for (const auto& [args, prefix] : rows) {
    const std::string got = s.text("explore", args);
    EXPECT_TRUE(got.starts_with(prefix)) << args.substr(0, 80) << "\n" << got.substr(0, 200);
  }
  // ../.. filters indexed paths only: nothing starts with it.
  EXPECT_NE(s.text("explore", R"({"query":"error handling","path_prefix":"../.."})").find("No matches found"),
            std::string::npos);

  // A cancelled request stops before the per-term stages.
  runtime::CancellationToken cancel;
  // Cancelling before the call makes the result certain; cancelling during the run would depend on
  // timing. The request skips the route so that the test can pass its own token, and the empty
  // text shows that no partial answer is built.
  cancel.cancel();
  ExploreInput input;
  input.query = words;
  EXPECT_EQ(s.run(explore(s.server(), input, cancel)), "");
}

}  // namespace
}  // namespace tessarin::tools
