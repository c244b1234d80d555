/*
 * Checks how the answer text of an edit tool becomes a status, a list of operation outcomes and a
 * JSON result, and how the server gets ready for an edit. The first tests feed tables of rows
 * straight to the classifier, the line parser and the envelope builder. The route tests then take
 * the whole path: arguments are read into an input record, a body answers a fixed text, and the
 * route wraps that text. The last tests cover the activity counter, which depends on an
 * environment variable, and the preparation of a batch edit, which brings the loaded index in line
 * with the files on disk.
 */
#include "tools/edit/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "live_index/version/file_lookup.h"
#include "tools/core/tool_inputs.h"
#include "tools/read/read_fixture.h"
#include "watcher/watcher_testkit.h"

namespace tessarin::tools::edit_tools {
namespace {

using S = EditStatus;

// One answer text, the dry-run flag it is classified with and the status it must get; behaviour
// only labels a failing row.
struct ClassRow {
  const char* behaviour;
  std::string text;
  // Kept apart from the text because the two can disagree: a text marked `[DRY RUN]` with false
  // here still expects DryRunSuccess, and so does the unmarked `Nothing to do` with true.
  bool dry_run;
  EditStatus expected;
};

// Rows with two possible readings pin the order of the checks. `Error: no repository root
// configured.` must be an InternalFailure although other texts that begin with `Error: ` are
// InvalidRequest, and `Idempotency error: ` splits on what follows it: an empty key is the
// caller's mistake, a store that cannot be opened is not. Failure wording also has to be found
// behind `Edit 2: ` or `Target src/a.rs: `. `Index` alone is shorter than the index messages it
// resembles and falls through to Success.
TEST(ClassifyEditResult, DecidesByTheTextsOwnMarkers) {
  // Heads the first rows to show that this opening alone settles that the edit completed, whatever
  // failure words come after it.
  const std::string footer = "Edit safety: structural-edit-safe\nPath authority: repository-bound\n";
  const std::vector<ClassRow> rows = {
      // Completed answers first: they may name any file or symbol.
      {"completed edit of a file named unavailable", footer + "Evidence: symbol anchor `src/unavailable.rs:3`", false,
       S::Success},
      {"completed dry run naming a missing symbol", footer + "[DRY RUN] Would replace `Symbol not found:`", true,
       S::DryRunSuccess},
      {"completed edit with a trust warning naming Error:", footer + "\nError: trust warning", false, S::Success},
      {"index not loaded", "Index not loaded. Call index_folder to index a directory.", false, S::InternalFailure},
      {"index loading", "Index is loading... try again shortly.", true, S::InternalFailure},
      {"index degraded", "Index degraded: parse failures", false, S::InternalFailure},
      {"ambiguous even in a dry run", "Edit 1: Ambiguous: two `run` in src/a.py", true, S::Ambiguous},
      {"file not found", "File not found: ./src/a.rs", false, S::NotFound},
      {"batch edit symbol missing", "Edit 2: Symbol not found: nosuch\n\nROLLED BACK", false, S::NotFound},
      {"batch insert target missing", "Target src/a.rs: Symbol not found: x", false, S::NotFound},
      {"file not indexed", "File not indexed: src/new.rs", false, S::NotFound},
      {"no root beats the Error prefix", "Error: no repository root configured.", false, S::InternalFailure},
      {"replay unavailable", "Idempotency replay unavailable: record vanished", false, S::InternalFailure},
      {"write error", "Error writing src/a.rs: disk full", false, S::InternalFailure},
      {"rollback incomplete", "x\n\nROLLBACK INCOMPLETE — 1 file(s)", false, S::InternalFailure},
      {"session stale is case-sensitive", "Error: session stale at /r/a.rs — call index_folder", false,
       S::InvalidRequest},
      {"daemon refusal", "Error: tool 'batch_edit' failed — busy. The tool did not complete. Do not retry immediately.",
       false, S::InvalidRequest},
      {"trust refusal", "ProjectConfigTrustEnforced: status=untrusted", false, S::InvalidRequest},
      {"overlap", "Overlapping edits in src/a.rs: `a` (1-2) and `b` (2-3).", false, S::InvalidRequest},
      {"containment", "Edit 1: Path containment error for 'x': outside", false, S::InvalidRequest},
      {"serialisation failure", "Daemon proxy serialization failed: bad", false, S::InternalFailure},
      {"staging bug", "Batch insert staging bug: lost file", false, S::InternalFailure},
      {"safety refusal", "replace_symbol_body: edit safety blocked\nRequired safety: structural-edit-safe", true,
       S::InvalidRequest},
      {"other tool's safety refusal", "edit_within_symbol: edit safety blocked\nLanguage: YAML", false,
       S::InvalidRequest},
      {"a batch's safety refusal", "Edit 2: batch_edit: edit safety blocked\nLanguage: JSON", true, S::InvalidRequest},
      {"target path failure", "Target src/a.rs: path resolution error: gone", true, S::InvalidRequest},
      {"within text missing", "Edit in src/a.rs:f: `x` not found within symbol `f`", false, S::NotFound},
      {"within body not UTF-8", "Edit in src/a.rs:f: Symbol body is not valid UTF-8.", false, S::InvalidRequest},
      {"idempotency conflict", "Idempotency conflict: key reused with another request", false, S::InvalidRequest},
      {"empty key", "Idempotency error: idempotency key cannot be empty", false, S::InvalidRequest},
      {"store failure", "Idempotency error: cannot open store", false, S::InternalFailure},
      {"unmatched text of a dry run", "Nothing to do", true, S::DryRunSuccess},
      {"dry-run marker without the flag", "[DRY RUN] Would delete `a`", false, S::DryRunSuccess},
      {"prefix longer than the text", "Index", false, S::Success},
      {"plain success", "Renamed `a` to `b`", false, S::Success},
  };
  for (const ClassRow& row : rows) {
    // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it.
    EXPECT_EQ(classify_edit_result(row.text, row.dry_run), row.expected) << row.behaviour;
  }
}

// The number between a leading `Edit ` and its colon becomes the operation index. A text that
// misses any part of that shape gives an empty list and no error: `Edit 3x: x` has a stray letter,
// `Edit 3` has no colon, `  Edit 1: x` starts with blanks. 18446744073709551615 is the greatest
// 64-bit unsigned value and is kept; one more does not fit and gives no outcome, where wrapping
// round would have reported operation 0.
TEST(ParseEditResultLines, ReadsOnlyALeadingEditNumber) {
  struct Row {
    std::string text;
    std::vector<EditOperationOutcome> expected;
  };
  const std::vector<Row> rows = {
      {"Edit 2: Symbol not found: x", {{2, S::NotFound}}},
      {"Edit 18446744073709551615: x", {{18446744073709551615ull, S::NotFound}}},
      {"Edit 18446744073709551616: x", {}},
      {"Edit : x", {}},
      {"Edit 3x: x", {}},
      {"Edit 3", {}},
      {"Edit in src/a.rs:f: x", {}},
      {"Target 1: x", {}},
      {"  Edit 1: x", {}},
  };
  // NotFound is passed for each row, even where the text names no failure, so the expected pairs
  // also show that the status comes from the caller and only the number from the text.
  for (const Row& row : rows) EXPECT_EQ(parse_edit_result_lines(row.text, S::NotFound), row.expected) << row.text;
}

// Compares whole serialised strings, so the order of the keys counts as much as their values. The
// `operations` key is left out when the list is empty, not written as an empty array. `isError` is
// true for InvalidRequest and InternalFailure alone: NotFound and Ambiguous are ordinary answers.
// DryRunSuccess shares the class `found` with Success and differs from it only in `status`.
TEST(EditResultEnvelope, GoldenBytes) {
  struct Row {
    EditStatus status;
    std::vector<EditOperationOutcome> ops;
    std::string json;
  };
  const std::vector<Row> rows = {
      {S::Success,
       {{1, S::Success}, {2, S::Success}},
       R"({"content":[{"type":"text","text":"ok"}],"isError":false,"_meta":{"tessarin/result_status":{)"
       R"("contract_version":1,"operations":[{"operation_index":1,"outcome_class":"found","status":"success"},)"
       R"({"operation_index":2,"outcome_class":"found","status":"success"}],"outcome_class":"found",)"
       R"("status":"success"}}})"},
      {S::NotFound, {},
       R"({"content":[{"type":"text","text":"ok"}],"isError":false,"_meta":{"tessarin/result_status":{)"
       R"("contract_version":1,"outcome_class":"not_found","status":"not_found"}}})"},
      {S::InvalidRequest, {{3, S::InvalidRequest}},
       R"({"content":[{"type":"text","text":"ok"}],"isError":true,"_meta":{"tessarin/result_status":{)"
       R"("contract_version":1,"operations":[{"operation_index":3,"outcome_class":"invalid_request",)"
       R"("status":"invalid_request"}],"outcome_class":"invalid_request","status":"invalid_request"}}})"},
      {S::InternalFailure, {},
       R"({"content":[{"type":"text","text":"ok"}],"isError":true,"_meta":{"tessarin/result_status":{)"
       R"("contract_version":1,"outcome_class":"internal_failure","status":"internal_failure"}}})"},
      {S::DryRunSuccess, {},
       R"({"content":[{"type":"text","text":"ok"}],"isError":false,"_meta":{"tessarin/result_status":{)"
       R"("contract_version":1,"outcome_class":"found","status":"dry_run_success"}}})"},
      {S::Ambiguous, {},
       R"({"content":[{"type":"text","text":"ok"}],"isError":false,"_meta":{"tessarin/result_status":{)"
       R"("contract_version":1,"outcome_class":"ambiguous","status":"ambiguous"}}})"},
  };
  for (const Row& row : rows) {
    // The text is `ok` even beside a failing status: the builder takes the status as given and
    // does not judge the text again.
    EXPECT_EQ(result_status::build_edit_result_envelope("ok", row.status, row.ops).dump(), row.json);
  }
}

// The routes over a body that answers a fixed text.
class EditRoutes : public ::testing::Test {
 protected:
  // Also runs for BatchPreparationTest, whose tests expect the project's files to be in the index
  // when they start.
  void SetUp() override { s_.load(); }
  // Runs a handler to its end and returns its JSON result. An RpcError fails the test here, but
  // EXPECT_TRUE does not stop the helper, so a null ojson is returned in that case; std::get on
  // the wrong alternative would throw.
  ojson call(ToolHandler handler, const std::string& args) {
    ToolCall call;
    call.arguments = ojson::parse(args);
    RpcOutcome out = s_.run(handler(s_.server(), std::move(call)));
    EXPECT_TRUE(std::holds_alternative<ojson>(out));
    return std::holds_alternative<ojson>(out) ? std::get<ojson>(out) : ojson();
  }
  // Makes a body that ignores its record and answers the given text, so that a route's framing can
  // be tested without editing a file.
  template <typename R>
  static EditBody<R> answering(std::string text) {
    // The text is captured by value because the body is run long after this call has returned. The
    // coroutine reads it from the closure, so the closure must stay alive until the coroutine has
    // finished.
    return [text](const ToolContext&, R) -> asio::awaitable<std::string> { co_return text; };
  }
  // GoogleTest builds a new fixture for each test, so a test may rewrite files, delete them or
  // reset the root without putting anything back.
  read_tools::ReadServer s_;
};

// Serialises the status object alone, which spares the rows the text part. Both keys must be
// present, since `[]` on a const object does not add them; a plain route's result has no `_meta`
// and cannot be passed here.
std::string meta_of(const ojson& result) { return result["_meta"]["tessarin/result_status"].dump(); }

// Shows when the route lists operations. On success a batch tool lists one per entry of its
// arguments, counted from 1 and each with the overall status, so three targets give 1, 2 and 3.
// When the answer starts with `Edit 2: ` and fails, only operation 2 is listed. In the other rows
// the key is absent: a failure that names a target, an internal failure without a number, and a
// tool that edits a single symbol.
TEST_F(EditRoutes, MethodListsOneOperationPerEntryOrTheFailingEdit) {
  // Has no closing brace: each row ends it with `}` or with `,"dry_run":true}` before it is
  // parsed.
  const std::string three = R"({"content":"x","position":"after","targets":["a::f","a::g","b::h"])";
  // Holds two entries, yet the row with the missing symbol expects one operation: on failure the
  // number is read from the text and the entries are not counted.
  const std::string edits = R"({"edits":[{"path":"a","name":"f","operation":{"type":"delete"}},)"
                            R"({"path":"a","name":"g","operation":{"type":"delete"}}]})";
  struct Row {
    const char* behaviour;
    ToolHandler handler;
    std::string args;
    std::string meta;
    bool is_error;
  };
  const std::string ok3 = R"({"operation_index":1,"outcome_class":"found","status":"success"},)"
                          R"({"operation_index":2,"outcome_class":"found","status":"success"},)"
                          R"({"operation_index":3,"outcome_class":"found","status":"success"})";
  // The first two rows answer the same text and differ only in their arguments. `dry_run` true is
  // therefore what turns each status into `dry_run_success`, while the class stays `found`.
  const std::vector<Row> rows = {
      {"three inserted targets", edit_method_route<BatchInsertInput>("batch_insert", answering<BatchInsertInput>("Edit safety: x")),
       three + "}",
       R"({"contract_version":1,"operations":[)" + ok3 + R"(],"outcome_class":"found","status":"success"})", false},
      {"dry run of three targets",
       edit_method_route<BatchInsertInput>("batch_insert", answering<BatchInsertInput>("Edit safety: x")),
       three + R"(,"dry_run":true})",
       R"({"contract_version":1,"operations":[{"operation_index":1,"outcome_class":"found","status":"dry_run_success"},)"
       R"({"operation_index":2,"outcome_class":"found","status":"dry_run_success"},)"
       R"({"operation_index":3,"outcome_class":"found","status":"dry_run_success"}],"outcome_class":"found",)"
       R"("status":"dry_run_success"})",
       false},
      {"insert target missing has no operations",
       edit_method_route<BatchInsertInput>("batch_insert", answering<BatchInsertInput>("Target a: Symbol not found: f")),
       three + "}", R"({"contract_version":1,"outcome_class":"not_found","status":"not_found"})", false},
      {"second edit missing",
       edit_method_route<BatchEditInput>("batch_edit", answering<BatchEditInput>("Edit 2: Symbol not found: g")), edits,
       R"({"contract_version":1,"operations":[{"operation_index":2,"outcome_class":"not_found","status":"not_found"}],)"
       R"("outcome_class":"not_found","status":"not_found"})",
       false},
      {"single-symbol tool never lists operations",
       edit_method_route<ReplaceSymbolBodyInput>("replace_symbol_body",
                                                 answering<ReplaceSymbolBodyInput>("Edit safety: x")),
       R"({"path":"a","name":"f","new_body":"x"})",
       R"({"contract_version":1,"outcome_class":"found","status":"success"})", false},
      {"internal failure is an error",
       edit_method_route<BatchEditInput>("batch_edit", answering<BatchEditInput>("Index is loading... try again shortly.")),
       edits, R"({"contract_version":1,"outcome_class":"internal_failure","status":"internal_failure"})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    ojson result = call(row.handler, row.args);
    EXPECT_EQ(meta_of(result), row.meta);
    EXPECT_EQ(result["isError"], row.is_error);
  }
}

// The method route would report this text as `not_found`. Here it is not classified: comparing the
// whole dump shows that there is no `_meta` and that `isError` stays false.
TEST_F(EditRoutes, PlainRouteAnswersTheTextAloneWhateverItSays) {
  ojson result = call(edit_plain_route<DeleteSymbolInput>(answering<DeleteSymbolInput>("Symbol not found: f")),
                      R"({"path":"a","name":"f"})");
  EXPECT_EQ(result.dump(), R"({"content":[{"type":"text","text":"Symbol not found: f"}],"isError":false})");
}

// Arguments that do not fit the record end as an RpcError, not as a result with `isError` true,
// and they do so before the body is called.
TEST_F(EditRoutes, UnreadableRecordIsInvalidParamsAndRunsNothing) {
  bool ran = false;
  // Captures ran by reference, which holds because s_.run returns only after the handler has
  // answered, while ran is still in scope.
  EditBody<BatchInsertInput> body = [&ran](const ToolContext&, BatchInsertInput) -> asio::awaitable<std::string> {
    ran = true;
    co_return "";
  };
  ToolCall call;
  call.arguments = ojson::parse(R"({"content":"x","targets":[]})");
  RpcOutcome out = s_.run(edit_method_route<BatchInsertInput>("batch_insert", body)(s_.server(), std::move(call)));
  // Has to stop the test on failure, since the std::get calls below would throw on the other
  // alternative.
  ASSERT_TRUE(std::holds_alternative<RpcError>(out));
  EXPECT_EQ(std::get<RpcError>(out).code, kInvalidParams);
  EXPECT_NE(std::get<RpcError>(out).message.find("missing field `position`"), std::string::npos)
      << std::get<RpcError>(out).message;
  EXPECT_FALSE(ran);
}

// TESSARIN_WORKTREE_AWARE while it lives (unset for none).
class WorktreeAware {
 public:
  // Copies the old value before changing it, because the pointer from getenv may no longer be
  // valid after setenv. The variable belongs to the whole process, so guards that overlap must end
  // in reverse order, as nested scopes do.
  explicit WorktreeAware(const char* value) {
    if (const char* old = std::getenv("TESSARIN_WORKTREE_AWARE")) saved_ = old;
    if (value) ::setenv("TESSARIN_WORKTREE_AWARE", value, 1);
    else ::unsetenv("TESSARIN_WORKTREE_AWARE");
  }
  // Unsets the variable again if there was none before, so that later tests see the environment
  // they would have seen without this one, even after an ASSERT has returned early.
  ~WorktreeAware() {
    if (saved_) ::setenv("TESSARIN_WORKTREE_AWARE", saved_->c_str(), 1);
    else ::unsetenv("TESSARIN_WORKTREE_AWARE");
  }

 private:
  // Empty when the variable was unset, which is not the same as set to an empty string.
  std::optional<std::string> saved_;
};

// A call counts when it names no working directory and the variable does not switch routing off.
// Unset, `EXPLICIT` and `explicit_call_time` let it count, `off` and `0` do not, and naming `/w`
// keeps it out even with the variable unset.
TEST(ActivityCounter, CountsCallsWithoutWorkingDirectoryWhileRoutingIsAllowed) {
  struct Row {
    const char* env;
    std::optional<std::string> working_directory;
    std::uint64_t expected;
  };
  const std::vector<Row> rows = {
      {nullptr, std::nullopt, 1}, {nullptr, "/w", 0},      {"EXPLICIT", std::nullopt, 1},
      {"off", std::nullopt, 0},   {"0", std::nullopt, 0},  {"explicit_call_time", std::nullopt, 1},
  };
  for (const Row& row : rows) {
    // Guard and counter are made anew for each row, so the count starts from zero and no row sees
    // the value set by the one before.
    WorktreeAware env(row.env);
    ActivityCounter counter;
    bump_activity_counter(counter, row.working_directory);
    EXPECT_EQ(counter.count.load(), row.expected) << (row.env ? row.env : "unset");
  }
}

// With a count of 7 in a window that began an hour ago, the bump starts over and counts itself,
// giving 1 and not 8 or 0. The second bump falls into the new window and adds to it, giving 2.
TEST(ActivityCounter, FirstBumpAfterAnHourStartsANewWindow) {
  // With `off` left over from the surrounding environment neither bump would count, so the
  // variable is unset first.
  WorktreeAware env(nullptr);
  ActivityCounter counter;
  counter.count = 7;
  // Exactly an hour before now. The steady clock never runs backwards, so the bump sees an age of
  // an hour or a little more, not less.
  const auto old = std::chrono::steady_clock::now() - std::chrono::seconds(3600);
  counter.window_start = old;
  bump_activity_counter(counter, std::nullopt);
  EXPECT_EQ(counter.count.load(), 1u);
  // The start must move along with the count; if it stayed old, the second bump would start over
  // again and leave 1 in place of 2.
  EXPECT_GT(counter.window_start, old);
  bump_activity_counter(counter, std::nullopt);
  EXPECT_EQ(counter.count.load(), 2u);
}

// Calls the preparation directly, without a route, and compares the shared index with what the
// test has done to the files.
class BatchPreparationTest : public EditRoutes {
 protected:
  std::variant<BatchPreparation, std::string> prepare(const std::vector<std::string>& paths) {
    return prepare_batch_edit_paths(s_.server(), paths);
  }
  std::size_t indexed_files() const {
    return live_index::load_live_index(*s_.server().shared_index)->files.size();
  }
  std::string indexed(const std::string& path) const {
    auto f = live_index::get_file(*live_index::load_live_index(*s_.server().shared_index), path);
    return f ? f->content : "<none>";
  }
  // Rewrites a file with other bytes and a time a minute older.
  void change(const std::string& rel, const std::string& content) {
    auto path = s_.write(rel, content);
    // A write soon after loading could carry the same time as the indexed file where file times
    // are coarse; the shift makes them differ. It goes back in time, so a check that looked only
    // for newer files would miss the change.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::minutes(1));
  }
};

// Names `src/other.py` twice, as a batch with two edits in one file would: the repeat must neither
// fail nor clear `current`.
TEST_F(BatchPreparationTest, UnchangedFilesAreCurrent) {
  auto prep = prepare({"src/other.py", "src/lib.rs", "src/other.py"});
  // The streamed std::get<std::string> is evaluated only when the assertion fails, and by then the
  // variant does hold the text.
  ASSERT_TRUE(std::holds_alternative<BatchPreparation>(prep)) << std::get<std::string>(prep);
  EXPECT_TRUE(std::get<BatchPreparation>(prep).current);
  EXPECT_EQ(std::get<BatchPreparation>(prep).root, s_.root());
}

TEST_F(BatchPreparationTest, ChangedFilesAreReindexedUnderTheirOwnEntry) {
  const std::size_t before = indexed_files();
  change("src/lib.rs", "pub fn changed() {}\n");
  change("src/other.py", "def other():\n    pass\n");
  auto prep = prepare({"./src/lib.rs", "src/other.py"});
  ASSERT_TRUE(std::holds_alternative<BatchPreparation>(prep)) << std::get<std::string>(prep);
  // Tells how the index stood on entry: it is false although, as the next checks show, the index
  // matches the disk again afterwards.
  EXPECT_FALSE(std::get<BatchPreparation>(prep).current);
  EXPECT_EQ(indexed("src/lib.rs"), "pub fn changed() {}\n");
  EXPECT_EQ(indexed("src/other.py"), "def other():\n    pass\n");
  // `./src/lib.rs` must refresh the entry `src/lib.rs`. Had the path been used as written, a
  // second entry would have raised the count.
  EXPECT_EQ(indexed_files(), before);
}

// One bad path fails the whole batch: `src/lib.rs` is in order, but `../outside.rs` leads out of
// the root, so a text for the user comes back in place of a preparation.
TEST_F(BatchPreparationTest, FailuresAreAnswerTexts) {
  auto escape = prepare({"src/lib.rs", "../outside.rs"});
  ASSERT_TRUE(std::holds_alternative<std::string>(escape));
  EXPECT_EQ(std::get<std::string>(escape), "Error: path '../outside.rs' is outside the repository");

  // Comes after the first half, which needs the root to judge `../outside.rs`.
  s_.server().repo_root->root.reset();
  auto no_root = prepare({"src/lib.rs"});
  ASSERT_TRUE(std::holds_alternative<std::string>(no_root));
  EXPECT_EQ(std::get<std::string>(no_root), "Error: no repository root configured.");
}

// A file gone from disk does not fail the preparation: a BatchPreparation still comes back, the
// entry has left the index, and the warning is logged once.
TEST_F(BatchPreparationTest, DeletedFileIsSkippedWithAWarning) {
  // Has to exist before prepare runs, or the warning would not be captured.
  watcher::testkit::LogCapture logs;
  std::filesystem::remove(s_.root() / "src/other.py");
  auto prep = prepare({"src/other.py"});
  ASSERT_TRUE(std::holds_alternative<BatchPreparation>(prep)) << std::get<std::string>(prep);
  EXPECT_EQ(indexed("src/other.py"), "<none>");
  EXPECT_EQ(logs.count("skipping missing path during batch edit preparation"), 1u) << logs.text();
}

}  // namespace
}  // namespace tessarin::tools::edit_tools
