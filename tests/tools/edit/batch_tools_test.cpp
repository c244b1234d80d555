// The batch edit tools through their routes, on git repositories loaded
// into a real index: each row checks the answer and the files after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "discovery/admission.h"
#include "edit_safety/idempotency.h"
#include "live_index/build/file_indexing.h"
#include "parsing/reparse_scope.h"
#include "tools/edit/edit_server.h"
#include "watcher/watcher_testkit.h"

namespace tessarin::tools::edit_tools {
namespace {

// This and `kCfg` must equal the files a default EditServer starts with, because rows that write
// nothing compare the disk with them. The doc line belongs to `add`: an insert before `add` has to
// land above it. `sub` is 47 bytes without its final newline, the number the transcripts report.
constexpr const char* kLib = "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> i32 {\n    a - b\n}\n";
// `load` is 16 bytes without its newline. Nothing here calls it, so renaming it touches one site,
// the definition.
constexpr const char* kCfg = "pub fn parse_config() {}\n\npub fn load() {}\n";

// Builds the block that heads a successful edit answer. It ends without a newline, so each
// expected text adds "\n" before its own body.
std::string footer(const char* match, const char* source, const char* semantics, const std::string& evidence) {
  return fmt::format(
      "Edit safety: structural-edit-safe\nMatch type: {}\nPath authority: repository-bound\nSource authority: {}\n"
      "Write semantics: {}\nEvidence: {}",
      match, source, semantics, evidence);
}
constexpr const char* kWrite = "transactional write + rollback + reindex";
constexpr const char* kDry = "dry run (no writes)";

// Builds the JSON that a status is compared with as a plain string, so field order and spacing
// matter. With no `ops` the `operations` array is left out altogether, which is what a call
// refused before any single operation was judged looks like. Indexes start at 1.
std::string status(const char* s, const char* cls, const std::vector<const char*>& ops = {}) {
  std::string out = R"({"contract_version":1,)";
  if (!ops.empty()) {
    out += R"("operations":[)";
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const std::string op = ops[i];
      // Both success forms share the class `found`; a failure such as `not_found` is its own
      // class.
      const std::string op_cls = op == "success" || op == "dry_run_success" ? "found" : op;
      out += fmt::format(R"({}{{"operation_index":{},"outcome_class":"{}","status":"{}"}})", i ? "," : "", i + 1,
                         op_cls, op);
    }
    out += "],";
  }
  return out + fmt::format(R"("outcome_class":"{}","status":"{}"}})", cls, s);
}

// One call and what must hold after it. `text` is the whole answer, not a prefix, and `files` maps
// a path to the bytes expected both on disk and in the index.
struct Row {
  const char* behaviour;
  const char* tool;
  std::string args;
  std::string text;
  std::string status;  // "" for a plain answer
  std::map<std::string, std::string> files;
  // Left false, the row also demands a clean git tree, which catches stray changes in files the
  // row doesn't list.
  bool writes = false;
};

// Each row gets its own server, so a write in one row can't leak into the next and rows may be
// reordered freely.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    EditServer s;
    EditAnswer a = s.call(row.tool, row.args);
    // The names of tee snapshots contain a time, which the expected texts show as `{ms}`.
    EXPECT_EQ(without_tee_times(a.text), row.text);
    EXPECT_EQ(a.status, row.status);
    // The error flag is derived from the status text: a refused request or an internal failure
    // sets it, while `not_found` is an ordinary answer.
    EXPECT_EQ(a.is_error, a.status.find("invalid_request") != std::string::npos ||
                              a.status.find("internal_failure") != std::string::npos);
    for (const auto& [path, bytes] : row.files) EXPECT_EQ(s.disk(path), bytes) << path;
    // Checked apart from the disk, because a write that skipped the reindex would leave the right
    // bytes on disk and old ones in the index.
    for (const auto& [path, bytes] : row.files) EXPECT_EQ(s.indexed(path), bytes) << path;
    if (!row.writes) EXPECT_EQ(s.git_status(), "") << "a call that writes nothing leaves the tree clean";
  }
}

// The single tools' refusal, under the name of the tool (its first five bytes).
constexpr std::string_view kYamlRefusal =
    "tool_: edit safety blocked\nRequired safety: structural-edit-safe\nAvailable safety: text-edit-safe\nLanguage: "
    "YAML\nSuggested next step: use edit_within_symbol for scoped text replacements, or the built-in Edit tool for raw "
    "text edits.";

// As long as the body it replaces, hence "47 → 47 bytes". It has no trailing newline, so the one
// already in the file must survive the replace.
const std::string kNewSub = "pub fn sub(a: i32, b: i32) -> i32 {\n    b - a\n}";
const std::string kLibAfter =
    "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> i32 {\n    b - a\n}\n";

TEST(BatchEditTool, Transcripts) {
  // The closing brace is left off so that a row can add either `}` or more fields. The new body
  // goes through the JSON library because its line breaks must be escaped inside the string.
  const std::string two = R"({"edits":[{"path":"src/lib.rs","name":"sub","operation":{"type":"replace","new_body":)" +
                          nlohmann::json(kNewSub).dump() +
                          R"(}},{"path":"src/cfg.rs","name":"load","operation":{"type":"delete"}}])";
  // Edits are reported in request order. The dry run gives the same lines with a prefix, has no
  // tee lines and leaves both files as they were. In the failing rows, the status lists an
  // operation only when a particular edit was judged: the YAML row holds two edits but reports one
  // operation, the first, which stopped the batch. A file that isn't indexed gives no operations,
  // and a path outside the root is refused without the rollback block.
  check_rows({
      {"two files written", "batch_edit", two + "}",
       footer("exact", "current index", kWrite, "2 edit target(s) across 2 file(s)") +
           "\n2 edit(s) across 2 file(s):\n  src/lib.rs — replaced fn `sub` (47 → 47 bytes)\n  Tee snapshot: "
           "`.tessarin/tee/{ms}-lib.rs` preserves `src/lib.rs` before this write.\n  src/cfg.rs — deleted fn `load` "
           "(16 bytes)\n  Tee snapshot: `.tessarin/tee/{ms}-cfg.rs` preserves `src/cfg.rs` before this write.\n",
       status("success", "found", {"success", "success"}),
       {{"src/lib.rs", kLibAfter}, {"src/cfg.rs", "pub fn parse_config() {}\n\n"}},
       true},
      {"dry run with a key writes and stores nothing", "batch_edit", two + R"(,"dry_run":true,"idempotency_key":"k"})",
       footer("exact", "current index", kDry, "2 edit target(s) across 2 file(s)") +
           "\n2 edit(s) across 2 file(s):\n  [DRY RUN] Would src/lib.rs — replaced fn `sub` (47 → 47 bytes)\n"
           "  [DRY RUN] Would src/cfg.rs — deleted fn `load` (16 bytes)\n",
       status("dry_run_success", "found", {"dry_run_success", "dry_run_success"}),
       {{"src/lib.rs", kLib}, {"src/cfg.rs", kCfg}}},
      {"missing symbol rolls back", "batch_edit",
       R"({"edits":[{"path":"src/cfg.rs","name":"nosuch","operation":{"type":"delete"}}]})",
       "Edit 1: Symbol not found: nosuch\n\nROLLED BACK — 1 edit(s) attempted on:\n  - src/cfg.rs\nNo files were "
       "modified.",
       status("not_found", "not_found", {"not_found"}), {{"src/cfg.rs", kCfg}}},
      // The single tools' edit-safety gate holds for a batch too: a replace
      // in a YAML file was written (and in JSON left "5,," behind).
      {"a YAML key is not structurally editable in a batch either", "batch_edit",
       R"({"edits":[{"path":"config.yaml","name":"name","operation":{"type":"replace","new_body":"name: x"}},)"
       R"({"path":"src/cfg.rs","name":"load","operation":{"type":"delete"}}]})",
       "Edit 1: " + std::string(kYamlRefusal).replace(0, 5, "batch_edit") +
           "\n\nROLLED BACK — 2 edit(s) attempted on:\n  - config.yaml\n  - src/cfg.rs\nNo files were modified.",
       status("invalid_request", "invalid_request", {"invalid_request"}),
       {{"src/cfg.rs", kCfg}, {"config.yaml", "name: demo\n"}}},
      {"path is looked up as written", "batch_edit",
       R"({"edits":[{"path":"./src/cfg.rs","name":"load","operation":{"type":"delete"}}]})",
       "File not indexed: ./src/cfg.rs\n\nROLLED BACK — 1 edit(s) attempted on:\n  - ./src/cfg.rs\nNo files were "
       "modified.",
       status("not_found", "not_found"), {{"src/cfg.rs", kCfg}}},
      {"path out of the root", "batch_edit",
       R"({"edits":[{"path":"../x.rs","name":"load","operation":{"type":"delete"}}]})",
       "Error: path '../x.rs' is outside the repository", status("invalid_request", "invalid_request"),
       {{"src/cfg.rs", kCfg}}},
  });
}

// One file of the batch would read as binary: no file is written.
TEST(BatchEditTool, ContentThatWouldReadAsBinaryWritesNoFile) {
  EditServer s;
  EditAnswer a = s.call("batch_edit", R"({"edits":[{"path":"src/lib.rs","name":"sub","operation":{"type":"delete"}},)"
                                      R"({"path":"src/cfg.rs","name":"load","operation":{"type":"replace",)"
                                      R"("new_body":"pub fn load() { \u0000 }"}}]})");
  // Only the start and the end of the message are pinned down; the wording between them is free to
  // change.
  EXPECT_EQ(a.text.rfind("Write failed for src/cfg.rs: the new content has a NUL byte", 0), 0u) << a.text;
  EXPECT_NE(a.text.find("leave the index\n\nNothing was written. No batch edit was applied."), std::string::npos)
      << a.text;
  // The valid half of the batch is held back along with the bad one.
  EXPECT_EQ(s.disk("src/lib.rs"), kLib);
  EXPECT_EQ(s.disk("src/cfg.rs"), kCfg);
}

TEST(BatchInsertTool, Transcripts) {
  // Targets come in both accepted forms, the `path::name` string and the object. As in the edit
  // test, the closing brace is left for the rows to add.
  const std::string three =
      R"({"content":"// note","position":"before","targets":["src/lib.rs::add","src/lib.rs::sub",)"
      R"({"path":"src/cfg.rs","name":"load"}])";
  // The answer doesn't follow request order: cfg.rs was named last but is listed first, and within
  // lib.rs `sub` comes before `add`, from the bottom of the file up. Working upwards means an
  // insert doesn't shift the position of a target still to be handled. The 7 bytes are `// note`
  // alone, without the line break added after it. The dry run passes `"true"` as a string, which
  // must count as the boolean. A target that fails is named by its path, with no rollback block.
  check_rows({
      {"three targets in two files", "batch_insert", three + "}",
       footer("exact", "current index", kWrite, "3 target(s) across 2 file(s)") +
           "\n3 edit(s) across 2 file(s):\n  src/cfg.rs — inserted before `load` (7 bytes)\n  src/lib.rs — inserted "
           "before `sub` (7 bytes)\n  src/lib.rs — inserted before `add` (7 bytes)\n",
       status("success", "found", {"success", "success", "success"}),
       {{"src/cfg.rs", "pub fn parse_config() {}\n\n// note\npub fn load() {}\n"},
        {"src/lib.rs",
         "// note\n/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\n// note\npub fn sub(a: i32, b: i32) "
         "-> i32 {\n    a - b\n}\n"}},
       true},
      {"dry run", "batch_insert", three + R"(,"dry_run":"true"})",
       footer("exact", "current index", kDry, "3 target(s) across 2 file(s)") +
           "\n3 edit(s) across 2 file(s):\n  [DRY RUN] Would src/cfg.rs — inserted before `load` (7 bytes)\n"
           "  [DRY RUN] Would src/lib.rs — inserted before `sub` (7 bytes)\n  [DRY RUN] Would src/lib.rs — inserted "
           "before `add` (7 bytes)\n",
       status("dry_run_success", "found", {"dry_run_success", "dry_run_success", "dry_run_success"}),
       {{"src/cfg.rs", kCfg}, {"src/lib.rs", kLib}}},
      {"a YAML key takes no insert in a batch either", "batch_insert",
       R"({"content":"x: 1","position":"after","targets":["src/cfg.rs::load","config.yaml::name"]})",
       "Target config.yaml: " + std::string(kYamlRefusal).replace(0, 5, "batch_insert"),
       status("invalid_request", "invalid_request"), {{"src/cfg.rs", kCfg}, {"config.yaml", "name: demo\n"}}},
      {"missing target", "batch_insert", R"({"content":"x","position":"after","targets":["src/cfg.rs::nosuch"]})",
       "Target src/cfg.rs: Symbol not found: nosuch", status("not_found", "not_found"), {{"src/cfg.rs", kCfg}}},
  });
}

// Being a dry run, this request changes no file, so a test can send it repeatedly and get
// comparable answers.
const std::string kRenameDry =
    R"({"path":"src/cfg.rs","name":"load","new_name":"load_all","dry_run":true})";

// The three calls share one server on purpose: the dry run must leave `load` in place for the real
// run, and the real run must update the index for the last call to miss it.
TEST(BatchRenameTool, DryRunReportsAndRealRunRenames) {
  EditServer s;
  EditAnswer dry = s.call("batch_rename", kRenameDry);
  EXPECT_EQ(dry.text, footer("constrained", "current index", kDry,
                             "definition `src/cfg.rs` + project-wide constrained references") +
                          "\nDry run: `load` → `load_all`\n\n── Confident matches (will be applied) — 1 site(s) "
                          "across 1 file(s) ──\n  src/cfg.rs (1 site(s))");
  // Unlike the other two batch tools, a rename carries no status JSON, so success and failure have
  // to be told apart by the text.
  EXPECT_EQ(dry.status, "") << "a plain answer";
  EXPECT_EQ(s.git_status(), "");

  EditAnswer real = s.call("batch_rename", R"({"path":"src/cfg.rs","name":"load","new_name":"load_all"})");
  EXPECT_EQ(real.text, footer("constrained", "current index", kWrite,
                              "definition `src/cfg.rs` + project-wide constrained references") +
                           "\nRenamed `load` → `load_all` — 1 site(s) across 1 file(s)");
  EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load_all() {}\n");
  EXPECT_EQ(s.indexed("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load_all() {}\n");

  // `load` is now called `load_all`, so the old name is gone from the index and the same kind of
  // request fails.
  EditAnswer failed = s.call("batch_rename", R"({"path":"src/cfg.rs","name":"load","new_name":"x"})");
  EXPECT_EQ(failed.text.rfind("Symbol not found: load", 0), 0u) << failed.text;
  EXPECT_FALSE(failed.is_error) << "even a failure is a plain successful result";
}

// The first call is the baseline: with nothing changed on disk, the answer names the current index
// and no reconciliation is logged. Without it, the later count of 1 could not be credited to the
// changed file.
TEST(BatchRenameTool, SweepRefreshesEveryChangedFileFirst) {
  EditServer s;
  watcher::testkit::LogCapture logs;
  EditAnswer quiet = s.call("batch_rename", kRenameDry);
  EXPECT_NE(quiet.text.find("Source authority: current index\n"), std::string::npos) << quiet.text;
  EXPECT_EQ(logs.count("reconciliation"), 0u) << logs.text();

  // A file the rename does not touch still counts.
  s.change_on_disk("src/lib.rs", "pub fn add() {}\n");
  // The same request as before, so the changed lib.rs is the only cause of the different source
  // line.
  EditAnswer swept = s.call("batch_rename", kRenameDry);
  EXPECT_NE(swept.text.find("Source authority: disk-refreshed\n"), std::string::npos) << swept.text;
  EXPECT_EQ(logs.count("reconciliation re-indexed 1 file(s) (now fresh)"), 1u) << logs.text();
  EXPECT_EQ(s.indexed("src/lib.rs"), "pub fn add() {}\n");
}

// `fresh` exists only on disk when the call arrives, so finding it proves that the reindex ran
// before the targets were looked up.
TEST(BatchEditTool, ChangedFilesAreReindexedBeforeTheWork) {
  EditServer s;
  s.change_on_disk("src/cfg.rs", "pub fn load() {}\n\npub fn fresh() {}\n");
  s.change_on_disk("src/lib.rs", "pub fn add() {}\n");
  EditAnswer a = s.call("batch_edit", R"({"edits":[{"path":"src/cfg.rs","name":"fresh","operation":{"type":"delete"}},)"
                                      R"({"path":"src/lib.rs","name":"add","operation":{"type":"delete"}}],)"
                                      R"("dry_run":true})");
  // Cuts the answer at the list of edits and compares only the block before it, where
  // `disk-refreshed` shows that the sweep found changes.
  EXPECT_EQ(a.text.substr(0, a.text.find("\n2 edit(s)")),
            footer("exact", "disk-refreshed", kDry, "2 edit target(s) across 2 file(s)"));
  // Because of the dry run the index shows the changed disk content, with `fresh` still in it, and
  // not the result of the delete.
  EXPECT_EQ(s.indexed("src/cfg.rs"), "pub fn load() {}\n\npub fn fresh() {}\n");
}

// Every gate before the work answers its own text and writes nothing.
TEST(BatchTools, GatesAnswerBeforeTheWork) {
  // All three requests would succeed on an untouched server, so a refusal can come only from what
  // the row arranged.
  const std::string edit = R"({"edits":[{"path":"src/cfg.rs","name":"load","operation":{"type":"delete"}}]})";
  const std::string insert = R"({"content":"x","position":"after","targets":["src/cfg.rs::load"]})";
  const std::string rename = R"({"path":"src/cfg.rs","name":"load","new_name":"load_all"})";
  // `args` points at the strings above, which must outlive the table. `arrange` puts the server
  // into the refused state just before the call.
  struct GateRow {
    const char* behaviour;
    std::function<void(EditServer&)> arrange;
    const char* tool;
    const std::string* args;
    std::string text;  // a prefix
  };
  auto loading = [](EditServer& s) { s.state().set({IndexState::Loading, std::nullopt}); };
  auto no_root = [](EditServer& s) { s.server().repo_root->root.reset(); };
  // The mere presence of a project config file is enough here; what happens to it depends on the
  // trust mode set in the loop.
  auto untrusted = [](EditServer& s) {
    std::filesystem::create_directories(s.root() / ".tessarin");
    std::ofstream(s.root() / ".tessarin" / "config.toml") << "x = 1\n";
  };
  // Each tool is listed for the loading and missing-root gates, since each has its own route and
  // could lose a gate alone. Texts that go on with details are given only as far as they are
  // fixed.
  const std::vector<GateRow> rows = {
      {"loading batch_edit", loading, "batch_edit", &edit, "Index is loading... try again shortly."},
      {"loading batch_insert", loading, "batch_insert", &insert, "Index is loading... try again shortly."},
      {"loading batch_rename", loading, "batch_rename", &rename, "Index is loading... try again shortly."},
      {"degraded", [](EditServer& s) { s.state().set({IndexState::Degraded, "3 parse failures"}); }, "batch_edit",
       &edit, "Index degraded: "},
      {"no root batch_edit", no_root, "batch_edit", &edit, "Error: no repository root configured."},
      {"no root batch_insert", no_root, "batch_insert", &insert, "Error: no repository root configured."},
      {"no root batch_rename", no_root, "batch_rename", &rename, "Error: no repository root configured."},
      {"untrusted config refused", untrusted, "batch_edit", &edit, "ProjectConfigTrustEnforced: status="},
      {"untrusted config refused before the index state",
       [&](EditServer& s) {
         // Both obstacles are present at once, and the expected text shows which gate comes first:
         // trust is judged before the index state.
         untrusted(s);
         loading(s);
       },
       "batch_rename", &rename, "ProjectConfigTrustEnforced: status="},
  };
  for (const GateRow& row : rows) {
    SCOPED_TRACE(row.behaviour);
    EditServer s;
    // Enforce mode holds for every row, including those without a config file. These still reach
    // their own gate, so the mode refuses nothing when there is no config to judge.
    EnvScope mode(EnvScope::Vars{{"TESSARIN_PROJECT_CONFIG_TRUST_MODE", "enforce"}});
    row.arrange(s);
    EditAnswer a = s.call(row.tool, *row.args);
    // If the answer is shorter than the expected prefix, `substr` returns what there is and the
    // comparison fails normally.
    EXPECT_EQ(a.text.substr(0, row.text.size()), row.text) << a.text;
    EXPECT_EQ(s.disk("src/cfg.rs"), kCfg);
    EXPECT_FALSE(s.has_data("idempotency")) << "nothing before the idempotency gate is stored";
  }
}

// The same config file as in the gate test, but without enforce mode: the call goes through and
// the config leads only to a warning.
TEST(BatchTools, TrustWarningClosesASuccessfulAnswerOnly) {
  EditServer s;
  std::filesystem::create_directories(s.root() / ".tessarin");
  std::ofstream(s.root() / ".tessarin" / "config.toml") << "x = 1\n";
  EditAnswer ok = s.call("batch_insert", R"({"content":"// n","position":"after","targets":["src/cfg.rs::load"]})");
  const std::size_t at = ok.text.find("\n\nProjectConfigTrustWarning: status=");
  ASSERT_NE(at, std::string::npos) << ok.text;
  // Searching from `at + 2` skips the two newlines that introduce the warning; another newline
  // after them would mean that text follows it.
  EXPECT_EQ(ok.text.find('\n', at + 2), std::string::npos) << "the warning is the last line";
  EXPECT_EQ(ok.status, status("success", "found", {"success"}));
  EditAnswer failed = s.call("batch_insert", R"({"content":"x","position":"after","targets":["src/cfg.rs::nosuch"]})");
  // The whole text is compared, so a warning added to a failure would show up here.
  EXPECT_EQ(failed.text, "Target src/cfg.rs: Symbol not found: nosuch");
}

// `insert_after` suits this test because applying it twice is visible: the file would hold `more`
// twice.
TEST(BatchTools, KeyedCallIsAppliedOnce) {
  EditServer s;
  const std::string args =
      R"({"edits":[{"path":"src/cfg.rs","name":"load","operation":{"type":"insert_after","content":"fn more() {}"}}],)"
      R"("idempotency_key":"once"})";
  EditAnswer first = s.call("batch_edit", args);
  const std::string after = s.disk("src/cfg.rs");
  // Stops the test if the first call changed nothing, since the checks on the replay would then
  // pass without proving anything.
  ASSERT_NE(after, kCfg) << first.text;
  EditAnswer again = s.call("batch_edit", args);
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(s.disk("src/cfg.rs"), after) << "a replay writes nothing";

  // The key is bound to the request it was first used with. Reusing it with other arguments is
  // refused and must not be answered with the stored result.
  EditAnswer other = s.call("batch_edit", R"({"edits":[{"path":"src/cfg.rs","name":"parse_config",)"
                                          R"("operation":{"type":"delete"}}],"idempotency_key":"once"})");
  EXPECT_EQ(other.text.rfind("Idempotency conflict:", 0), 0u) << other.text;
  EXPECT_EQ(other.status, status("invalid_request", "invalid_request"));
  EXPECT_EQ(s.disk("src/cfg.rs"), after);

  // A failed keyed rename is stored as failed.
  EditAnswer failed =
      s.call("batch_rename", R"({"path":"src/cfg.rs","name":"nosuch","new_name":"x","idempotency_key":"r"})");
  // Reads the stored record directly. Rename answers have no status JSON, so the record is where
  // the failure can be seen as such.
  auto dirs = edit_safety::ensure_idempotency_dirs(s.root());
  ASSERT_TRUE(dirs.ok());
  auto record = edit_safety::load_replay_record(*dirs, edit_safety::idempotency_key_hash("r"));
  ASSERT_TRUE(record.ok()) << record.error().text();
  EXPECT_EQ(record->status, edit_safety::ReplayStatus::Failed);
  EXPECT_EQ(record->response_text, failed.text);
}

// A keyed batch that failed only because it could not write now (another
// program changed a file that only its bytes tell, or saved it just before
// its rename; the disk was full, the file-size limit was hit) rolls back the
// files before it and releases its key: the same call sent again is
// applied. Other write failures stay stored.
TEST(BatchTools, AFailureARetryMayGetPastReleasesTheKey) {
  // errno values are positive, so 0 and -1 can share the `fault` field with them without clashing.
  constexpr int kSameSecondChange = 0;
  constexpr int kSaveBeforeRename = -1;
  struct Row {
    const char* name;
    int fault;  // the errno of the second file's rename, or one of the two above
    bool released;
  };
  const Row rows[] = {{"changed on disk", kSameSecondChange, true},
                      {"saved by another program just before its rename", kSaveBeforeRename, true},
                      {"disk full", ENOSPC, true},
                      {"file too large", EFBIG, true},
                      {"an I/O error", EIO, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EditServer s;
    // lib.rs is listed first so that it has already been written when cfg.rs fails, which gives
    // the rollback one file to restore.
    const std::string args =
        R"({"edits":[{"path":"src/lib.rs","name":"add","operation":{"type":"delete"}},)"
        R"({"path":"src/cfg.rs","name":"load","operation":{"type":"replace","new_body":"pub fn load() { 3 }"}}],)"
        R"("idempotency_key":"k"})";
    std::string cfg = kCfg;
    if (row.fault == kSameSecondChange) {
      // `parse_confiX` is exactly as long as `parse_config`. With the time kept as well, neither
      // size nor timestamp gives the change away, and only comparing bytes does.
      cfg = "pub fn parse_confiX() {}\n\npub fn load() {}\n";
      s.change_keeping_time_and_size("src/cfg.rs", cfg);
    } else {
      // `cfg` is from here on what the other program saved, and later the content that must
      // survive the failed call.
      if (row.fault == kSaveBeforeRename) cfg = "pub fn parse_config() {}\n\npub fn saved() {}\n\npub fn load() {}\n";
      // Renames go one by one: the key's reservation, then the files in plan
      // order (the writes before them run at once).
      auto renames = std::make_shared<std::atomic<int>>(0);
      const std::filesystem::path target = s.root() / "src/cfg.rs";
      // The hook is asked at each step of an atomic replace; a nonzero result is the errno that
      // step fails with, and 0 lets it go on. The counter sits behind a shared pointer so that
      // copies of the hook count together.
      platform::set_atomic_replace_fault_for_testing(
          [renames, fault = row.fault, target, cfg](platform::AtomicReplaceStep at) {
            // The count runs 0 for the key's reservation, 1 for lib.rs and 2 for cfg.rs, so only
            // the third rename is hit. The step is tested first, so other steps don't advance the
            // counter. Later renames, such as those of the rollback, see 3 or more and pass.
            if (at != platform::AtomicReplaceStep::Rename || (*renames)++ != 2) return 0;
            if (fault != kSaveBeforeRename) return fault;
            // Imitates an editor that saves through a side file. It uses the standard library's
            // rename, which doesn't enter the hook again, and then reports no fault, so the tool
            // has to notice the new content itself.
            std::ofstream(target.string() + ".saving") << cfg;
            std::filesystem::rename(target.string() + ".saving", target);
            return 0;
          });
    }
    EditAnswer failed = s.call("batch_edit", args);
    // Must be cleared before the retry, or the hook would still be installed for the second call
    // and for the rows after this one.
    platform::set_atomic_replace_fault_for_testing(nullptr);
    EXPECT_NE(failed.text.find("\n\nROLLED BACK — 1 file(s) restored"), std::string::npos) << failed.text;
    EXPECT_EQ(s.disk("src/lib.rs"), kLib);
    // The other program's text has to be kept: restoring cfg.rs to `kCfg` would destroy a save the
    // batch didn't make.
    EXPECT_EQ(s.disk("src/cfg.rs"), cfg);
    EXPECT_EQ(s.indexed("src/cfg.rs"), cfg) << "the index holds what the disk does";

    EditAnswer again = s.call("batch_edit", args);
    if (row.released) {
      // The identical request with the identical key now runs afresh, since the failed attempt no
      // longer holds the key.
      EXPECT_EQ(again.status, status("success", "found", {"success", "success"})) << again.text;
      // Everything before `load` comes from the current file. In the row with the late save,
      // `saved()` is therefore still there after the retry.
      EXPECT_EQ(s.disk("src/cfg.rs"), cfg.substr(0, cfg.find("pub fn load")) + "pub fn load() { 3 }\n");
    } else {
      // The fault is gone by now, so a call that really ran would succeed. Getting the old failure
      // text shows that the stored answer was used.
      EXPECT_EQ(again.text, failed.text) << "the failure is replayed";
      EXPECT_EQ(s.disk("src/cfg.rs"), cfg);
    }
  }
}

// Each edit has its own file, so none has a reason to fail; a lost index update or a mixed-up
// answer would show as a wrong entry for one of them.
TEST(BatchTools, EightEditsAtOnce) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) files[fmt::format("src/f{}.rs", i)] = fmt::format("pub fn f{}() {{}}\n", i);
  EditServer s(files);
  std::vector<std::future<EditAnswer>> running;
  for (int i = 0; i < 8; ++i) {
    const std::string args = fmt::format(
        R"({{"edits":[{{"path":"src/f{0}.rs","name":"f{0}","operation":{{"type":"replace","new_body":"pub fn f{0}() {{ {0} }}"}}}}]}})",
        i);
    // All eight are started before the first result is awaited, which is what lets them overlap.
    running.push_back(asio::co_spawn(s.rt().executor(), s.call_async("batch_edit", args), asio::use_future));
  }
  // `get()` waits for that one edit, so the order in which they finish doesn't matter, and an
  // exception from the coroutine surfaces here.
  for (int i = 0; i < 8; ++i) {
    EditAnswer a = running[i].get();
    EXPECT_EQ(a.status, status("success", "found", {"success"})) << a.text;
    EXPECT_EQ(s.disk(fmt::format("src/f{}.rs", i)), fmt::format("pub fn f{0}() {{ {0} }}\n", i));
    EXPECT_EQ(s.indexed(fmt::format("src/f{}.rs", i)), fmt::format("pub fn f{0}() {{ {0} }}\n", i));
  }
}

// A batch parses each large file it edits from scratch once: the written
// file's entry starts from the tree the batch's own string lines kept (or,
// when the batch parsed nothing, is the one parse), and equals what a fresh
// parse of the disk's bytes gives. Two large files of one grammar in one
// batch each keep their own tree.
TEST(BatchTools, ALargeFileIsParsedOncePerBatch) {
  // Produces 3000 numbered methods, each with a doc comment, so that a case can pick a target near
  // the start, in the middle or further down by its number.
  auto large_java = [](const char* cls, const char* method) {
    std::string java = fmt::format("class {} {{\n", cls);
    for (int i = 0; i < 3000; ++i) {
      java += fmt::format("    /** Doc {1}. */\n    int {0}{1}(int a) {{\n        return a + {1};\n    }}\n\n", method,
                          i);
    }
    return java + "}\n";
  };
  // The class and method names differ between the two files, so using one file's tree for the
  // other would give visibly wrong symbols.
  const std::map<std::string, std::string> large = {{"src/Big.java", large_java("Big", "m")},
                                                    {"src/Huge.java", large_java("Huge", "h")}};
  // `edited` serves twice: its size is the number of full parses allowed, and its paths are the
  // files whose entries are checked.
  struct Case {
    const char* behaviour;
    const char* tool;
    std::string args;
    std::vector<std::string> edited;
  };
  const std::string replace =
      R"({"path":"src/Big.java","name":"m1500","operation":{"type":"replace","new_body":"int m1500(int a) {\n        return a * 2;\n    }"}})";
  const std::string replace_huge =
      R"({"path":"src/Huge.java","name":"h10","operation":{"type":"replace","new_body":"int h10(int a) {\n        return a * 3;\n    }"}})";
  // The cases cover each way a batch reaches a large file. Two edits in one file must still cost
  // one parse, and two files must cost two.
  const std::vector<Case> cases = {
      {"one replace", "batch_edit", R"({"edits":[)" + replace + "]}", {"src/Big.java"}},
      {"two replaces in the file", "batch_edit",
       R"({"edits":[)" + replace +
           R"(,{"path":"src/Big.java","name":"m20","operation":{"type":"replace","new_body":"int m20(int a) {\n        return 0;\n    }"}}]})",
       {"src/Big.java"}},
      {"an edit within", "batch_edit",
       R"({"edits":[{"path":"src/Big.java","name":"m700","operation":{"type":"edit_within","old_text":"a + 700","new_text":"a - 7"}}]})",
       {"src/Big.java"}},
      {"a delete", "batch_edit", R"({"edits":[{"path":"src/Big.java","name":"m42","operation":{"type":"delete"}}]})",
       {"src/Big.java"}},
      {"an insert", "batch_insert",
       R"({"content":"int added() { return 1; }","position":"after","targets":["src/Big.java::m900"]})",
       {"src/Big.java"}},
      {"replaces in two large files", "batch_edit", R"({"edits":[)" + replace + "," + replace_huge + "]}",
       {"src/Big.java", "src/Huge.java"}},
      {"an edit within each of two large files", "batch_edit",
       R"({"edits":[{"path":"src/Huge.java","name":"h7","operation":{"type":"edit_within","old_text":"a + 7","new_text":"a - 7"}},)"
       R"({"path":"src/Big.java","name":"m8","operation":{"type":"edit_within","old_text":"a + 8","new_text":"a - 8"}}]})",
       {"src/Big.java", "src/Huge.java"}},
      {"an insert into two large files", "batch_insert",
       R"({"content":"int added() { return 1; }","position":"after","targets":["src/Big.java::m900","src/Huge.java::h900"]})",
       {"src/Big.java", "src/Huge.java"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The large files are added to the usual starter files, so they are loaded as part of a normal
    // small repository.
    auto files = starter_files();
    for (const auto& [path, text] : large) files[path] = text;
    EditServer s(files);
    // Taken after the server has been built, because loading the repository parses these files too
    // and that must not be counted.
    const parsing::ReparseCounts before = parsing::reparse_counts();
    EditAnswer a = s.call(c.tool, c.args);
    // A failed call might parse nothing or too much, so success is established before the count
    // means anything.
    ASSERT_EQ(a.text.rfind("Edit safety: ", 0), 0u) << a.text;
    ASSERT_NE(a.status.find(R"("status":"success")"), std::string::npos) << a.text;
    EXPECT_EQ(parsing::reparse_counts().full - before.full, c.edited.size());

    for (const std::string& path : c.edited) {
      SCOPED_TRACE(path);
      const std::string disk = s.disk(path);
      // Guards against an edit that reported success but left the file as it was, in which case
      // the old entry would pass the checks below.
      ASSERT_NE(disk, large.at(path));
      const auto file = live_index::get_file(*live_index::load_live_index(*s.server().shared_index), path);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->content, disk);
      // The reference entry is built from the bytes on disk alone, with no earlier tree to start
      // from.
      const live_index::IndexedFile fresh = live_index::build_indexed_file(
          live_index::index_file_content(path, disk, parsing::LanguageId::Java, discovery::classify_path_tags(path)),
          disk);
      // Symbols and references must match the fresh parse exactly. A reused tree that missed the
      // edit would show up here as an old name or position, for instance in the methods after
      // `m1500`.
      EXPECT_TRUE(file->symbols == fresh.symbols);
      EXPECT_TRUE(file->references == fresh.references);
      EXPECT_EQ(file->parse_status.state, live_index::ParseState::Parsed);
    }
  }
}

}  // namespace
}  // namespace tessarin::tools::edit_tools
