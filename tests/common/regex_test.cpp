/*
 * Exercises the regex wrapper from compilation through search, including its failure results.
 * Compilation yields either a Regex or an error with a message, and a search reports a match, no
 * match or an exceeded limit. Most tests get their pattern from one helper that expects
 * compilation to succeed, while the error test calls compile directly and inspects the variant.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::common {
namespace {

// ADD_FAILURE records the message but does not stop the test. If compilation failed, std::get then
// throws std::bad_variant_access, so no caller goes on with a missing Regex.
Regex compile_ok(std::string_view p, RegexFlags f = {}) {
  auto r = Regex::compile(p, f);
  if (auto* e = std::get_if<RegexCompileError>(&r)) ADD_FAILURE() << p << ": " << e->message;
  return std::move(std::get<Regex>(r));
}

TEST(Regex, UnicodeCaselessAndWordBoundaries) {
  EXPECT_EQ(compile_ok("été", {.caseless = true}).search("ÉTÉ", true), RegexOutcome::Match);
  EXPECT_EQ(compile_ok("\\bk\\b", {.caseless = true}).search("\xE2\x84\xAA", true), RegexOutcome::Match);  // Kelvin
  EXPECT_EQ(compile_ok("\\blog\\b").search("log(x)", true), RegexOutcome::Match);
  EXPECT_EQ(compile_ok("\\blog\\b").search("logger", true), RegexOutcome::NoMatch);
  EXPECT_EQ(compile_ok("\\bé\\b").search("aé", true), RegexOutcome::NoMatch);  // é is a word character
  EXPECT_EQ(compile_ok("abc").search("ABC", true), RegexOutcome::NoMatch);
}

TEST(Regex, CompileErrorsCarryTheOffset) {
  auto r = Regex::compile("(abc", {});
  ASSERT_TRUE(std::holds_alternative<RegexCompileError>(r));
  // The offset counts from zero: "(abc" has four characters, so 4 is the end of the pattern, where
  // the parenthesis was still awaited.
  EXPECT_EQ(std::get<RegexCompileError>(r).message, "missing closing parenthesis at offset 4");
  EXPECT_TRUE(std::holds_alternative<RegexCompileError>(Regex::compile("a\\Cb", {})));
}

TEST(Regex, InvalidUtf8UncheckedIsNoMatch) {
  // The subject does contain an "a", yet the invalid byte before it turns the result into NoMatch.
  // The literal is split because "\xFFa" would be read as one longer hex escape.
  EXPECT_EQ(compile_ok("a").search("\xFF" "a", false), RegexOutcome::NoMatch);
}

TEST(Regex, BacktrackingHitsTheLimit) {
  // The nested repeats can divide a run of a's in exponentially many ways, and the final b makes $
  // fail for each. The search must give up with LimitExceeded, which callers can tell apart from
  // NoMatch.
  const Regex r = compile_ok("(a+)+$");
  EXPECT_EQ(r.search(std::string(5000, 'a') + "b", true), RegexOutcome::LimitExceeded);
}

TEST(Regex, EscapedLiteralsMatchThemselves) {
  for (std::string lit : std::vector<std::string>{"a.b*c", "(x)[y]{z}", "\\d+", "$^|?", std::string("n\0l", 3), "tab\there"}) {
    const Regex r = compile_ok(regex_escape(lit));
    EXPECT_EQ(r.search("<<" + lit + ">>", true), RegexOutcome::Match) << lit;
    // Without its first byte the text no longer holds the whole literal. For "a.b*c" the subject
    // is ".b*c", which must not match.
    if (lit.size() > 1) EXPECT_EQ(r.search(lit.substr(1), true), RegexOutcome::NoMatch) << lit;
  }
}

TEST(Regex, SharedAcrossThreads) {
  // One const Regex serves all four threads without a lock, so search must keep no unguarded state
  // in it. Four threads times 1000 searches give the 4000 hits expected after the joins.
  const Regex r = compile_ok("b[0-9]+c");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) hits += r.search("ab12c", true) == RegexOutcome::Match ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 4000);
}

}  // namespace
}  // namespace tessarin::common
