// The pieces edit answers are made of, and the replay records that keep a
// finished answer for a retried call.
#include "tools/edit/apply/answer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/support.h"

namespace tessarin::tools::edit {
namespace {

// Checks the text pieces of edit answers against literal strings, then runs the replay store
// through a reserve, record and retry cycle. The text tests need no setup, since each builds its
// input inline and compares the whole output. The replay test works in a temporary directory,
// where a reservation has to be taken before a result can be recorded, and the same key and
// request then bring that result back.
TEST(EditAnswer, Footers) {
  EXPECT_EQ(format_edit_safety_footer(false, true, false, "src/a.rs:3"),
            "Edit safety: structural-edit-safe\nPath authority: repository-bound\nSource authority: current index\n"
            "Write semantics: dry run (no writes)\nEvidence: symbol anchor `src/a.rs:3`");
  EXPECT_EQ(format_edit_safety_footer(true, false, true, "a:1"),
            "Edit safety: text-edit-safe\nPath authority: repository-bound\nSource authority: disk-refreshed\n"
            "Write semantics: atomic write + reindex\nEvidence: symbol anchor `a:1`");
  EXPECT_EQ(format_batch_safety_footer(false, true, WriteSemantics::Transactional, "2 edit target(s) across 1 file(s)"),
            "Edit safety: structural-edit-safe\nMatch type: exact\nPath authority: repository-bound\nSource authority: "
            "current index\nWrite semantics: transactional write + rollback + reindex\nEvidence: 2 edit target(s) across 1 file(s)");
  EXPECT_NE(format_batch_safety_footer(true, false, WriteSemantics::DryRun, "e").find("Match type: constrained\n"),
            std::string::npos);
  EXPECT_EQ(format_batch_summary({"a", "b"}, 1), "2 edit(s) across 1 file(s):\n  a\n  b\n");
  EXPECT_EQ(format_batch_summary({}, 0), "0 edit(s) across 0 file(s):\n");
}

TEST(EditAnswer, ListsAndNotes) {
  struct Row {
    std::vector<std::string> lines;
    std::string text;
    std::vector<std::string> want;
  };
  // The text is attached to the first entry, or becomes an entry itself when the list is empty.
  // Leading line breaks and the last one are dropped, CRLF becomes LF, a blank line in the middle
  // is still indented, and a lone CR does not end a line.
  const Row rows[] = {
      {{"L", "M"}, "\n\na\r\nb\n", {"L\n  a\n  b", "M"}},
      {{"L"}, "\n\n\n", {"L"}},
      {{"L"}, "", {"L"}},
      {{}, "x\n\ny", {"  x\n  \n  y"}},
      {{"L"}, "a\rb", {"L\n  a\rb"}},
  };
  for (const auto& row : rows) {
    auto lines = row.lines;
    indent_list_lines(lines, row.text);
    EXPECT_EQ(lines, row.want) << row.text;
  }
  // The output follows the order of the indices, not of the lines: {2, 0} gives "c" before "a".
  EXPECT_EQ(indent_selected_lines({2, 0}, {"a", "b", "c"}), (std::vector<std::string>{"  c", "  a"}));
  EXPECT_EQ(tee_note_text(edit_safety::TeeNotTaken{}), "");
  EXPECT_EQ(tee_note_text(edit_safety::TeeSkippedTooLarge{5000000, 1048576}),
            "\nTee snapshot skipped: original file is 5000000 bytes, above 1048576 byte cap.");
  std::string text = "x";
  // An absent line adds nothing, not even the separating newline.
  append_line(text, std::nullopt);
  append_line(text, "y");
  EXPECT_EQ(text, "x\ny");
  EXPECT_EQ(strip_idempotency_key(nlohmann::ordered_json::parse(R"({"a":1,"idempotency_key":"k"})")).dump(), R"({"a":1})");
}

TEST(EditAnswer, ReplayRecords) {
  testkit::TempDir dir;
  const auto request = nlohmann::ordered_json::parse(R"({"edits":[]})");
  // std::get throws if the outcome is not a reservation, so each key passed here must be one
  // without a record.
  auto reserve = [&](const std::string& key) {
    auto outcome = edit_safety::reserve_or_replay(dir.path(), "batch_edit", key, request);
    return std::get<edit_safety::IdempotencyReservation>(std::move(outcome));
  };
  // Makes the same call as reserve(), with the same tool name and request, so only the stored
  // record decides whether a replay comes back.
  auto replayed = [&](const std::string& key) {
    auto outcome = edit_safety::reserve_or_replay(dir.path(), "batch_edit", key, request);
    auto* replay = std::get_if<edit_safety::IdempotencyReplay>(&outcome);
    return replay ? replay->text : std::string("<no replay>");
  };

  std::string answer = "done";
  record_completed_replay(reserve("k1"), answer);
  EXPECT_EQ(answer, "done");
  EXPECT_EQ(replayed("k1"), "done");
  record_failed_replay(reserve("k2"), "Edit 1: Symbol not found: x");
  EXPECT_NE(replayed("k2").find("Edit 1: Symbol not found: x"), std::string::npos) << replayed("k2");

  // Without a reservation nothing is written.
  testkit::TempDir empty;
  record_completed_replay(std::nullopt, answer);
  record_failed_replay(std::nullopt, "e");
  EXPECT_EQ(answer, "done");

  // A store that cannot be written: the answer carries the warning.
  auto held = reserve("k3");
  std::filesystem::remove_all(held.dirs.records);
  answer = "done";
  record_completed_replay(held, answer);
  // Only the start is compared, because the failure reason follows it.
  EXPECT_EQ(answer.rfind("done\nIdempotency warning: failed to store replay result: ", 0), 0u) << answer;
  record_failed_replay(held, "e");  // dropped silently
}

}  // namespace
}  // namespace tessarin::tools::edit
