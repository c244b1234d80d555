/*
 * Checks get_symbol in its two forms, one symbol by path and name or a list of targets that are
 * symbols or byte ranges. Requests go through the fixture server, and the texts, byte counts and
 * outcome classes are compared exactly or by prefix. Later tests change the files or the index
 * state after load() to see what is served then, and the last one follows the counters, session
 * inventory and frecency rows that a served answer leaves behind.
 */
#include "tools/read/get_symbol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

// Starts with a line break so it can be appended directly. A batch carries it once at its end, and
// only when a target names a symbol.
const std::string kTip =
    "\nTip: get_symbol_context (callers/callees/types) | find_references (usages) | edit_within_symbol / "
    "replace_symbol_body (edits)";

using Row = ReadRow;

// Fixes the tool name so that the tables below hold only arguments and expectations.
void check_rows(ReadServer& s, const std::vector<Row>& rows) { check_read_rows(s, "get_symbol", rows); }

// Covers the choice between symbols of one name, the literal matching of paths and the text of
// each failure.
TEST(GetSymbol, SingleLookups) {
  ReadServer s;
  s.load();
  const std::string lib = kLibRs;
  // Both run symbols are of kind fn, so giving the kind does not settle the choice; the spelling
  // "function" matches neither. The footer counts the bytes shown: "def run():" is 10, the line
  // break 1 and "    pass" 8, so 19. An estimate for an unknown name is still found, with a body
  // of 0 tokens, but an unknown file is not.
  check_rows(s, {
      {R"({"path":"src/dup.py","name":"run"})",
       "Ambiguous: 2 `run` symbols in src/dup.py (lines 7, 10). Pass symbol_line to disambiguate." + kTip, "ambiguous"},
      {R"({"path":"src/dup.py","name":"run","kind":"fn"})",
       "Ambiguous: 2 `run` symbols in src/dup.py (lines 7, 10). Pass symbol_line to disambiguate." + kTip, "ambiguous"},
      {R"({"path":"src/dup.py","name":"run","symbol_line":"10"})", "def run():\n    pass\n[fn, lines 10-11, 19 bytes]" + kTip,
       "found"},
      {R"({"path":"src/dup.py","name":"Parser"})", "class Parser:\n    pass\n[class, lines 1-2, ", "found", true},
      {R"({"path":"src/dup.py","name":"run","kind":"function"})", "No symbol ", "not_found", true},
      {R"({"path":"src/dup.py","name":"run","symbol_line":3})", "No symbol ", "not_found", true},
      {R"({"path":"./src/lib.rs","name":"Config"})", "File not found: ./src/lib.rs. Did you mean: src/lib.rs?",
       "not_found"},
      {R"({"path":"src/nowhere.zz","name":"x"})",
       "File not found: src/nowhere.zz. Use search_files to find the correct path.", "not_found"},
      {R"({"path":"src/lib.rs","name":"Nope","estimate":"true"})",
       fmt::format("Estimate for get_symbol(path=\"src/lib.rs\", name=\"Nope\"):\n  Symbol body: ~0 tokens\n  Raw file: ~{} "
                   "tokens",
                   lib.size() / 4),
       "found"},
      {R"({"path":"src/nope.rs","name":"x","estimate":true})", "File not found: src/nope.rs", "not_found"},
      {R"({"targets":[]})", "Error: targets array is empty.", "invalid_request"},
  });
  // A not-found lookup still ends with the tip line.
  auto missing = answer_of(s.call("get_symbol", R"({"path":"src/dup.py","name":"nothing_like_it"})"));
  // Stops the test here if the call failed, since the next line reads through the optional.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->text.ends_with(kTip)) << missing->text;
  // Symbol text and footer agree with the file's bytes.
  auto config = answer_of(s.call("get_symbol", R"({"path":"src/lib.rs","name":"load_config"})"));
  const std::string body = lib.substr(lib.find("pub fn load_config"));
  // The same length, without the final line break, is used for the text and the footer, so a body
  // that gained or lost a byte would break both.
  EXPECT_EQ(config->text, fmt::format("{}\n[fn, lines 9-11, {} bytes]", body.substr(0, body.size() - 1), body.size() - 1) + kTip);
}

// Targets are answered in order, joined by a "---" line, and one that fails leaves its message in
// place without ending the batch.
TEST(GetSymbol, Batches) {
  ReadServer s;
  s.load();
  const std::string lib = kLibRs;
  // end_byte is exclusive: 0 to 10 gives "pub struct". A start beyond the file gives an empty
  // range, and an end beyond it stops at the last byte. The estimate flag has no effect on a
  // batch.
  auto a = answer_of(s.call("get_symbol", R"({"targets":[
      {"path":"src/lib.rs","start_byte":0,"end_byte":10},
      {"path":"src/nope.rs","name":"x"},
      {"path":"src/dup.py","name":"run","symbol_line":7},
      {"path":"src/lib.rs","start_byte":5000},
      {"path":"src/lib.rs","start_byte":"90","end_byte":9000}],"estimate":true})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "src/lib.rs\npub struct\n---\nFile not found: src/nope.rs\n---\ndef run():\n    pass\n[fn, lines 7-8, 19 "
                     "bytes]\n---\nsrc/lib.rs\n\n---\nsrc/lib.rs\n" +
                         lib.substr(90) + kTip);
  EXPECT_EQ(a->outcome, "found");

  // Ranges only: no tip. The whole file, and bytes that are no UTF-8 as U+FFFD.
  const std::size_t tail = kLatin1Rs.find("// caf");
  // Here targets is a string that contains the JSON array, which is accepted like the array
  // itself. The first target has only a start and runs to the end of the file; the second has no
  // range and returns everything.
  auto ranges = answer_of(s.call(
      "get_symbol",
      fmt::format(R"({{"targets":"[{{\"path\":\"src/latin1.rs\",\"start_byte\":{}}},{{\"path\":\"src/crlf.rs\"}}]"}})", tail)));
  // Each invalid byte gets its own replacement character. The blank line comes from the file's
  // final line break followed by the one before the separator, and CRLF endings are passed on
  // unchanged.
  EXPECT_EQ(ranges->text, "src/latin1.rs\n// caf\xef\xbf\xbd \xef\xbf\xbd\n\n---\nsrc/crlf.rs\n" + std::string(kCrlfRs));
  // A first entry that is missing decides the class.
  auto first_missing = answer_of(s.call("get_symbol", R"({"targets":[{"path":"a/b.rs","name":"x"},{"path":"src/lib.rs"}]})"));
  EXPECT_EQ(first_missing->outcome, "not_found");
}

// A save the index has not read yet is what both forms serve.
TEST(GetSymbol, ServesTheBytesOnDiskAfterASave) {
  // Changes files after load() without indexing them again, so an answer with the new text can
  // only come from the disk.
  ReadServer s;
  s.load();
  const std::string saved = "# helper\ndef helper():\n    return 2\n";
  const auto path = s.write("src/other.py", saved);
  // The save now looks older than the index, so a check that only asks whether a file is newer
  // would miss it.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  auto single = answer_of(s.call("get_symbol", R"({"path":"src/other.py","name":"helper"})"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->text, "def helper():\n    return 2\n[fn, lines 2-3, 26 bytes]" + kTip);

  // The new content has a single run, so the name needs no symbol_line any more, though it was
  // ambiguous in the indexed version.
  s.write("src/dup.py", "def run():\n    return 3\n");
  auto batch =
      answer_of(s.call("get_symbol", R"({"targets":[{"path":"src/dup.py","name":"run"},{"path":"src/dup.py"}]})"));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->text,
            "def run():\n    return 3\n[fn, lines 1-2, 23 bytes]\n---\nsrc/dup.py\ndef run():\n    return 3\n" + kTip);
}

// Separates three stages of refusal: parameters that cannot be read, a request that is invalid as
// such, and an index that is not ready.
TEST(GetSymbol, IndexStatesAndBadInput) {
  ReadServer s;
  s.load();
  // An empty targets array is refused before the index state is looked at, so its row keeps the
  // same answer while loading.
  s.state().set({IndexState::Loading, std::nullopt});
  check_rows(s, {
      {R"({"targets":[]})", "Error: targets array is empty.", "invalid_request"},
      {R"({"path":"src/lib.rs","name":"Config"})", "Index is loading... try again shortly.", "internal_failure"},
      {R"({"targets":[{"path":"src/lib.rs"}]})", "Index is loading... try again shortly.", "internal_failure"},
  });
  s.state().set({IndexState::Degraded, std::string("3 of 4 files failed")});
  check_rows(s, {{R"({"path":"src/lib.rs","name":"Config"})", "Index degraded: 3 of 4 files failed", "internal_failure"}});

  const std::pair<const char*, const char*> bad[] = {
      {R"({"path":5})", "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {R"({"path":"a","name":"b","targets":7})",
       "failed to deserialize parameters: data did not match any variant of untagged enum VecOrStr"},
      {R"({"targets":[5]})", "failed to deserialize parameters: element 0: "},
      {R"({"path":"a","name":"b","symbol_line":"1.5"})", "failed to deserialize parameters: invalid digit found in string"},
  };
  for (const auto& [args, message] : bad) {
    RpcOutcome r = s.call("get_symbol", args);
    const auto* e = std::get_if<RpcError>(&r);
    ASSERT_NE(e, nullptr) << args;
    EXPECT_EQ(e->code, -32602);
    // Compares only as much as the expected message holds, because the "element 0: " row leaves
    // the rest of the text open.
    EXPECT_EQ(e->message.substr(0, std::string(message).size()), message) << e->message;
  }
}

TEST(GetSymbol, RecordsOnlyWhatItServed) {
  // Declared before the server, so it is set up first and destroyed last, and covers the server's
  // whole life.
  PersistentFrecency persistent;
  ReadServer s;
  s.load();
  auto& stats = *s.server().token_stats;
  auto estimate = answer_of(s.call("get_symbol", R"({"path":"src/lib.rs","name":"Mode","estimate":true})"));
  s.call("get_symbol", R"({"targets":[]})");
  // Neither an estimate nor a refused request serves source text, so neither may count as a read
  // or raise a file's frecency.
  EXPECT_EQ(stats.read_fires.load(), 0u);
  EXPECT_TRUE(frecency_rows(s.root()).empty());

  auto single = answer_of(s.call("get_symbol", R"({"path":"src/lib.rs","name":"Mode"})"));
  const std::uint64_t n = single->text.size();
  EXPECT_EQ(stats.read_fires.load(), 1u);
  // The saving is five times the answer's size in tokens less what was served, each term rounded
  // down separately: 30 bytes give 37 - 7 = 30.
  EXPECT_EQ(stats.read_saved_tokens.load(), 5 * n / 4 - n / 4);
  EXPECT_EQ(stats.savings_by_tool_copy()["get_symbol"].served, n / 4);
  const auto inventory = s.server().session_inventory->snapshot_session_inventory();
  // One entry, so the earlier estimate for the same symbol left none.
  ASSERT_EQ(inventory.symbol_bodies.size(), 1u);
  EXPECT_EQ(inventory.symbol_bodies[0].name, "Mode");
  EXPECT_EQ(inventory.symbol_bodies[0].tokens, n / 4);

  // Names src/dup.py twice and one missing file, to show that a batch raises each served file once
  // and a missing one not at all.
  s.call("get_symbol", R"({"targets":[{"path":"src/dup.py","name":"run","symbol_line":7},{"path":"src/dup.py"},
                                      {"path":"src/other.py"},{"path":"gone.rs"}]})");
  s.call("get_symbol", R"({"path":"missing.rs","name":"x"})");
  EXPECT_EQ(frecency_rows(s.root()), (std::vector<std::string>{"src/dup.py|1", "src/lib.rs|1", "src/other.py|1"}));
  // The batch and the failed lookup add one read between them, so a batch is not counted per
  // target.
  EXPECT_EQ(stats.read_fires.load(), 2u);
}

}  // namespace
}  // namespace tessarin::tools::read_tools
