// context_inventory: the header's arithmetic, each section's entries, caps
// and order, a path-less listed symbol, and a session through the routes
// (fresh, after reads and searches, with no index at all).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/core/session_inventory.h"
#include "tools/explore/context_inventory.h"
#include "tools/tools_fixture.h"

namespace tessarin::tools {
namespace {

// Pins the exact text of the session inventory, from hand-filled records up to a running server.
// The table test fills a new inventory per row, takes a snapshot and renders it, so rendering
// depends on the snapshot alone. The minutes test writes the elapsed time into a snapshot and
// needs no waiting. The session test lets real tool calls do the recording and then checks that
// asking for the inventory changes nothing in it. This helper writes the repeated entry lines,
// each with its leading line break and indent.
std::string lines(const std::string& format, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\n  " + fmt::format(fmt::runtime(format), i);
  return out;
}

TEST(ContextInventory, Sections) {
  struct Row {
    const char* what;
    // Receives an empty inventory and makes the records whose rendering the row expects.
    std::function<void(SessionInventory&)> fill;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"nothing", [](SessionInventory&) {}, "Session Context (0 minutes, 0 tracked entries, ~0 tokens total)"},
      {"one of each, order of sections",
       [](SessionInventory& inv) {
         // The records go in opposite to the order of the sections, so the rendered order cannot
         // come from recording order. The total is 7 + 3 + 11 + 13 = 34 tokens; the two listed
         // symbols count as entries but carry no tokens.
         inv.record_tool_tokens("search_text", 7);
         inv.record_file_context_served("src/o.rs", 3);
         // An empty path leaves out the parentheses after the name. This symbol is recorded before
         // aaa, yet appears after it.
         inv.record_listed_symbol("", "bare");
         inv.record_listed_symbol("src/l.rs", "aaa");
         inv.record_file_body_served("src/f.rs", 11);
         inv.record_symbol_body_served("src/s.rs", "body", 13);
       },
       "Session Context (0 minutes, 6 tracked entries, ~34 tokens total)\n\n"
       "Symbol bodies fetched (1):\n  body (src/s.rs) — ~13 tokens\n\n"
       "File bodies fetched (1):\n  src/f.rs — ~11 tokens\n\n"
       "Symbols listed only in search/summary results (2):\n  aaa (src/l.rs)\n  bare\n\n"
       "Files listed only in search/summary results (1):\n  src/o.rs — ~3 tokens of overview\n\n"
       "Summary/search outputs without fetched bodies (1):\n  search_text — ~7 tokens"},
      {"exactly at the caps",
       [](SessionInventory& inv) {
         // Fifteen symbols and ten files fill their sections without a "more" line. All have one
         // token, so size cannot order them; names and recording order agree, which fixes the
         // expected lines.
         for (int i = 0; i < 15; ++i) inv.record_symbol_body_served("p", fmt::format("s{:02}", i), 1);
         for (int i = 0; i < 10; ++i) inv.record_file_body_served(fmt::format("f{}", i), 1);
       },
       "Session Context (0 minutes, 25 tracked entries, ~25 tokens total)\n\nSymbol bodies fetched (15):" +
           lines("s{:02} (p) — ~1 tokens", 15) + "\n\nFile bodies fetched (10):" + lines("f{} — ~1 tokens", 10)},
      {"one past the caps",
       [](SessionInventory& inv) {
         // Headings and totals include the entries that are cut: 16 + 11 + 16 + 11 + 11 = 65
         // tracked entries, and 16 + 11 = 27 tokens, although only fifteen or ten lines of a
         // section are shown.
         for (int i = 0; i < 16; ++i) inv.record_symbol_body_served("p", fmt::format("s{:02}", i), 1);
         for (int i = 0; i < 11; ++i) inv.record_file_body_served(fmt::format("f{:02}", i), 1);
         for (int i = 0; i < 16; ++i) inv.record_listed_symbol("", fmt::format("l{:02}", i));
         // An entry with zero tokens is still tracked and still takes up a line.
         for (int i = 0; i < 11; ++i) inv.record_file_context_served(fmt::format("o{:02}", i), 0);
         for (int i = 0; i < 11; ++i) inv.record_tool_tokens(fmt::format("t{:02}", i), 0);
       },
       "Session Context (0 minutes, 65 tracked entries, ~27 tokens total)\n\nSymbol bodies fetched (16):" +
           lines("s{:02} (p) — ~1 tokens", 15) + "\n  ... and 1 more\n\nFile bodies fetched (11):" +
           lines("f{:02} — ~1 tokens", 10) + "\n  ... and 1 more\n\nSymbols listed only in search/summary results (16):" +
           lines("l{:02}", 15) + "\n  ... and 1 more\n\nFiles listed only in search/summary results (11):" +
           lines("o{:02} — ~0 tokens of overview", 10) +
           "\n  ... and 1 more\n\nSummary/search outputs without fetched bodies (11):" + lines("t{:02} — ~0 tokens", 10) +
           "\n  ... and 1 more"},
      {"names cut to two hundred characters",
       [](SessionInventory& inv) {
         // The cut shortens only the printed name and adds an ellipsis; the path and token count
         // still follow it.
         inv.record_symbol_body_served("p", std::string(300, 'n'), 1);
         inv.record_listed_symbol("", std::string(300, 'm'));
       },
       "Session Context (0 minutes, 2 tracked entries, ~1 tokens total)\n\nSymbol bodies fetched (1):\n  " +
           std::string(200, 'n') + "\u2026 (p) — ~1 tokens\n\nSymbols listed only in search/summary results (1):\n  " +
           std::string(200, 'm') + "\u2026"},
      {"largest first",
       [](SessionInventory& inv) {
         // The smaller body is recorded first, so finding big on top shows that tokens decide the
         // order.
         inv.record_symbol_body_served("p", "small", 1);
         inv.record_symbol_body_served("p", "big", 9);
       },
       "Session Context (0 minutes, 2 tracked entries, ~10 tokens total)\n\nSymbol bodies fetched (2):\n"
       "  big (p) — ~9 tokens\n  small (p) — ~1 tokens"},
  };
  for (const Row& row : rows) {
    // A new inventory for each row keeps records from adding up across rows. The expected "0
    // minutes" holds only while the snapshot is taken within the first minute.
    SessionInventory inv;
    row.fill(inv);
    EXPECT_EQ(render_context_inventory(inv.snapshot_session_inventory()), row.expected) << row.what;
  }
}

// Seconds are divided down to whole minutes, with no rounding up: 59 gives 0 and 3599 gives 59. An
// hour stays in minutes, so 3600 gives 60.
TEST(ContextInventory, Minutes) {
  for (const auto& [seconds, minutes] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {59, 0}, {60, 1}, {3599, 59}, {3600, 60}}) {
    SessionInventorySnapshot snap;
    snap.elapsed_seconds = seconds;
    EXPECT_EQ(render_context_inventory(snap),
              fmt::format("Session Context ({} minutes, 0 tracked entries, ~0 tokens total)", minutes));
  }
}

TEST(ContextInventory, Session) {
  RepoServer s(std::map<std::string, std::string>{{"src/lib.rs", "pub fn alpha() {}\n\npub fn beta() {\n    alpha();\n}\n"}});
  EXPECT_EQ(s.text("context_inventory", ""), "Session Context (0 minutes, 0 tracked entries, ~0 tokens total)");
  // Arguments are ignored, and the answer is not recorded.
  EXPECT_EQ(s.text("context_inventory", R"({"x":[1]})"), "Session Context (0 minutes, 0 tracked entries, ~0 tokens total)");
  // Fetching beta records a symbol body and no summary. The search for alpha records two things,
  // the listed symbol and the summary output, which makes three entries in all.
  s.call("get_symbol", R"({"path":"src/lib.rs","name":"beta"})");
  s.call("search_symbols", R"({"query":"alpha"})");
  // Taken before the inventory is asked for. The expected text borrows its token numbers, so the
  // test does not depend on the exact length of the other tools' answers.
  const auto snap = s.server().session_inventory->snapshot_session_inventory();
  ASSERT_EQ(snap.symbol_bodies.size(), 1u);
  ASSERT_EQ(snap.summaries.size(), 1u);
  const std::string answer = s.text("context_inventory", "");
  EXPECT_EQ(answer, fmt::format("Session Context (0 minutes, 3 tracked entries, ~{} tokens total)\n\n"
                                "Symbol bodies fetched (1):\n  beta (src/lib.rs) — ~{} tokens\n\n"
                                "Symbols listed only in search/summary results (1):\n  alpha (src/lib.rs)\n\n"
                                "Summary/search outputs without fetched bodies (1):\n  search_symbols — ~{} tokens",
                                snap.total_tokens, snap.symbol_bodies[0].tokens, snap.summaries[0].tokens));
  // An unchanged total shows that the inventory's own answer was not added to the session.
  // Otherwise each request would alter the next one.
  EXPECT_EQ(s.server().session_inventory->snapshot_session_inventory().total_tokens, snap.total_tokens);

  // No index-state check: it answers while the index is loading or absent.
  s.state().set({IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.text("context_inventory", "{}"), answer);
  // The session's records live apart from the index, so swapping in an empty index leaves the
  // answer as it was. The loading state set above is still in force here.
  s.server().shared_index = live_index::new_shared_index(live_index::new_empty_live_index());
  EXPECT_EQ(s.text("context_inventory", "{}"), answer);
}

}  // namespace
}  // namespace tessarin::tools
