// The search tool frame: language filter, scope and completeness texts,
// the normalisers, the whole-word test, the forwarded object, the gate and
// the two routes.
#include <gtest/gtest.h>

#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "tools/core/language_filter.h"
#include "tools/core/tool_inputs.h"
#include "tools/search/frame.h"
#include "tools/search/scope.h"

namespace tessarin::tools::search_tools {
namespace {

using live_index::search::PathScope;
using parsing::LanguageId;

TEST(LanguageFilter, NamesAreTrimmedAndAsciiLowerCasedShortFormsRefused) {
  // Three results have to be told apart: a language, no filter at all, and a refusal. Both of the
  // latter leave out empty, so the error flag separates them.
  struct Row {
    std::optional<std::string> in;
    std::optional<LanguageId> out;
    bool error = false;
  };
  // Blank input, including a no-break space, means no filter. Names are trimmed and compared in
  // lower case, so "  TYPESCRIPT " is accepted. "md" is taken next to "markdown", but "ts", "cpp"
  // and "yml" are refused instead of guessed. Text with a letter outside ASCII, or with two names,
  // is refused too.
  for (const Row& r : std::vector<Row>{{std::nullopt, std::nullopt},
                                       {"", std::nullopt},
                                       {" \t\u00a0", std::nullopt},
                                       {"Rust", LanguageId::Rust},
                                       {"  TYPESCRIPT ", LanguageId::TypeScript},
                                       {"C++", LanguageId::Cpp},
                                       {"c#", LanguageId::CSharp},
                                       {"C", LanguageId::C},
                                       {"md", LanguageId::Markdown},
                                       {"Markdown", LanguageId::Markdown},
                                       {"scss", LanguageId::Scss},
                                       {"ts", std::nullopt, true},
                                       {"cpp", std::nullopt, true},
                                       {"yml", std::nullopt, true},
                                       {"R\u00fcst", std::nullopt, true},
                                       {"rust go", std::nullopt, true}}) {
    auto got = parse_language_filter(r.in);
    // This has to stop the test on a mismatch, because the lines below read either the error or
    // the value, and only one of them exists.
    ASSERT_EQ(got.ok(), !r.error) << r.in.value_or("<none>");
    if (r.error) {
      // The refusal lists the accepted names, so a caller can correct the filter from the message
      // alone. A new language changes this text.
      EXPECT_EQ(got.error().message(),
                "Unsupported language filter. Use one of: Rust, Python, JavaScript, TypeScript, Go, Java, C, C++, C#, "
                "Ruby, PHP, Swift, Kotlin, Dart, Perl, Elixir, JSON, TOML, YAML, Markdown, Env, HTML, CSS, SCSS.");
    } else {
      EXPECT_EQ(*got, r.out) << *r.in;
    }
  }
}

TEST(SearchScope, CompletenessNotes) {
  // The first number is what the result cap cut off and the second what the noise filter
  // suppressed. Only the first takes away the word "full".
  EXPECT_EQ(render_search_completeness(0, 0), "full for current scope");
  EXPECT_EQ(render_search_completeness(3, 0), "truncated by result cap (3 more omitted)");
  // Up to 100 the suppressed count is printed exactly. From 101 on it reads "100+", so the figure
  // is then only a lower bound.
  EXPECT_EQ(render_search_completeness(0, 100), "full for current scope; 100 noise-filtered match(es) suppressed");
  EXPECT_EQ(render_search_completeness(0, 101), "full for current scope; 100+ noise-filtered match(es) suppressed");
  // The largest 64-bit value must come out unchanged, which shows that the count is neither added
  // to nor narrowed on its way into the text. Both notes are joined by a semicolon.
  EXPECT_EQ(render_search_completeness(18446744073709551615ULL, 1),
            "truncated by result cap (18446744073709551615 more omitted); 1 noise-filtered match(es) suppressed");
}

TEST(SearchScope, ScopeFilterPartsInFixedOrder) {
  // Default filters still name all four noise classes as filtered, so the text shows what was held
  // back even when the caller set nothing.
  EXPECT_EQ(render_scope_filters({}),
            "repo-wide; tests filtered; generated filtered; vendor filtered; personal tooling filtered");
  // The order is scope, language, the four noise classes, then glob and ranking. Language, glob
  // and ranking appear only when set, while the classes are present in either state.
  ScopeFilters f;
  f.scope = PathScope::directory("src/a");
  f.language = LanguageId::Rust;
  f.include_tests = true;
  f.glob = "**/*.rs";
  f.ranked = true;
  EXPECT_EQ(render_scope_filters(f),
            "path prefix `src/a`; language `Rust`; tests included; generated filtered; vendor filtered; personal "
            "tooling filtered; glob `**/*.rs`; ranked ordering enabled");
  ScopeFilters g;
  // An exact path reads "path", a directory reads "path prefix". The language is shown by its
  // display name, C#, and not by the name of the enum value.
  g.scope = PathScope::exact("a.rs");
  g.language = LanguageId::CSharp;
  g.include_generated = g.include_vendor = g.include_personal_tooling = true;
  g.exclude_glob = "x/";
  EXPECT_EQ(render_scope_filters(g),
            "path `a.rs`; language `C#`; tests filtered; generated included; vendor included; personal tooling "
            "included; exclude `x/`");
}

TEST(SearchScope, PathPrefixNormalisation) {
  struct Row {
    std::optional<std::string> in;
    std::optional<std::string> dir;  // none: Any
  };
  for (const Row& r : std::vector<Row>{{std::nullopt, std::nullopt},
                                       {"", std::nullopt},
                                       {"  ", std::nullopt},
                                       {"./", std::nullopt},
                                       {"///", std::nullopt},
                                       {"././/", std::nullopt},
                                       {" ./src\\protocol\\ ", "src/protocol"},
                                       {"././src/", "src"},
                                       {"/src//", "src"},
                                       {"/./src", "./src"},
                                       {"\u3000src\u3000", "src"},
                                       {"src/./a", "src/./a"}}) {
    PathScope s = normalize_path_prefix(r.in);
    // An input that is absent or reduces to nothing must give the unrestricted kind, not a
    // directory with an empty path.
    if (!r.dir) {
      EXPECT_EQ(s.kind, PathScope::Kind::Any) << r.in.value_or("<none>");
    } else {
      EXPECT_EQ(s.kind, PathScope::Kind::Directory) << *r.in;
      EXPECT_EQ(s.path, *r.dir) << *r.in;
    }
  }
}

TEST(SearchScope, GlobNormalisation) {
  struct Row {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  for (const Row& r : std::vector<Row>{{std::nullopt, std::nullopt},
                                       {" ", std::nullopt},
                                       {"main.rs", "**/main.rs"},
                                       {"./src/*.rs", "src/*.rs"},
                                       {"/src/**", "src/**"},
                                       {"*.rs", "*.rs"},
                                       {"src\\", "src/"},
                                       {"./", "**/"},
                                       {"/", "**/"},
                                       {"a[b]", "a[b]"},
                                       {"?x", "?x"}}) {
    EXPECT_EQ(normalize_glob_pattern(r.in), r.out) << r.in.value_or("<none>");
  }
}

TEST(SearchScope, WholeWordOccurrences) {
  struct Row {
    std::string text, needle;
    bool whole;
  };
  // One whole occurrence is enough: in "foo_bar then bar" the first hit follows an underscore and
  // fails, and the search goes on to the second. Letters and digits outside ASCII also count as
  // word characters, an invalid byte does not. An empty needle is found only in empty text. The
  // "\xff" literal is split because "ba" would otherwise be read as further hex digits.
  for (const Row& r : std::vector<Row>{{"foo_bar then bar", "bar", true},
                                       {"barista", "bar", false},
                                       {"(bar)", "bar", true},
                                       {"bar", "bar", true},
                                       {"x bar", "bar", true},
                                       {"\u00e9bar", "bar", false},
                                       {"bar\u00e9", "bar", false},
                                       {"bar2", "bar", false},
                                       {"\u0661bar", "bar", false},
                                       {"bar\u2160", "bar", false},
                                       {"bar-baz", "bar", true},
                                       {"\xff" "bar", "bar", true},
                                       {"", "bar", false},
                                       {"ab", "", false},
                                       {"a b", "", false},
                                       {"", "", true}}) {
    EXPECT_EQ(contains_whole_word(r.text, r.needle), r.whole) << r.text << " / " << r.needle;
  }
}

TEST(SearchFrame, ForwardedObjectHasEveryWireNameInByteOrder) {
  FindDependentsInput in;
  in.path = "src/a.rs";
  in.limit = 7;
  in.compact = true;
  // The largest unsigned 64-bit value checks that the number is forwarded as an integer; passing
  // through a floating type would lose its last digits.
  in.max_tokens = 18446744073709551615ULL;
  // This JSON type keeps its keys sorted, so the dump is in byte order whatever order the fields
  // are written in. Fields that were not set are sent as null and not left out, which makes the
  // full set of wire names visible.
  nlohmann::json params = forwarded_params(in);
  EXPECT_EQ(params.dump(),
            R"({"compact":true,"estimate":null,"format":null,"limit":7,"max_per_file":null,"max_tokens":18446744073709551615,"name":null,"path":"src/a.rs"})");
  // A second input type shows that the names come from the record at hand: the noise flags appear
  // here and the reference fields do not.
  SearchSymbolsInput s;
  s.query = "x";
  EXPECT_EQ(forwarded_params(s).dump(),
            R"({"estimate":null,"include_generated":null,"include_personal_tooling":null,"include_tests":null,"include_vendor":null,"kind":null,"language":null,"limit":null,"max_tokens":null,"path_prefix":null,"query":"x"})");
}

TEST(SearchFrame, LocalSessionRunsLocally) {
  runtime::Runtime rt(1);
  // This context is made without a session to forward to, so there is nobody to pass the call on
  // to.
  auto server = new_tool_context("p", nullptr, std::nullopt, nullptr);
  FindReferencesInput in;
  in.name = "x";
  // An empty result is the signal to run the tool locally. A value would be the answer of another
  // process and would end the call there.
  EXPECT_FALSE(rt.block_on(proxy_tool_call(server, "find_references", in)).has_value());
}

TEST(SearchFrame, GateTextsByServerStatusThenByVersion) {
  auto state = std::make_shared<FixedIndexState>();
  auto server = new_tool_context("p", state, std::nullopt, nullptr);
  // The gate returns either a text to answer with or a usable index. The index case is mapped to a
  // marker so that both can be compared as strings. The context is captured by reference, so later
  // changes to it are seen.
  auto text_of = [&server] {
    auto g = load_gated_index(server);
    return std::holds_alternative<std::string>(g) ? std::get<std::string>(g) : std::string("<ready>");
  };
  // A state object that has not been set yet counts as not loaded.
  EXPECT_EQ(text_of(), "Index not loaded. Call index_folder to index a directory.");
  state->set({IndexState::Loading, std::nullopt});
  EXPECT_EQ(text_of(), "Index is loading... try again shortly.");
  // The degraded text carries the recorded reason after the colon, so the caller learns why and
  // not only that it happened.
  state->set({IndexState::Degraded, "circuit breaker tripped: 3/4 files failed"});
  EXPECT_EQ(text_of(), "Index degraded: circuit breaker tripped: 3/4 files failed");
  // Ready, but the server holds no index: the version's own state says so.
  state->set({IndexState::Ready, std::nullopt});
  EXPECT_EQ(text_of(), "Index not loaded. Call index_folder to index a directory.");
  auto index = live_index::new_empty_live_index();
  // The gate also looks at the index itself, after the server status. Clearing this flag is what
  // lets it count as loaded, although it holds no files.
  index.is_empty = false;
  server.shared_index = live_index::new_shared_index(std::move(index));
  EXPECT_EQ(text_of(), "<ready>");
}

TEST(SearchFrame, RoutesReadTheRecordThenClassifyOrPassPlainText) {
  runtime::Runtime rt(1);
  auto server = new_tool_context("p", nullptr, std::nullopt, nullptr);
  int runs = 0;
  // The body answers with the name it was given, so each row below chooses the answer text that
  // the route then has to classify. The counter shows whether the body ran. The input is taken by
  // value because a coroutine keeps its parameters across suspension, and a reference could
  // outlive its target.
  SearchBody<FindReferencesInput> body = [&runs](const ToolContext&,
                                                 FindReferencesInput in) -> asio::awaitable<std::string> {
    ++runs;
    co_return in.name;
  };
  // Runs a handler to its end on the one-thread runtime. The arguments are optional, which lets a
  // test send a call that has none.
  auto call = [&rt, &server](const ToolHandler& h, std::optional<ojson> args) {
    return rt.block_on(h(server, ToolCall{"t", std::move(args), {}}));
  };
  ToolHandler status = status_route<FindReferencesInput>("find_references", body);
  ToolHandler plain = plain_route<FindReferencesInput>(body);
  for (const auto* h : {&status, &plain}) {
    // Three ways to break the record: a wrong type, a missing required name, and a negative number
    // for an unsigned limit.
    for (const char* bad : {R"({"name": 3})", R"({})", R"({"name": "a", "limit": -1})"}) {
      auto out = call(*h, ojson::parse(bad));
      ASSERT_TRUE(std::holds_alternative<RpcError>(out)) << bad;
      // The JSON-RPC code for invalid parameters. Bad arguments are a protocol error and not a
      // tool answer with an error flag.
      EXPECT_EQ(std::get<RpcError>(out).code, -32602);
      EXPECT_TRUE(std::get<RpcError>(out).message.starts_with("failed to deserialize parameters: ")) << bad;
    }
    EXPECT_TRUE(std::holds_alternative<RpcError>(call(*h, std::nullopt)));  // no arguments: `name` missing
  }
  // No body may have started for any of the rejected calls: the record is read completely before
  // the tool runs.
  EXPECT_EQ(runs, 0);
  struct Row {
    std::string text;
    std::string outcome;
    bool error;
  };
  // The class is derived from the wording of the answer, so changing one of these sentences can
  // change the reported outcome. Only the loading text is an error; ambiguous and empty answers
  // are valid results.
  for (const Row& r : std::vector<Row>{{"Index is loading... try again shortly.", "internal_failure", true},
                                       {"Ambiguous symbol selector for x", "ambiguous", false},
                                       {"No references found for \"x\".", "empty_result", false},
                                       {"Trust: ...", "found", false}}) {
    auto out = std::get<ojson>(call(status, ojson{{"name", r.text}}));
    EXPECT_EQ(out["content"][0]["text"], r.text);
    EXPECT_EQ(out["_meta"]["tessarin/result_status"]["outcome_class"], r.outcome) << r.text;
    EXPECT_EQ(out["isError"], r.error) << r.text;
    // The same texts through the plain route carry no status record, and even the loading text is
    // not marked as an error, because this route does not inspect what it passes on.
    auto p = std::get<ojson>(call(plain, ojson{{"name", r.text}}));
    EXPECT_EQ(p["content"][0]["text"], r.text);
    EXPECT_FALSE(p.contains("_meta"));
    EXPECT_EQ(p["isError"], false);
  }
}

}  // namespace
}  // namespace tessarin::tools::search_tools
