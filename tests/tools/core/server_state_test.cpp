// Server state: token statistics, session inventory, analytics records,
// result classification and the server record itself.
#include <gtest/gtest.h>

#include "analytics/queue.h"
#include "analytics/token_stats.h"
#include "tools/core/result_status.h"
#include "tools/core/session_inventory.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools {
namespace {

using result_status::OutcomeClass;

// Sizes are divided by four to get served tokens: 400 gives 100 and 40 gives 10. The naive figure
// is raised to the served one when it is lower, so the second read adds 10 and not 5. The naive
// total is therefore 125 + 10 = 135, and the saving is 25 + 0, not 25 - 5.
TEST(TokenStats, SavingsSequence) {
  auto stats = analytics::new_token_stats();
  analytics::record_read_savings(*stats, "get_symbol", 400, 125);  // served 100, saved 25
  analytics::record_read_savings(*stats, "get_symbol", 40, 5);     // served 10, naive below served: saved 0
  // Raises the count of reads to 3 but leaves the served and naive totals alone. It names no tool,
  // so the table by tool still has one entry.
  analytics::add_read_saving(*stats, 0);                           // a file that is not in the index
  EXPECT_EQ(stats->read_fires.load(), 3u);
  EXPECT_EQ(stats->read_saved_tokens.load(), 25u);
  EXPECT_EQ(stats->served_total.load(), 110u);
  EXPECT_EQ(stats->naive_total.load(), 135u);
  auto by_tool = stats->savings_by_tool_copy();
  ASSERT_EQ(by_tool.size(), 1u);
  EXPECT_EQ(by_tool["get_symbol"].served, 110u);
  EXPECT_EQ(by_tool["get_symbol"].saved, 25u);
  analytics::count_tool_call(*stats, "health");
  analytics::count_tool_call(*stats, "health");
  EXPECT_EQ(stats->tool_call_counts_copy()["health"], 2u);
}

// One inventory takes all the calls below, so their order matters: what was recorded earlier
// decides whether a later listing is kept, moved or dropped. The single snapshot at the end checks
// the result.
TEST(SessionInventory, RecordersKeepTheirInvariants) {
  SessionInventory inv;
  auto empty = inv.snapshot_session_inventory();
  EXPECT_TRUE(empty.symbol_bodies.empty() && empty.listed_symbols.empty() && empty.file_bodies.empty() &&
              empty.listed_files.empty() && empty.summaries.empty());
  EXPECT_EQ(empty.total_tokens, 0u);
  EXPECT_EQ(empty.elapsed_seconds, 0u);

  inv.record_listed_symbol("a.rs", "f");
  inv.record_symbol_body_served("a.rs", "f", 10);  // moves it out of the listed ones
  inv.record_symbol_body_served("a.rs", "f", 30);  // replaces; the total counts both
  inv.record_listed_symbol("a.rs", "f");           // already served: no listing
  inv.record_symbol_body_served("b.rs", "e", 30);
  inv.record_listed_symbol("z.rs", "g");
  // An empty path is stored like any other, which gives the sort below two entries named "g".
  inv.record_listed_symbol("", "g");
  inv.record_file_body_served("x.rs", 5);
  inv.record_file_context_served("x.rs", 50);  // body already served: nothing at all
  inv.record_file_context_served("y.rs", 7);
  // Tokens for the same tool add up, 4 + 4 = 8. That ties with "explore", and the tie is settled
  // by name in the summaries.
  inv.record_tool_tokens("search_text", 4);
  inv.record_tool_tokens("search_text", 4);
  inv.record_tool_tokens("explore", 8);
  auto s = inv.snapshot_session_inventory();
  ASSERT_EQ(s.symbol_bodies.size(), 2u);
  EXPECT_EQ(s.symbol_bodies[0], (SymbolEntry{"b.rs", "e", 30}));  // equal tokens: by name
  EXPECT_EQ(s.symbol_bodies[1], (SymbolEntry{"a.rs", "f", 30}));
  ASSERT_EQ(s.listed_symbols.size(), 2u);
  EXPECT_EQ(s.listed_symbols[0].path, "");  // same name: by path, empty first
  EXPECT_EQ(s.listed_symbols[1].path, "z.rs");
  EXPECT_EQ(s.file_bodies, (std::vector<PathEntry>{{"x.rs", 5}}));
  EXPECT_EQ(s.listed_files, (std::vector<PathEntry>{{"y.rs", 7}}));
  EXPECT_EQ(s.summaries, (std::vector<PathEntry>{{"explore", 8}, {"search_text", 8}}));
  // The total follows what was served, not what is still held: the replaced body of 10 stays in it
  // beside its successor of 30. The 50 for x.rs is absent because that call was dropped whole.
  EXPECT_EQ(s.total_tokens, 10u + 30 + 30 + 5 + 7 + 4 + 4 + 8);
  // A quarter of the size, rounded down: 7 gives 1. A quarter of 2^40 is 2^38, which does not fit
  // 32 bits, so the result stops at 4294967295 instead of wrapping.
  EXPECT_EQ(inventory_tokens(7), 1u);
  EXPECT_EQ(inventory_tokens(std::uint64_t(1) << 40), 4294967295u);
}

// A disabled queue still knows where its database would be: under the root when there is one, else
// relative to the working directory. Each call lands in exactly one counter, whatever its outcome
// class, so two calls give two disabled drops and zero elsewhere.
TEST(Analytics, DisabledQueueCountsDrops) {
  analytics::AnalyticsCell cell;
  cell.store(analytics::new_analytics_queue(std::nullopt));
  EXPECT_EQ(std::get<analytics::AnalyticsQueue::Disabled>(cell.load()->state).database_path,
            std::filesystem::path(".tessarin/analytics.db"));
  analytics::record_tool_call_analytics(cell, "get_symbol", 10, 0, 5, OutcomeClass::Found);
  analytics::record_tool_call_analytics(cell, "get_symbol", 0, 0, 0, OutcomeClass::InternalFailure);
  const auto& c = *cell.load()->counters;
  EXPECT_EQ(c.dropped_disabled.load(), 2u);
  EXPECT_EQ(c.accepted.load() + c.dropped_full.load() + c.dropped_closed.load(), 0u);
  EXPECT_EQ(
      std::get<analytics::AnalyticsQueue::Disabled>(analytics::new_analytics_queue(std::filesystem::path("/r"))->state)
          .database_path,
      std::filesystem::path("/r/.tessarin/analytics.db"));
}

TEST(Analytics, RecordFieldsOnARunningQueue) {
  // Declared before the queue because the queue's callback holds a reference to it and must not
  // outlive it.
  std::vector<analytics::AnalyticsToolCall> got;
  auto q = std::make_shared<analytics::AnalyticsQueue>();
  q->counters = std::make_shared<analytics::AnalyticsCounters>();
  // Stores the record before answering, so the third one is kept in `got` although the answer is
  // Full. That is why three records are seen while the counters show two accepted and one dropped.
  q->state = analytics::AnalyticsQueue::Running{[&got](analytics::AnalyticsToolCall r) {
                                                  got.push_back(std::move(r));
                                                  return got.size() < 3 ? analytics::OfferResult::Accepted
                                                                        : analytics::OfferResult::Full;
                                                },
                                                analytics::ConfiguredScope{4, std::string("my secret scope")}};
  analytics::AnalyticsCell cell;
  cell.store(q);
  analytics::record_tool_call_analytics(cell, "search_text", 5, 1, 2, OutcomeClass::EmptyResult);
  analytics::record_tool_call_analytics(cell, "search_text", 0, 0, 0, OutcomeClass::InvalidRequest);
  analytics::record_tool_call_analytics(cell, "search_text", 4, 0, 0, OutcomeClass::NotFound);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].estimated_tokens, std::optional<std::uint64_t>(2));
  // An empty result counts as a success, while the invalid request in the next record does not.
  EXPECT_TRUE(got[0].success);
  // The scope's free text is replaced before the record reaches the callback, so the configured
  // words do not appear in it.
  EXPECT_EQ(*got[0].configured_scope.free_text, "[redacted]");
  // A call with zero sizes has an estimate of 0, not a missing one.
  EXPECT_EQ(got[1].estimated_tokens, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(got[1].success);
  EXPECT_EQ(got[2].estimated_tokens, std::optional<std::uint64_t>(1));
  EXPECT_EQ(q->counters->accepted.load(), 2u);
  EXPECT_EQ(q->counters->dropped_full.load(), 1u);
  // The largest input must not overflow on the way to its quarter.
  EXPECT_EQ(analytics::estimated_tokens_for(UINT64_MAX), UINT64_MAX / 4);
}

// Each row runs one tool's classifier on one text. The same text can mean different things by
// tool: "Error: x" is an invalid request for a text search but an ordinary result for a symbol
// search.
TEST(ResultStatus, ClassificationTables) {
  using namespace result_status;
  struct Case {
    OutcomeClass (*classify)(std::string_view);
    const char* text;
    OutcomeClass want;
  };
  // A mode line that can stand ahead of the real message. The file content classifier looks past
  // it for "No matches" and "Chunk", but an index message behind it counts as content and gives
  // Found.
  const std::string header = "\u2500\u2500 mode: lines \u2500\u2500\n";
  const std::string body_no_match = header + "No matches for 'x'";
  const std::string chunk = header + "Chunk 9 out of range for a.rs";
  const std::string header_then_index = header + "Index not loaded.";
  // Binds the path argument. It captures nothing, so it converts to the plain function pointer
  // that the table stores.
  auto classify_file_content = [](std::string_view text) { return classify_get_file_content(text, "a.rs"); };
  // The index messages must match exactly from the first character: a leading space, a lower-case
  // "i" or a missing colon after "degraded" makes the text an ordinary result. Other markers may
  // stand further in, such as "Ambiguous path hint". The rows built with c_str() point into the
  // named strings above, which must live as long as the table.
  const Case cases[] = {
      {classify_get_symbol, "", OutcomeClass::Found},
      {classify_get_symbol, "Index not loaded. Call index_folder to index a directory.", OutcomeClass::InternalFailure},
      {classify_get_symbol, " Index not loaded.", OutcomeClass::Found},
      {classify_get_symbol, "index not loaded.", OutcomeClass::Found},
      {classify_search_text, "Index degraded: disk", OutcomeClass::InternalFailure},
      {classify_search_text, "Index degraded disk", OutcomeClass::Found},
      {classify_search_symbols, "Error: x", OutcomeClass::Found},
      {classify_search_text, "Error: x", OutcomeClass::InvalidRequest},
      {classify_get_symbol_context, "Error: x", OutcomeClass::InvalidRequest},
      {classify_get_symbol_context, "Symbol 'x' not found", OutcomeClass::NotFound},
      {classify_get_symbol, "Ambiguous: two", OutcomeClass::Ambiguous},
      {classify_file_content, body_no_match.c_str(), OutcomeClass::NotFound},
      {classify_file_content, "No matches for 'x'", OutcomeClass::NotFound},
      {classify_file_content, chunk.c_str(), OutcomeClass::InvalidRequest},
      {classify_file_content, header_then_index.c_str(), OutcomeClass::Found},
      {classify_search_files, "'a.rs' not found in git history", OutcomeClass::NotFound},
      {classify_search_files, "a.rs not found in git history", OutcomeClass::Found},
      {classify_search_files, "x Ambiguous path hint y", OutcomeClass::Ambiguous},
      {classify_find_references, "No references found for x", OutcomeClass::EmptyResult},
      {classify_find_references, "... this symbol is not defined in the indexed project", OutcomeClass::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.classify(c.text), c.want) << c.text;
  // A miss is an answer and not a tool failure, so neither of these sets the error flag.
  EXPECT_FALSE(tool_result_with_status("x", OutcomeClass::EmptyResult)["isError"].get<bool>());
  EXPECT_FALSE(tool_result_with_status("x", OutcomeClass::NotFound)["isError"].get<bool>());
  // Compares the serialized text, which pins the order of the keys as well as their values.
  EXPECT_EQ(tool_result_with_status("", OutcomeClass::Found).dump(),
            R"({"content":[{"type":"text","text":""}],"isError":false,"_meta":{"tessarin/result_status":{"contract_version":1,"outcome_class":"found"}}})");
}

// The project name is the last component of the root, with a trailing slash ignored. No root, the
// bare "/" and a name that is not valid UTF-8 fall back to "project".
TEST(ServerRecord, ConstructionAndRoot) {
  auto s = new_tool_context(project_name_for_root(std::nullopt), nullptr, std::nullopt, nullptr);
  EXPECT_EQ(s.project_name, "project");
  EXPECT_FALSE(current_repo_root(s).has_value());
  EXPECT_FALSE(s.daemon_degraded->load());
  EXPECT_EQ(project_name_for_root(std::filesystem::path("/work/myproj")), "myproj");
  EXPECT_EQ(project_name_for_root(std::filesystem::path("/work/myproj/")), "myproj");
  EXPECT_EQ(project_name_for_root(std::filesystem::path("/")), "project");
  EXPECT_EQ(project_name_for_root(std::filesystem::path("/work/bad\xff")), "project");
  auto r = new_tool_context("p", nullptr, std::filesystem::path("/r"), analytics::new_token_stats());
  EXPECT_EQ(current_repo_root(r), std::optional<std::filesystem::path>("/r"));
  // The context's root also places its analytics database, with no separate setting.
  EXPECT_EQ(std::get<analytics::AnalyticsQueue::Disabled>(r.analytics->load()->state).database_path,
            std::filesystem::path("/r/.tessarin/analytics.db"));
  // Copies share one state.
  auto copy = r;
  copy.session_inventory->record_tool_tokens("x", 1);
  EXPECT_EQ(r.session_inventory->snapshot_session_inventory().total_tokens, 1u);
}

}  // namespace
}  // namespace tessarin::tools
