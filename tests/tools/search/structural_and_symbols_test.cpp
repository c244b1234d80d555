// search_symbols tiers and structural search_text answers through the tool
// bodies, on a small Rust, Python and JSON project loaded into a SharedIndex.
#include <gtest/gtest.h>

#include <filesystem>

#include "analytics/token_stats.h"
#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/core/index_state.h"
#include "tools/search/search_text.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools::search_tools {
namespace {

// Calls the search_text and search_symbols bodies directly, without going through a tool
// catalogue. SetUp commits a small project, loads it and builds a context whose index state is
// fixed at Ready. The text and symbols helpers pass JSON to call, which reads it into the tool's
// input record, runs the body on the runtime and returns the answer as a string. The tests then
// look for fragments of that string and compare their positions.
class ToolBodies : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  // Its initializer reads tmp, so tmp has to be declared before it.
  testkit::GitRepo git{tmp.path() / "repo"};
  runtime::Runtime rt{2};
  ToolContext server;

  void SetUp() override {
    tmp.write("repo/.git/info/exclude", ".git-test-home/\n");
    tmp.write("repo/src/lib.rs", "pub fn parse() {}\npub struct Parser {}\npub fn parse_file() {}\nfn do_parse() {}\n");
    tmp.write("repo/app/main.py", "def run():\n    foo(bar)\n    foo(1, 2)\n");
    tmp.write("repo/config/settings.json", "{\"name\": \"x\"}\n");
    git.git({"add", "."});
    git.git({"commit", "-q", "-m", "init"});
    auto loaded = live_index::load_project(git.dir());
    // A fatal failure in SetUp keeps the test body from running, so the dereference of loaded
    // below and the tests rely on a successful load.
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
    server = new_tool_context("p", std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt}),
                              git.dir(), analytics::new_token_stats());
    server.shared_index = *loaded;
    server.blocking = &rt.blocking();
  }

  // R cannot be deduced from the arguments, so the callers name it. A record that cannot be read
  // comes back as text starting with "read error: ", which then shows up in the failure message of
  // the test.
  template <typename R, typename F>
  std::string call(F body, const char* args) {
    auto json = nlohmann::ordered_json::parse(args);
    auto rec = record::input::read_record_json<R>(&json);
    if (!rec) return "read error: " + rec.error().full();
    return rt.block_on(body(server, std::move(*rec)));
  }
  std::string text(const char* args) { return call<SearchTextInput>(search_text, args); }
  std::string symbols(const char* args) { return call<SearchSymbolsInput>(search_symbols, args); }
};

TEST_F(ToolBodies, SymbolTiersExactThenPrefixThenSubstring) {
  auto answer = symbols(R"j({"query":"Parse"})j");
  // The needles have a space on both sides, so " parse " does not match inside parse_file or
  // do_parse.
  auto at = [&](const char* needle) { return answer.find(needle); };
  // Presence is checked first because npos is the largest position: a missing right-hand name
  // would otherwise satisfy the order checks below.
  ASSERT_NE(at(" parse "), std::string::npos) << answer;
  ASSERT_NE(at(" Parser "), std::string::npos) << answer;
  ASSERT_NE(at(" parse_file "), std::string::npos) << answer;
  ASSERT_NE(at(" do_parse "), std::string::npos) << answer;
  EXPECT_LT(at(" parse "), at(" Parser ")) << answer;
  EXPECT_LT(at(" Parser "), at(" parse_file ")) << answer;
  EXPECT_LT(at(" parse_file "), at(" do_parse ")) << answer;
}

TEST_F(ToolBodies, StructuralSearchAnswers) {
  // $A stands for one argument, so foo(bar) matches with $A=bar and foo(1, 2) does not.
  auto found = text(R"j({"query":"foo($A)","structural":true,"language":"Python"})j");
  EXPECT_NE(found.find("foo(bar)  // $A=bar"), std::string::npos) << found;
  EXPECT_EQ(found.find("foo(1, 2)"), std::string::npos) << found;

  auto json = text(R"j({"query":"{}","structural":true,"language":"JSON"})j");
  EXPECT_NE(json.find("structural search not supported for Json"), std::string::npos) << json;

  // Two statements parse to more than one node, and a pattern has to be a single one.
  auto many = text(R"j({"query":"foo(); bar();","structural":true,"language":"Rust"})j");
  EXPECT_NE(many.find("invalid structural pattern: Multiple AST nodes are detected. Please check the pattern source "
                      "`foo(); bar();`."),
            std::string::npos)
      << many;
}

}  // namespace
}  // namespace tessarin::tools::search_tools
