/*
 * Checks the sidecar's query readers and its health, stats, outline, symbol context and repo map
 * answers by direct calls, without a router or server. Query tables go through the deserializers,
 * which return either a record or a `QueryRefusal`. The body tests build a hand-made index, wrap
 * it with `context_of` and compare status, content type and text. The index and token counters
 * live in that context, so a counter check reflects the calls made on it earlier in the same test.
 */
#include <gtest/gtest.h>

#include "sidecar/handlers/endpoints.h"
#include "sidecar/handlers/health.h"
#include "sidecar/handlers/queries.h"
#include "support/hand_index.h"

namespace tessarin::sidecar {
namespace {

namespace li = live_index;
namespace th = tools::handlers;
using std::chrono::seconds;

// Takes over the index and adds fresh counters, so a test starts from zero and shares nothing with
// another.
th::SidecarContext context_of(li::LiveIndex index) {
  th::SidecarContext c;
  c.index = li::new_shared_index(std::move(index));
  c.token_stats = analytics::new_token_stats();
  return c;
}

TEST(SidecarQueries, OutlineRecord) {
  struct Row {
    std::string query;
    std::optional<std::string> refusal;
    std::string path;
    std::optional<std::uint64_t> max_tokens;
  };
  // An empty `path=` counts as present, and unknown keys are skipped even without an equals sign.
  // A raw + decodes to a space, so `+5` fails on its first character while `%2B5` arrives as +5
  // and is accepted. The overflow row is one above the largest 64-bit value.
  const Row rows[] = {
      {"path=src/lib.rs", std::nullopt, "src/lib.rs", std::nullopt},
      {"path=", std::nullopt, "", std::nullopt},
      {"path=a%20b+c&verbosity=full&x", std::nullopt, "a b c", std::nullopt},
      {"max_tokens=%2B5&path=a", std::nullopt, "a", 5},
      {"path=a&max_tokens=+5", "invalid digit found in string", "", std::nullopt},
      {"path=a&max_tokens=0050", std::nullopt, "a", 50},
      {"path=a&max_tokens=0", std::nullopt, "a", 0},
      {"", "missing field `path`", "", std::nullopt},
      {"Path=a", "missing field `path`", "", std::nullopt},
      {"path=a&path=b", "duplicate field `path`", "", std::nullopt},
      {"path=a&max_tokens=1&max_tokens=2", "duplicate field `max_tokens`", "", std::nullopt},
      {"path=a&max_tokens=", "cannot parse integer from empty string", "", std::nullopt},
      {"path=a&max_tokens=-1", "invalid digit found in string", "", std::nullopt},
      {"path=a&max_tokens=5x", "invalid digit found in string", "", std::nullopt},
      {"path=a&max_tokens=%2B", "invalid digit found in string", "", std::nullopt},
      {"path=a&max_tokens=18446744073709551616", "number too large to fit in target type", "", std::nullopt},
      {"path=a&sections=outline", "invalid type: string \"outline\", expected a sequence", "", std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = deserialize_outline_query(r.query);
    if (r.refusal) {
      ASSERT_TRUE(std::holds_alternative<QueryRefusal>(got)) << r.query;
      EXPECT_EQ(std::get<QueryRefusal>(got).reason, *r.refusal) << r.query;
      // For a refusal the remaining columns hold fillers, so they are not compared.
      continue;
    }
    // The refusal text is streamed only when the assertion fails, so `std::get` does not run, and
    // cannot throw, on a good record.
    ASSERT_TRUE(std::holds_alternative<th::OutlineQuery>(got)) << r.query << " " << std::get<QueryRefusal>(got).reason;
    const auto& q = std::get<th::OutlineQuery>(got);
    EXPECT_EQ(q.path, r.path) << r.query;
    EXPECT_EQ(q.max_tokens, r.max_tokens) << r.query;
    EXPECT_FALSE(q.sections.has_value()) << r.query;
  }
}

TEST(SidecarQueries, SymbolContextRecord) {
  using O = std::optional<std::string>;
  struct Row {
    std::string query;
    O refusal;
    std::string name;
    O file;
    O path;
    std::optional<std::uint32_t> line;
  };
  // `file=` gives a present but empty string, which differs from an absent file. The line number
  // is 32 bits wide: 4294967295 is accepted and one more is refused. `%2B007` decodes to +007 and
  // reads as 7.
  const Row rows[] = {
      {"name=run", O{}, "run", O{}, O{}, std::nullopt},
      {"name=a%3A%3Ab&file=&verbosity=x", O{}, "a::b", "", O{}, std::nullopt},
      {"name=f&path=x.rs&symbol_kind=fn&symbol_line=%2B007", O{}, "f", O{}, "x.rs", 7},
      {"name=f&symbol_line=4294967295", O{}, "f", O{}, O{}, 4294967295u},
      {"", "missing field `name`", "", O{}, O{}, std::nullopt},
      {"path=x.rs", "missing field `name`", "", O{}, O{}, std::nullopt},
      {"name=a&name=b", "duplicate field `name`", "", O{}, O{}, std::nullopt},
      {"name=a&symbol_line=abc", "invalid digit found in string", "", O{}, O{}, std::nullopt},
      {"name=a&symbol_line=", "cannot parse integer from empty string", "", O{}, O{}, std::nullopt},
      {"name=a&symbol_line=4294967296", "number too large to fit in target type", "", O{}, O{}, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = deserialize_symbol_context_query(r.query);
    if (r.refusal) {
      ASSERT_TRUE(std::holds_alternative<QueryRefusal>(got)) << r.query;
      EXPECT_EQ(std::get<QueryRefusal>(got).reason, *r.refusal) << r.query;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<th::SymbolContextQuery>(got)) << r.query;
    const auto& q = std::get<th::SymbolContextQuery>(got);
    EXPECT_EQ(q.name, r.name) << r.query;
    EXPECT_EQ(q.file, r.file) << r.query;
    EXPECT_EQ(q.path, r.path) << r.query;
    EXPECT_EQ(q.symbol_line, r.line) << r.query;
  }
}

TEST(SidecarHealthBody, JsonBytesAndUptime) {
  auto index = testkit::hand_index({{"src/a.rs", parsing::LanguageId::Rust, {{"f"}, {"g"}}, {}, {}},
                                    {"b.py", parsing::LanguageId::Python, {{"h"}}, {}, {}}});
  // The distance to `updated_at` is chosen to tell the two times apart: at built + 90s an uptime
  // taken from the update time would be about 0 instead of 90.
  const auto built = std::chrono::system_clock::now() - seconds(90);
  index.built_at = built;
  // A file update moves the update time, not the build time.
  index.updated_at = std::chrono::system_clock::now();
  auto c = context_of(std::move(index));
  struct Row {
    std::chrono::system_clock::time_point now;
    std::uint64_t uptime;
  };
  // Uptime is cut to whole seconds, so 1999ms gives 1. The field is unsigned, so a negative
  // difference has to end at 0.
  const Row rows[] = {
      {built + seconds(90), 90},
      {built + std::chrono::milliseconds(1999), 1},
      {built, 0},
      {built - seconds(3600), 0},  // the clock set back: never a wrap-around
  };
  for (const Row& r : rows) EXPECT_EQ(handle_health(c, nullptr, r.now).uptime_secs, r.uptime);
  // The current time is passed in, which makes the exact body predictable. The counts come from
  // the index above: two files holding f, g and h.
  const auto a = answer_health(c, nullptr, built + seconds(5));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"file_count":2,"symbol_count":3,"index_state":"Ready","uptime_secs":5})");
}

TEST(SidecarHealthBody, EmptyPlaceholderReadsLoadingWhileTheFirstBuildRuns) {
  auto c = context_of(li::new_empty_live_index());
  // Stands in for the source of the build status. The index is equally empty in all three cases,
  // so the status alone decides between Loading and Empty, and a null source reads as Empty.
  tools::FixedIndexState loading(tools::IndexStatus{tools::IndexState::Loading, std::nullopt});
  tools::FixedIndexState empty;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(handle_health(c, &loading, now).index_state, "Loading");
  EXPECT_EQ(handle_health(c, &empty, now).index_state, "Empty");
  EXPECT_EQ(handle_health(c, nullptr, now).index_state, "Empty");
  const auto h = handle_health(c, &loading, now);
  EXPECT_EQ(h.file_count, 0u);
  EXPECT_EQ(h.symbol_count, 0u);
}

TEST(SidecarStatsBody, SevenCountersInOrderAndReadingChangesNone) {
  auto c = context_of(li::new_empty_live_index());
  EXPECT_EQ(answer_stats(c).body,
            R"({"read_fires":0,"read_saved_tokens":0,"edit_fires":0,"edit_saved_tokens":0,"write_fires":0,"grep_fires":0,"grep_saved_tokens":0})");
  // Refers to the counters the context shares, so these writes show in the next answer.
  auto& t = *c.token_stats;
  // Each counter gets a different value, so two swapped fields would change the text. The largest
  // one shows that numbers are written as full integers; a detour through a double would round it.
  t.read_fires = 1;
  t.read_saved_tokens = 2;
  t.edit_fires = 3;
  t.edit_saved_tokens = 4;
  t.write_fires = 5;
  t.grep_fires = 6;
  t.grep_saved_tokens = UINT64_MAX;
  const std::string want =
      R"({"read_fires":1,"read_saved_tokens":2,"edit_fires":3,"edit_saved_tokens":4,"write_fires":5,"grep_fires":6,"grep_saved_tokens":18446744073709551615})";
  EXPECT_EQ(answer_stats(c).body, want);
  (void)answer_health(c, nullptr, std::chrono::system_clock::now());
  // The same text after a stats read and a health read shows that neither counts as a use.
  EXPECT_EQ(answer_stats(c).body, want);
}

TEST(SidecarEndpointBodies, RefusalsComeBeforeAnyWorkAndCountNothing) {
  auto c = context_of(testkit::hand_index({{"src/lib.rs", parsing::LanguageId::Rust, {{"f"}}, {}, {}}}));
  struct Row {
    bool outline;
    std::string query;
    int status;
    std::string body;
  };
  // An empty path passes the reader and is refused only by the lookup. The lookup takes the path
  // as spelt: neither a leading ./ nor a backslash leads to src/lib.rs. Symbol context reports an
  // unknown file as ordinary text with 200, where outline gives a bare 404.
  const Row rows[] = {
      {true, "", 400, "Failed to deserialize query string: missing field `path`"},
      {true, "path=a&sections=outline", 400,
       "Failed to deserialize query string: invalid type: string \"outline\", expected a sequence"},
      {true, "path=", 404, ""},
      {true, "path=./src/lib.rs", 404, ""},
      {true, "path=src%5Clib.rs", 404, ""},
      {true, "path=../x.rs", 404, ""},
      {false, "", 400, "Failed to deserialize query string: missing field `name`"},
      {false, "path=x.rs&name=x", 200, "File not found: x.rs"},
  };
  for (const Row& r : rows) {
    const SidecarAnswer a = r.outline ? answer_outline(c, r.query) : answer_symbol_context(c, r.query);
    EXPECT_EQ(a.status, r.status) << r.query;
    EXPECT_EQ(a.body, r.body) << r.query;
    // A 404 has neither body nor content type; the 400 and 200 answers are text.
    EXPECT_EQ(a.content_type, r.status == 404 ? "" : kTextType) << r.query;
  }
  // Covers every row above, including the 200 that found no file.
  EXPECT_EQ(handle_stats(c).read_fires, 0u);
  EXPECT_EQ(handle_stats(c).grep_fires, 0u);
  // A found file counts one read.
  const SidecarAnswer ok = answer_outline(c, "path=src/lib.rs");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("tokens saved]"), std::string::npos) << ok.body;
  EXPECT_EQ(handle_stats(c).read_fires, 1u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answer_repo_map(c).body.rfind("Index: 1 files, 1 symbols", 0), 0u);
}

}  // namespace
}  // namespace tessarin::sidecar
