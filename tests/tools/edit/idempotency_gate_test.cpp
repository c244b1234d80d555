/*
 * Checks how an idempotency key lets a repeated edit answer as it did before without running
 * again. An input record is turned into a request object with a canonical text. The gate looks up
 * the key under the project root and tells the caller to proceed, to respond with a ready text, or
 * that the key is now reserved. After a reserved edit the caller hands its answer to
 * record_completed_replay or record_failed_replay, and a later call with the same key and request
 * gets it back. The second test is one sequence on one folder, so the order of its steps matters.
 */
#include "tools/edit/idempotency_gate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "record/input_record.h"
#include "support/support.h"

namespace tessarin::tools::edit_tools {
namespace {

namespace fs = std::filesystem;
namespace input = record::input;
using GateKind = IdempotencyGateOutcome::Kind;

// Goes through the record reader instead of filling the struct by hand, so that a field missing
// from the JSON stays distinct from one given a value; the request texts and the conflicts below
// depend on that difference.
template <typename R>
R read_input(const char* json) {
  const auto args = nlohmann::json::parse(json);
  auto r = record::input::read_record_json<R>(&args);
  EXPECT_TRUE(r) << json << ": " << r.error().full();
  return std::move(*r);
}

// Joins the two steps from record to comparable text. value() throws if no canonical text can be
// made, which fails the test.
template <typename R>
std::string request_text(const char* json) {
  return edit_safety::canonical_json_text(idempotency_request(read_input<R>(json))).value();
}

// Keys come out in alphabetical order. An absent optional field is written as null and not left
// out, so `dry_run` false and an absent `dry_run` give different texts, while an absent
// `replace_all` reads as false. The first request carries an idempotency key and its text does not
// show it.
TEST(IdempotencyGate, RequestObjectsOfTheSevenTools) {
  EXPECT_EQ(
      request_text<tools::ReplaceSymbolBodyInput>(
          R"({"path":"a.rs","name":"run","new_body":"fn run() {}","idempotency_key":"k"})"),
      R"({"dry_run":null,"kind":null,"name":"run","new_body":"fn run() {}","path":"a.rs","symbol_line":null,"working_directory":null})");
  EXPECT_EQ(
      request_text<tools::InsertSymbolInput>(
          R"({"path":"a.rs","name":"run","content":"x","position":"before","dry_run":false})"),
      R"({"content":"x","dry_run":false,"kind":null,"name":"run","path":"a.rs","position":"before","symbol_line":null,"working_directory":null})");
  EXPECT_EQ(request_text<tools::DeleteSymbolInput>(R"({"path":"a.rs","name":"run","symbol_line":3})"),
            R"({"dry_run":null,"kind":null,"name":"run","path":"a.rs","symbol_line":3,"working_directory":null})");
  EXPECT_EQ(
      request_text<tools::EditWithinSymbolInput>(
          R"({"path":"a.rs","name":"run","old_text":"a","new_text":"b","working_directory":"w"})"),
      R"({"dry_run":null,"kind":null,"name":"run","new_text":"b","old_text":"a","path":"a.rs","replace_all":false,"symbol_line":null,"working_directory":"w"})");
  // Sorting and nulls reach into nested objects: `new_body` comes before `type` although it was
  // given after it, and each entry gets nulls for its own absent fields.
  EXPECT_EQ(
      request_text<tools::BatchEditInput>(
          R"({"edits":[{"path":"a.rs","name":"run","operation":{"type":"replace","new_body":"x"}}]})"),
      R"({"dry_run":null,"edits":[{"kind":null,"name":"run","operation":{"new_body":"x","type":"replace"},"path":"a.rs","symbol_line":null,"working_directory":null}],"working_directory":null})");
  EXPECT_EQ(
      request_text<tools::BatchRenameInput>(R"({"path":"a.rs","name":"run","new_name":"go"})"),
      R"({"code_only":null,"dry_run":null,"kind":null,"name":"run","new_name":"go","path":"a.rs","symbol_line":null,"working_directory":null})");
  EXPECT_EQ(
      request_text<tools::BatchInsertInput>(
          R"({"content":"x","position":"after","targets":[{"path":"a.rs","name":"run"}]})"),
      R"({"content":"x","dry_run":null,"position":"after","targets":[{"kind":null,"name":"run","path":"a.rs","symbol_line":null,"working_directory":null}],"working_directory":null})");
}

// Uses three keys that do not affect each other: k1 is completed, replayed and then met by
// differing requests, k2 stores a failure, and k3 loses its record between reservation and
// completion.
TEST(IdempotencyGate, DecisionsAndFinishing) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path();
  const char* base = R"({"path":"a.rs","name":"run","new_body":"x","idempotency_key":"k1"})";
  const auto in = read_input<tools::ReplaceSymbolBodyInput>(base);

  // No key: nothing is touched.
  EXPECT_EQ(
      idempotency_gate(root, read_input<tools::ReplaceSymbolBodyInput>(R"({"path":"a","name":"b","new_body":"c"})"))
          .kind,
      GateKind::Proceed);
  EXPECT_FALSE(fs::exists(root / ".tessarin"));
  // An empty key is a given key.
  auto empty = idempotency_gate(root, read_input<tools::ReplaceSymbolBodyInput>(
                                          R"({"path":"a","name":"b","new_body":"c","idempotency_key":""})"));
  EXPECT_EQ(empty.kind, GateKind::Respond);
  // The same text appears in frame_test.cpp, where it is classified as an invalid request.
  EXPECT_EQ(empty.text, "Idempotency error: idempotency key cannot be empty");
  EXPECT_FALSE(fs::exists(root / ".tessarin"));

  auto first = idempotency_gate(root, in);
  // Stops the test on failure, because the replay and the conflicts that follow all need the
  // record reserved here.
  ASSERT_EQ(first.kind, GateKind::Reserved) << first.text;
  std::string answer = "Edit safety: structural-edit-safe\nReplaced `run`";
  // Takes the answer as a string it may change: once stored, the answer stays as it was, and only
  // a failure to store appends to it, as k3 shows.
  record_completed_replay(first.reservation, answer);
  EXPECT_EQ(answer, "Edit safety: structural-edit-safe\nReplaced `run`");

  // The same request: the stored answer; the key alone does not count, member order neither.
  auto again = idempotency_gate(root, read_input<tools::ReplaceSymbolBodyInput>(
                                          R"({"idempotency_key":"k1","new_body":"x","name":"run","path":"a.rs"})"));
  EXPECT_EQ(again.kind, GateKind::Respond);
  EXPECT_EQ(again.text, answer);
  // A dry run neither replays nor reserves.
  auto dry = read_input<tools::ReplaceSymbolBodyInput>(
      R"({"path":"a.rs","name":"run","new_body":"x","idempotency_key":"k1","dry_run":true})");
  // This request differs from the stored one in `dry_run`, so a lookup of k1 would end in a
  // conflict like those below. Proceed shows that a dry run is let through first.
  EXPECT_EQ(idempotency_gate(root, dry).kind, GateKind::Proceed);

  // Any difference conflicts: dry_run false against absent, another working folder, another tool.
  for (const char* other :
       {R"({"path":"a.rs","name":"run","new_body":"x","idempotency_key":"k1","dry_run":false})",
        R"({"path":"a.rs","name":"run","new_body":"x","idempotency_key":"k1","working_directory":"w"})"}) {
    auto c = idempotency_gate(root, read_input<tools::ReplaceSymbolBodyInput>(other));
    EXPECT_EQ(c.kind, GateKind::Respond);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the message open. The message names the key by its hash.
    EXPECT_EQ(c.text.rfind(fmt::format("Idempotency conflict: idempotency conflict for key hash {}: existing request ",
                                       edit_safety::idempotency_key_hash("k1")),
                           0),
              0u)
        << c.text;
  }
  // Keys are not kept apart by tool: k1 was used by a replace, so a delete under the same root
  // conflicts instead of getting a reservation of its own.
  auto tool = idempotency_gate(
      root, read_input<tools::DeleteSymbolInput>(R"({"path":"a.rs","name":"run","idempotency_key":"k1"})"));
  EXPECT_EQ(tool.text.rfind("Idempotency conflict: ", 0), 0u);

  // A failure is stored and replayed; a failure to store it is silent.
  auto failing = idempotency_gate(
      root, read_input<tools::DeleteSymbolInput>(R"({"path":"a.rs","name":"gone","idempotency_key":"k2"})"));
  ASSERT_EQ(failing.kind, GateKind::Reserved);
  record_failed_replay(failing.reservation, "Symbol not found: gone");
  // The failure comes back although nothing was tried again, so repeating a failed request under
  // its old key does not retry it.
  EXPECT_EQ(idempotency_gate(
                root, read_input<tools::DeleteSymbolInput>(R"({"path":"a.rs","name":"gone","idempotency_key":"k2"})"))
                .text,
            "Symbol not found: gone");

  // A completion that cannot be stored: the answer carries the warning.
  auto lost = idempotency_gate(
      root, read_input<tools::DeleteSymbolInput>(R"({"path":"a.rs","name":"x","idempotency_key":"k3"})"));
  ASSERT_EQ(lost.kind, GateKind::Reserved);
  const fs::path rec = lost.reservation->dirs.records / edit_safety::idempotency_key_hash("k3") / "record.json";
  // Only the record file goes; the folder named by the key's hash stays.
  fs::remove(rec);
  // Neither throws nor puts the record back, since the completion that follows still finds it
  // missing.
  record_failed_replay(lost.reservation, "ignored");
  std::string done = "Deleted `x`";
  record_completed_replay(lost.reservation, done);
  // The answer keeps its own text and the warning follows on a new line: the edit itself is still
  // reported as done.
  EXPECT_EQ(done, fmt::format("Deleted `x`\nIdempotency warning: failed to store replay result: idempotency "
                              "reservation for key hash {} is incomplete at {}",
                              edit_safety::idempotency_key_hash("k3"), rec.string()));
  std::string untouched = "plain";
  // Without a reservation, both functions leave everything as it is, so a caller can pass on its
  // optional without testing it first.
  record_completed_replay(std::nullopt, untouched);
  record_failed_replay(std::nullopt, "plain");
  EXPECT_EQ(untouched, "plain");
}

}  // namespace
}  // namespace tessarin::tools::edit_tools
