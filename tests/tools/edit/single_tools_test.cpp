// The four single-symbol edit tools through their routes, on git
// repositories loaded into a real index: each row checks the answer and the
// files' bytes on disk and in the index after it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_safety/idempotency.h"
#include "discovery/admission.h"
#include "live_index/build/file_indexing.h"
#include "live_index/version/edited_file.h"
#include "live_index/version/feature_hooks.h"
#include "parsing/reparse_scope.h"
#include "support/support.h"
#include "tools/edit/edit_server.h"
#include "tools/edit/apply/write.h"
#include "tools/edit/pipeline.h"
#include "tools/edit/signature_check.h"

namespace tessarin::tools::edit_tools {
namespace {

constexpr const char* kLib =
    "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> i32 {\n    a - b\n}\n";
constexpr const char* kCfg = "pub fn parse_config() {}\n\npub fn load() {}\n";
// Swapping the operands keeps the body at 47 bytes, so the answer reads 47 → 47 and a check of the
// size would not notice a lost write. The comparison with kLibAfter does.
const std::string kNewSub = "pub fn sub(a: i32, b: i32) -> i32 {\n    b - a\n}";
const std::string kLibAfter =
    "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> i32 {\n    b - a\n}\n";
constexpr const char* kMethod = "pub struct W;\n\nimpl W {\n    pub fn run(&self) -> i32 {\n        1\n    }\n}\n";

// These two names stand for the `written` argument of footer and structural, so a row shows
// whether it expects a real write or a dry run.
constexpr bool kWritten = true;
constexpr bool kDry = false;

// Builds the five lines that open a successful answer. `source` is `current index`, or
// `disk-refreshed` when the file had to be read again before the edit. The text has no final line
// break, so whatever a row appends must start with its own.
std::string footer(bool text_edit_safe, const char* source, bool written, const std::string& anchor) {
  return fmt::format(
      "Edit safety: {}\nPath authority: repository-bound\nSource authority: {}\nWrite semantics: {}\nEvidence: symbol "
      "anchor `{}`",
      text_edit_safe ? "text-edit-safe" : "structural-edit-safe", source,
      written ? "atomic write + reindex" : "dry run (no writes)", anchor);
}
// The header for the tools that replace, insert or delete whole symbols, in the usual case where
// the index already matched the disk. edit_within_symbol answers with the text-level header
// instead.
std::string structural(bool written, const std::string& anchor) {
  return footer(false, "current index", written, anchor);
}
// The snapshot note names the saved copy by the file's last path part but quotes the whole path:
// `src/lib.rs` gives `.tessarin/tee/{ms}-lib.rs` and then `src/lib.rs`. The doubled braces print a
// literal `{ms}`, which matches an answer once without_tee_times has been applied to it.
std::string tee(const std::string& path) {
  // A path without a slash, such as `c.toml`, is its own name. The explicit test for npos says so
  // openly, since npos + 1 would reach 0 only by wrapping round.
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  return fmt::format("\nTee snapshot: `.tessarin/tee/{{ms}}-{}` preserves `{}` before this write.", name, path);
}
// The arguments come in the opposite order to the output: status("dry_run_success", "found") gives
// outcome_class `found` and status `dry_run_success`. The keys are in alphabetical order and the
// comparison is on the exact text, so neither order nor spacing may change.
std::string status(const char* s, const char* cls) {
  return fmt::format(R"({{"contract_version":1,"outcome_class":"{}","status":"{}"}})", cls, s);
}
// Returns a complete JSON string, quotes and escapes included, so callers paste it in without
// adding quotes. The line breaks in kNewSub become `\n` escapes, which keeps the pasted arguments
// valid JSON.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }
// The two safety levels are fixed in the text because this answer arises in one situation: the
// tool needs the structural level and the language offers the text level. The tool name and the
// language are what varies.
std::string refusal(const char* tool, const char* language) {
  return fmt::format(
      "{}: edit safety blocked\nRequired safety: structural-edit-safe\nAvailable safety: text-edit-safe\nLanguage: {}\n"
      "Suggested next step: use edit_within_symbol for scoped text replacements, or the built-in Edit tool for raw "
      "text edits.",
      tool, language);
}

// One call and the state it must leave behind. Rows are filled in by position, so the order of the
// fields matters; `files` comes last because it has a default, and most rows leave it out.
struct Row {
  const char* behaviour;
  std::string args;
  // The whole answer, compared for equality once without_tee_times has dealt with the time in the
  // snapshot's name. A stray or missing line therefore fails the row.
  std::string text;
  std::string status;                         // the envelope; "" for a plain answer
  // Files not listed here are not looked at, so a row has to name each file whose content matters
  // to it. Listing a file with its starting bytes is how a row says that the call must not write.
  std::map<std::string, std::string> after;  // bytes on disk and in the index afterwards
  std::map<std::string, std::string> files = starter_files();
};

// Runs each row against its own server and repository, so an edit in one row cannot affect the
// next and rows can be added or reordered freely. The checks don't stop at the first mismatch; the
// trace names the row that failed.
void check_rows(const char* tool, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    EditServer s(row.files);
    EditAnswer a = s.call(tool, row.args);
    EXPECT_EQ(without_tee_times(a.text), row.text);
    EXPECT_EQ(a.status, row.status);
    // The error flag is derived from the envelope rather than stated in each row. `not_found` and
    // `ambiguous` are ordinary answers, and so is an empty envelope: a refused delete_symbol,
    // whose status is "", must come back with is_error false.
    EXPECT_EQ(a.is_error, a.status.find("invalid_request") != std::string::npos ||
                              a.status.find("internal_failure") != std::string::npos);
    // Stays true while each listed file ends with the bytes it started with. It decides whether
    // the git check below applies, since a row that edits a file is bound to leave a changed tree.
    bool unchanged = true;
    for (const auto& [path, bytes] : row.after) {
      EXPECT_EQ(s.disk(path), bytes) << path;
      // Disk and index are compared with the same expected bytes, so a write that did not reach
      // the index fails here even though the file itself is right.
      EXPECT_EQ(s.indexed(path), bytes) << path;
      const auto was = row.files.find(path);
      unchanged = unchanged && was != row.files.end() && was->second == bytes;
    }
    if (unchanged) {
      EXPECT_EQ(s.git_status(), "") << "a call that changes nothing leaves the tree clean";
    }
  }
}

// Lays a test's own files over the starter set. A path present in both takes the test's bytes, and
// the other starter files stay. Taking the map by value lets the loop move the contents out of it.
std::map<std::string, std::string> with(std::map<std::string, std::string> files) {
  std::map<std::string, std::string> all = starter_files();
  for (auto& [path, bytes] : files) all[path] = std::move(bytes);
  return all;
}

// Rows for replace_symbol_body, covering the answer text and the envelope. The recurring theme is
// what a replacement spans: doc comments, line endings, indentation, and TOML values that run over
// several lines.
TEST(ReplaceSymbolBodyTool, Transcripts) {
  // The closing brace is left off so that rows can finish the object themselves, one with
  // `"dry_run":true}` and another with a bare `}`.
  const std::string sub = R"({"path":"src/lib.rs","name":"sub","new_body":)" + json_text(kNewSub);
  // The new size counts bytes as written, not as sent. In the CRLF row the body arrives as 16
  // bytes and is reported as 18. In the method row the indented text is 62 bytes from `pub` to the
  // brace, and the four spaces before `pub` make 66. The old size leaves out that leading
  // indentation, and also the doc comment: `add` stays 47 even when its `/// Adds.` line is
  // replaced too.
  check_rows("replace_symbol_body", {
      {"dry run reports the sizes and writes nothing", sub + R"(,"dry_run":true})",
       structural(kDry, "src/lib.rs:6") +
           "\n[DRY RUN] Would replace `sub` in src/lib.rs (old: 47 bytes -> new: 47 bytes)",
       status("dry_run_success", "found"), {{"src/lib.rs", kLib}}},
      {"real run writes, re-indexes and names the snapshot", sub + "}",
       structural(kWritten, "src/lib.rs:6") + "\nsrc/lib.rs — replaced fn `sub` (47 → 47 bytes)" + tee("src/lib.rs"),
       status("success", "found"), {{"src/lib.rs", kLibAfter}}},
      {"YAML keys are not structurally editable", R"({"path":"config.yaml","name":"name","new_body":"name: x"})",
       refusal("replace_symbol_body", "YAML"), status("invalid_request", "invalid_request"),
       {{"config.yaml", "name: demo\n"}}},
      {"JSON keys are not structurally editable", R"({"path":"p.json","name":"name","new_body":"\"name\": 1"})",
       refusal("replace_symbol_body", "JSON"), status("invalid_request", "invalid_request"),
       {{"p.json", "{\n  \"name\": \"demo\"\n}\n"}}, with({{"p.json", "{\n  \"name\": \"demo\"\n}\n"}})},
      {"missing symbol", R"({"path":"src/lib.rs","name":"nosuch","new_body":"x"})", "Symbol not found: nosuch",
       status("not_found", "not_found"), {{"src/lib.rs", kLib}}},
      {"a body with its own doc comment replaces the recorded one",
       R"({"path":"src/lib.rs","name":"add","new_body":"/// Sums.\npub fn add(a: i32, b: i32) -> i32 {\n    b + a\n}"})",
       structural(kWritten, "src/lib.rs:2") + "\nsrc/lib.rs — replaced fn `add` (47 → 57 bytes)" + tee("src/lib.rs"),
       status("success", "found"),
       {{"src/lib.rs", "/// Sums.\npub fn add(a: i32, b: i32) -> i32 {\n    b + a\n}\n\npub fn sub(a: i32, b: i32) -> "
                       "i32 {\n    a - b\n}\n"}}},
      {"a body without a doc comment keeps the one above",
       R"({"path":"src/lib.rs","name":"add","new_body":"pub fn add(a: i32, b: i32) -> i32 {\n    b + a\n}"})",
       structural(kWritten, "src/lib.rs:2") + "\nsrc/lib.rs — replaced fn `add` (47 → 47 bytes)" + tee("src/lib.rs"),
       status("success", "found"),
       {{"src/lib.rs", "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    b + a\n}\n\npub fn sub(a: i32, b: i32) -> "
                       "i32 {\n    a - b\n}\n"}}},
      {"an LF body in a CRLF file is written with CRLF",
       R"({"path":"src/w.rs","name":"a","new_body":"fn a() {\n    2\n}"})",
       structural(kWritten, "src/w.rs:1") + "\nsrc/w.rs — replaced fn `a` (18 → 18 bytes)" + tee("src/w.rs"),
       status("success", "found"), {{"src/w.rs", "fn a() {\r\n    2\r\n}\r\n\r\nfn b() {}\r\n"}},
       with({{"src/w.rs", "fn a() {\r\n    1\r\n}\r\n\r\nfn b() {}\r\n"}})},
      {"a CRLF body in an LF file is written with LF",
       R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() {\r\n}"})",
       structural(kWritten, "src/cfg.rs:3") + "\nsrc/cfg.rs — replaced fn `load` (16 → 17 bytes)" + tee("src/cfg.rs"),
       status("success", "found"), {{"src/cfg.rs", "pub fn parse_config() {}\n\npub fn load() {\n}\n"}}},
      {"a method takes the indentation, blank lines stay empty",
       R"({"path":"src/m.rs","name":"run","new_body":"pub fn run(&self) -> i32 {\n    let x = 2;\n\n    x\n}"})",
       structural(kWritten, "src/m.rs:4") + "\nsrc/m.rs — replaced fn `run` (42 → 66 bytes)" + tee("src/m.rs"),
       status("success", "found"),
       {{"src/m.rs", "pub struct W;\n\nimpl W {\n    pub fn run(&self) -> i32 {\n        let x = 2;\n\n        x\n    "
                     "}\n}\n"}},
       with({{"src/m.rs", kMethod}})},
      // A TOML key's range runs through its line break.
      {"a TOML key can be replaced", R"({"path":"c.toml","name":"port","new_body":"port = 2\n"})",
       structural(kWritten, "c.toml:1") + "\nc.toml — replaced key `port` (9 → 9 bytes)" + tee("c.toml"),
       status("success", "found"), {{"c.toml", "port = 2\n"}}, with({{"c.toml", "port = 1\n"}})},
      {"a key that an earlier table also has is replaced on its own line",
       R"({"path":"Cargo.toml","name":"dev-dependencies.serde","new_body":"serde = \"3\"\n"})",
       structural(kWritten, "Cargo.toml:5") + "\nCargo.toml — replaced key `dev-dependencies.serde` (12 → 12 bytes)" +
           tee("Cargo.toml"),
       status("success", "found"),
       {{"Cargo.toml", "[dependencies]\nserde = \"1\"\n\n[dev-dependencies]\nserde = \"3\"\n"}},
       with({{"Cargo.toml", "[dependencies]\nserde = \"1\"\n\n[dev-dependencies]\nserde = \"2\"\n"}})},
      // A value that runs over lines is the key's: replacing the first line
      // alone left the array's elements and its ']' behind.
      {"a multi-line TOML array is replaced whole", R"({"path":"c.toml","name":"deps","new_body":"deps = [\"z\"]\n"})",
       structural(kWritten, "c.toml:1") + "\nc.toml — replaced key `deps` (25 → 13 bytes)" + tee("c.toml"),
       status("success", "found"), {{"c.toml", "deps = [\"z\"]\nport = 1\n"}},
       with({{"c.toml", "deps = [\n  \"a\",\n  \"b\",\n]\nport = 1\n"}})},
  });
}

// A name that matches two definitions is not resolved by guessing. The answer lists the candidate
// lines, and the caller repeats the call with one of them as symbol_line.
TEST(ReplaceSymbolBodyTool, SameNamesNeedTheLine) {
  const std::string two = "struct A;\nstruct B;\n\nimpl A {\n    fn dup() {}\n}\n\nimpl B {\n    fn dup() {}\n}\n";
  // symbol_line is accepted as the string "9" as well as a number. The replacement is 14 bytes as
  // sent and is reported as 18, because the four spaces of indentation are counted. 4294967295 is
  // the largest 32-bit value; it has to come back as an ordinary not-found answer that quotes the
  // number unchanged.
  check_rows("replace_symbol_body", {
      {"two definitions are ambiguous", R"({"path":"src/d.rs","name":"dup","new_body":"fn dup() { 2 }"})",
       "Ambiguous: multiple definitions of `dup`. Pass `symbol_line` to disambiguate. Candidate lines: 5, 9",
       status("ambiguous", "ambiguous"), {{"src/d.rs", two}}, with({{"src/d.rs", two}})},
      {"symbol_line picks one", R"({"path":"src/d.rs","name":"dup","symbol_line":"9","new_body":"fn dup() { 2 }"})",
       structural(kWritten, "src/d.rs:9") + "\nsrc/d.rs — replaced fn `dup` (11 → 18 bytes)" + tee("src/d.rs"),
       status("success", "found"),
       {{"src/d.rs", "struct A;\nstruct B;\n\nimpl A {\n    fn dup() {}\n}\n\nimpl B {\n    fn dup() { 2 }\n}\n"}},
       with({{"src/d.rs", two}})},
      {"the largest line saturates and matches nothing",
       R"({"path":"src/d.rs","name":"dup","symbol_line":4294967295,"new_body":"fn dup() {}"})",
       "Symbol not found: dup at line 4294967295", status("not_found", "not_found"), {{"src/d.rs", two}},
       with({{"src/d.rs", two}})},
  });
}

// When the first line of a function changes, the answer lists the places that refer to it, so that
// callers can be checked. The edit goes through either way; the notice is advice and does not
// affect the status.
TEST(ReplaceSymbolBodyTool, ChangedSignatureListsReferencesElsewhere) {
  // Each file probes one rule of the search. `src/use.rs` has an import and a call of `sub`,
  // `py/other.py` calls a `sub` in another language and must stay out of the list,
  // `src/self_use.rs` calls `add` twice on one line, and `src/run_use.rs` calls a plain `run()`
  // that must not be taken for the method of W.
  const std::map<std::string, std::string> files = with({
      {"src/use.rs", "use crate::sub;\n\npub fn caller() -> i32 {\n    sub(1, 2)\n}\n"},
      {"src/self_use.rs", "pub fn twice() -> i32 {\n    add(1, 1) + add(2, 2)\n}\n"},
      {"py/other.py", "def f():\n    return sub(1, 2)\n"},
      {"src/m.rs", kMethod},
      {"src/run_use.rs", "pub fn go() {\n    run();\n}\n"},
  });
  struct Case {
    const char* behaviour;
    std::string args;
    std::string notice;  // between the result line and the snapshot note
  };
  const std::vector<Case> cases = {
      {"changed first line: references in other Rust files",
       R"({"path":"src/lib.rs","name":"sub","new_body":"pub fn sub(a: i64) -> i64 {\n    a\n}"})",
       "\n[!] Signature of `sub` may have changed — 2 reference(s) to check:\n  src/use.rs:1\n  src/use.rs:4 (in "
       "caller)\n"},
      {"unchanged first line: no notice",
       R"({"path":"src/lib.rs","name":"sub","new_body":"pub fn sub(a: i32, b: i32) -> i32 {\n    0\n}"})", ""},
      {"every reference is kept, duplicates too",
       R"({"path":"src/lib.rs","name":"add","new_body":"pub fn add(a: i64) -> i64 {\n    a\n}"})",
       "\n[!] Signature of `add` may have changed — 2 reference(s) to check:\n  src/self_use.rs:2 (in twice)\n  "
       "src/self_use.rs:2 (in twice)\n"},
      {"a method whose type is referenced nowhere else: no notice",
       R"({"path":"src/m.rs","name":"run","new_body":"pub fn run(&self, n: i32) -> i32 {\n    n\n}"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EditServer s(files);
    EditAnswer a = s.call("replace_symbol_body", c.args);
    // The first ` bytes)` closes the result line, and the snapshot note begins at the second
    // marker. Whatever lies between them is the notice, empty if there is none.
    const std::size_t line_end = a.text.find(" bytes)");
    const std::size_t tee_at = a.text.find("\nTee snapshot: ");
    // Both positions must exist before they are used in arithmetic: with npos, the substr below
    // would throw or cut out the wrong text instead of showing the answer.
    ASSERT_NE(line_end, std::string::npos) << a.text;
    ASSERT_NE(tee_at, std::string::npos) << a.text;
    // The 7 is the length of ` bytes)`, so the slice starts just after the closing bracket. It is
    // subtracted from the length as well, to make the slice end where the snapshot note starts.
    EXPECT_EQ(a.text.substr(line_end + 7, tee_at - line_end - 7), c.notice);
    EXPECT_EQ(a.status, status("success", "found"));
  }
}

// Rows for insert_symbol, whose answers carry no envelope. They fix where the new text goes
// relative to doc comments and table keys, and how many blank lines separate it from its
// neighbours.
TEST(InsertSymbolTool, Transcripts) {
  const std::string crlf = "fn a() {\r\n    1\r\n}\r\n";
  // Sizes here are those of the content as sent, unlike replace_symbol_body. `fn b() {\n}` is
  // reported as 10 bytes although the CRLF file receives 11, and the method `two` as 28 although
  // it is indented on the way in. Insertion before `load` adds no blank line, since one already
  // stands above it; insertion before `parse_config` at the top of the file does.
  check_rows("insert_symbol", {
      {"after by default, one blank line between",
       R"({"path":"src/cfg.rs","name":"parse_config","content":"pub fn mid() {}"})",
       structural(kWritten, "src/cfg.rs:1") + "\nsrc/cfg.rs — inserted after `parse_config` (15 bytes)" +
           tee("src/cfg.rs"),
       "", {{"src/cfg.rs", "pub fn parse_config() {}\n\npub fn mid() {}\n\npub fn load() {}\n"}}},
      {"before a symbol with a blank line above adds none",
       R"({"path":"src/cfg.rs","name":"load","position":"before","content":"pub fn mid() {}"})",
       structural(kWritten, "src/cfg.rs:3") + "\nsrc/cfg.rs — inserted before `load` (15 bytes)" + tee("src/cfg.rs"),
       "", {{"src/cfg.rs", "pub fn parse_config() {}\n\npub fn mid() {}\npub fn load() {}\n"}}},
      {"before a documented symbol goes above its doc comment",
       R"({"path":"src/lib.rs","name":"add","position":"before","content":"// first"})",
       structural(kWritten, "src/lib.rs:2") + "\nsrc/lib.rs — inserted before `add` (8 bytes)" + tee("src/lib.rs"), "",
       {{"src/lib.rs", std::string("// first\n") + kLib}}},
      {"before the first symbol of the file: a blank line follows",
       R"({"path":"src/cfg.rs","name":"parse_config","position":"before","content":"pub fn first() {}"})",
       structural(kWritten, "src/cfg.rs:1") + "\nsrc/cfg.rs — inserted before `parse_config` (17 bytes)" +
           tee("src/cfg.rs"),
       "", {{"src/cfg.rs", "pub fn first() {}\n\npub fn parse_config() {}\n\npub fn load() {}\n"}}},
      {"a method's neighbour takes its indentation",
       R"({"path":"src/m.rs","name":"run","content":"pub fn two(&self) {\n    2;\n}"})",
       structural(kWritten, "src/m.rs:4") + "\nsrc/m.rs — inserted after `run` (28 bytes)" + tee("src/m.rs"), "",
       {{"src/m.rs", "pub struct W;\n\nimpl W {\n    pub fn run(&self) -> i32 {\n        1\n    }\n\n    pub fn "
                     "two(&self) {\n        2;\n    }\n}\n"}},
       with({{"src/m.rs", kMethod}})},
      {"a CRLF file gets CRLF separators and lines",
       R"({"path":"src/w.rs","name":"a","content":"fn b() {\n}"})",
       structural(kWritten, "src/w.rs:1") + "\nsrc/w.rs — inserted after `a` (10 bytes)" + tee("src/w.rs"), "",
       {{"src/w.rs", "fn a() {\r\n    1\r\n}\r\n\r\nfn b() {\r\n}\r\n"}}, with({{"src/w.rs", crlf}})},
      {"dry run names the position and the raw length",
       R"({"path":"src/cfg.rs","name":"load","content":"pub fn mid() {}","dry_run":true,"idempotency_key":"k"})",
       structural(kDry, "src/cfg.rs:3") + "\n[DRY RUN] Would insert after `load` in src/cfg.rs (15 bytes of content)",
       "", {{"src/cfg.rs", kCfg}}},
      {"position is exact", R"({"path":"src/cfg.rs","name":"load","position":"Before","content":"x"})",
       "Error: position must be 'before' or 'after', got 'Before'", "", {{"src/cfg.rs", kCfg}}},
      {"position is not trimmed", R"({"path":"src/cfg.rs","name":"load","position":" after","content":"x"})",
       "Error: position must be 'before' or 'after', got ' after'", "", {{"src/cfg.rs", kCfg}}},
      // A table's header line alone: the new table took the keys below it.
      {"after a TOML table goes after its keys", R"({"path":"c.toml","name":"a","content":"[c]\nz = 3"})",
       structural(kWritten, "c.toml:1") + "\nc.toml — inserted after `a` (9 bytes)" + tee("c.toml"), "",
       {{"c.toml", "[a]\nx = 1\n\n[c]\nz = 3\n\n[b]\ny = 2\n"}}, with({{"c.toml", "[a]\nx = 1\n\n[b]\ny = 2\n"}})},
      {"YAML refused", R"({"path":"config.yaml","name":"name","content":"x: 1"})", refusal("insert_symbol", "YAML"),
       "", {{"config.yaml", "name: demo\n"}}},
  });
}

// Rows for delete_symbol, mainly about how much goes with the symbol: its doc comment and
// attributes, one empty line after it, and the full extent of a value or table that spans lines.
TEST(DeleteSymbolTool, Transcripts) {
  // The reported size is the symbol's own range, not the whole cut: `gone` counts 16 bytes
  // although its doc comment, its attribute and the empty line after it go too. A TOML range
  // includes the final line break, so table `b` is 4 + 6 + 8 + 4 + 2 = 24 bytes, whereas the env
  // value `CERT` counts 13 without one. A line of spaces is not an empty line, so it stays.
  check_rows("delete_symbol", {
      {"a function and the blank line above stays",
       R"({"path":"src/cfg.rs","name":"load"})",
       structural(kWritten, "src/cfg.rs:3") + "\nsrc/cfg.rs — deleted fn `load` (16 bytes)" + tee("src/cfg.rs"), "",
       {{"src/cfg.rs", "pub fn parse_config() {}\n\n"}}},
      {"doc comment, attribute and the empty line after go with it", R"({"path":"src/d.rs","name":"gone"})",
       structural(kWritten, "src/d.rs:5") + "\nsrc/d.rs — deleted fn `gone` (16 bytes)" + tee("src/d.rs"), "",
       {{"src/d.rs", "pub fn keep() {}\n\npub fn after() {}\n"}},
       with({{"src/d.rs", "pub fn keep() {}\n\n/// Doc.\n#[inline]\npub fn gone() {}\n\npub fn after() {}\n"}})},
      {"a following line of spaces stays", R"({"path":"src/d.rs","name":"gone"})",
       structural(kWritten, "src/d.rs:4") + "\nsrc/d.rs — deleted fn `gone` (16 bytes)" + tee("src/d.rs"), "",
       {{"src/d.rs", "pub fn keep() {}\n\n  \npub fn after() {}\n"}},
       with({{"src/d.rs", "pub fn keep() {}\n\n#[inline]\npub fn gone() {}\n  \npub fn after() {}\n"}})},
      {"the last symbol without a final line break", R"({"path":"src/e.rs","name":"b"})",
       structural(kWritten, "src/e.rs:3") + "\nsrc/e.rs — deleted fn `b` (13 bytes)" + tee("src/e.rs"), "",
       {{"src/e.rs", "pub fn a() {}\n\n"}}, with({{"src/e.rs", "pub fn a() {}\n\npub fn b() {}"}})},
      {"blank-line runs away from the cut stay", R"({"path":"src/e.rs","name":"c"})",
       structural(kWritten, "src/e.rs:7") + "\nsrc/e.rs — deleted fn `c` (13 bytes)" + tee("src/e.rs"), "",
       {{"src/e.rs", "pub fn a() {}\n\n\n\npub fn b() {}\n\n"}},
       with({{"src/e.rs", "pub fn a() {}\n\n\n\npub fn b() {}\n\npub fn c() {}\n"}})},
      {"a CRLF file keeps its line ends", R"({"path":"src/w.rs","name":"b"})",
       structural(kWritten, "src/w.rs:3") + "\nsrc/w.rs — deleted fn `b` (9 bytes)" + tee("src/w.rs"), "",
       {{"src/w.rs", "fn a() {}\r\n\r\nfn c() {}\r\n"}},
       with({{"src/w.rs", "fn a() {}\r\n\r\nfn b() {}\r\n\r\nfn c() {}\r\n"}})},
      {"a method is a fn", R"({"path":"src/m.rs","name":"run"})",
       structural(kWritten, "src/m.rs:4") + "\nsrc/m.rs — deleted fn `run` (42 bytes)" + tee("src/m.rs"), "",
       {{"src/m.rs", "pub struct W;\n\nimpl W {\n}\n"}}, with({{"src/m.rs", kMethod}})},
      {"an env key can be deleted", R"({"path":"app.env","name":"A"})",
       structural(kWritten, "app.env:1") + "\napp.env — deleted let `A` (3 bytes)" + tee("app.env"), "",
       {{"app.env", "B=2\n"}}, with({{"app.env", "A=1\nB=2\n"}})},
      {"an env value quoted over lines goes with its key", R"({"path":"app.env","name":"CERT"})",
       structural(kWritten, "app.env:2") + "\napp.env — deleted let `CERT` (13 bytes)" + tee("app.env"), "",
       {{"app.env", "A=1\nB=2\n"}}, with({{"app.env", "A=1\nCERT=\"x\ny=2\n\"\nB=2\n"}})},
      {"a TOML string over lines goes with its key", R"({"path":"c.toml","name":"t.desc"})",
       structural(kWritten, "c.toml:2") + "\nc.toml — deleted key `t.desc` (29 bytes)" + tee("c.toml"), "",
       {{"c.toml", "[t]\nport = 1\n"}}, with({{"c.toml", "[t]\ndesc = \"\"\"\nname = \"fake\"\n\"\"\"\nport = 1\n"}})},
      // Its header line alone: the keys below it moved into the table above.
      {"a TOML table goes with its keys", R"({"path":"c.toml","name":"b"})",
       structural(kWritten, "c.toml:4") + "\nc.toml — deleted key `b` (24 bytes)" + tee("c.toml"), "",
       {{"c.toml", "[a]\nx = 1\n\n[c]\nz = 3\n"}},
       with({{"c.toml", "[a]\nx = 1\n\n[b]\ny = 2\nw.v = [\n 1,\n]\n\n[c]\nz = 3\n"}})},
      // The line of an inline table's key holds the table and its other keys:
      // a delete of 'p.x' took them all.
      {"a key inside an inline table is refused", R"({"path":"c.toml","name":"p.x"})",
       "delete_symbol: edit safety blocked\nKey `p.x` is inside an inline table, on a line with other keys\n"
       "Suggested next step: edit the inline table as a whole, or use edit_within_symbol for scoped text replacements.",
       "", {{"c.toml", "p = { x = 1, y = 2 }\n"}}, with({{"c.toml", "p = { x = 1, y = 2 }\n"}})},
      {"the inline table itself can be deleted", R"({"path":"c.toml","name":"p"})",
       structural(kWritten, "c.toml:1") + "\nc.toml — deleted key `p` (21 bytes)" + tee("c.toml"), "",
       {{"c.toml", "q = 3\n"}}, with({{"c.toml", "p = { x = 1, y = 2 }\nq = 3\n"}})},
      {"a Markdown section cannot be deleted", R"({"path":"README.md","name":"Title"})",
       refusal("delete_symbol", "Markdown"), "", {{"README.md", "# Title\n\nText\n"}},
       with({{"README.md", "# Title\n\nText\n"}})},
      {"dry run", R"({"path":"src/cfg.rs","name":"load","dry_run":true})",
       structural(kDry, "src/cfg.rs:3") + "\n[DRY RUN] Would delete `load` in src/cfg.rs (16 bytes)", "",
       {{"src/cfg.rs", kCfg}}},
      {"a failure is a plain answer", R"({"path":"src/cfg.rs","name":"nosuch"})", "Symbol not found: nosuch", "",
       {{"src/cfg.rs", kCfg}}},
  });
}

// Rows for edit_within_symbol, which replaces text inside one symbol's range. It needs just the
// text safety level, so JSON and YAML values that the structural tools refuse can be edited here.
TEST(EditWithinSymbolTool, Transcripts) {
  const std::string three = "fn f() {\n    x(); x(); x();\n}\n";
  // Made to be exactly 1000 bytes: 18 up to the end of `// `, 980 letters, then a line break and
  // the brace. With 800 bytes shown, the answer must say that 200 more follow.
  std::string big = "fn big() {\n    // " + std::string(980, 'a') + "\n}";
  // The two texts are escaped by json_text, but path and name are pasted as they are, so they must
  // not contain quotes or backslashes. `extra` goes in just before the closing brace and therefore
  // has to begin with a comma.
  const auto within = [](const char* path, const char* name, const char* old_text, const char* new_text,
                         const char* extra = "") {
    return fmt::format(R"({{"path":"{}","name":"{}","old_text":{},"new_text":{}{}}})", path, name,
                       json_text(old_text), json_text(new_text), extra);
  };
  const auto text_safe = [](bool written, const std::string& anchor) {
    return footer(true, "current index", written, anchor);
  };
  // Sizes describe the searched range, which includes the doc comment: `add` is 47 + 10 = 57 bytes
  // here, and `Sums up.` in place of `Adds.` makes it 60. In the CRLF row the sizes count both
  // bytes of each line end, 18 before and 25 after. Its new text puts two expressions in a row
  // without a semicolon, so the edit succeeds and a parse warning follows the snapshot note.
  check_rows(
      "edit_within_symbol",
      {
          {"the first occurrence only",
           within("src/e.rs", "f", "x()", "y()"),
           text_safe(kWritten, "src/e.rs:1") + "\nsrc/e.rs — edited within `f` (1 replacement(s), 29 → 29 bytes)" +
               tee("src/e.rs"),
           "",
           {{"src/e.rs", "fn f() {\n    y(); x(); x();\n}\n"}},
           with({{"src/e.rs", three}})},
          {"replace_all replaces every one",
           within("src/e.rs", "f", "x()", "zz()", R"(,"replace_all":true)"),
           text_safe(kWritten, "src/e.rs:1") + "\nsrc/e.rs — edited within `f` (3 replacement(s), 29 → 32 bytes)" +
               tee("src/e.rs"),
           "",
           {{"src/e.rs", "fn f() {\n    zz(); zz(); zz();\n}\n"}},
           with({{"src/e.rs", three}})},
          // Its own bytes only: the whole line held x's 2 first.
          {"a key inside an inline table is edited within its own bytes",
           within("c.toml", "p.y", "2", "5"),
           text_safe(kWritten, "c.toml:1") + "\nc.toml — edited within `p.y` (1 replacement(s), 5 → 5 bytes)" +
               tee("c.toml"),
           "",
           {{"c.toml", "p = { x = 2, y = 5 }\n"}},
           with({{"c.toml", "p = { x = 2, y = 2 }\n"}})},
          {"dry run counts",
           within("src/e.rs", "f", "x()", "y()", R"(,"replace_all":true,"dry_run":true)"),
           text_safe(kDry, "src/e.rs:1") + "\n[DRY RUN] Would edit within `f` in src/e.rs (3 replacement(s))",
           "",
           {{"src/e.rs", three}},
           with({{"src/e.rs", three}})},
          {"other indentation still matches and takes the file's",
           within("src/g.rs", "g", "let a = 1;\nlet b = 2;", "let a = 3;\nlet b = 4;"),
           text_safe(kWritten, "src/g.rs:1") + "\nsrc/g.rs — edited within `g` (1 replacement(s), 40 → 40 bytes)" +
               tee("src/g.rs"),
           "",
           {{"src/g.rs", "fn g() {\n    let a = 3;\n    let b = 4;\n}\n"}},
           with({{"src/g.rs", "fn g() {\n    let a = 1;\n    let b = 2;\n}\n"}})},
          {"the doc comment belongs to the scope",
           within("src/lib.rs", "add", "Adds.", "Sums up."),
           text_safe(kWritten, "src/lib.rs:2") +
               "\nsrc/lib.rs — edited within `add` (1 replacement(s), 57 → 60 bytes)" + tee("src/lib.rs"),
           "",
           {{"src/lib.rs",
             "/// Sums up.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> "
             "i32 {\n    a - b\n}\n"}}},
          {"LF texts match in a CRLF file and are written CRLF",
           within("src/w.rs", "a", "{\n    1", "{\n    2\n    3"),
           text_safe(kWritten, "src/w.rs:1") + "\nsrc/w.rs — edited within `a` (1 replacement(s), 18 → 25 bytes)" +
               tee("src/w.rs") +
               "\nwarning: the file no longer parses: tree-sitter: syntax error near `3` (line 3, column 5)",
           "",
           {{"src/w.rs", "fn a() {\r\n    2\r\n    3\r\n}\r\n"}},
           with({{"src/w.rs", "fn a() {\r\n    1\r\n}\r\n"}})},
          {"a dry run that finds nothing answers the not-found text",
           within("src/cfg.rs", "load", "zzz", "y", R"(,"dry_run":true)"),
           "Error: `zzz` not found within symbol `load`. The symbol body is (16 bytes):\n```\npub fn load() {}\n```",
           "",
           {{"src/cfg.rs", kCfg}}},
          {"a long body shows its first 800 bytes",
           within("src/big.rs", "big", "zzz", "y"),
           "Error: `zzz` not found within symbol `big`. The symbol body is (1000 bytes):\n```\n" + big.substr(0, 800) +
               "\n... (200 more bytes)\n```",
           "",
           {{"src/big.rs", big + "\n"}},
           with({{"src/big.rs", big + "\n"}})},
          {"a JSON value can be edited",
           within("p.json", "name", "demo", "demo2"),
           text_safe(kWritten, "p.json:2") + "\np.json — edited within `name` (1 replacement(s), 14 → 15 bytes)" +
               tee("p.json"),
           "",
           {{"p.json", "{\n  \"name\": \"demo2\"\n}\n"}},
           with({{"p.json", "{\n  \"name\": \"demo\"\n}\n"}})},
          {"a YAML value can be edited",
           within("config.yaml", "name", "demo", "demo2"),
           text_safe(kWritten, "config.yaml:1") +
               "\nconfig.yaml — edited within `name` (1 replacement(s), 11 → 12 bytes)" + tee("config.yaml"),
           "",
           {{"config.yaml", "name: demo2\n"}}},
      });
}

// The forms of a path that name an indexed file other than by its key, and
// paths out of the root, answer before anything is resolved or written.
TEST(SingleSymbolTools, PathsAreLookedUpAsSent) {
  // Each second part starts with a comma and ends with the closing brace, because the path is put
  // in front of it when the call is made. All four name the existing symbol `load`, so a path that
  // was accepted by mistake would really change the file.
  const std::vector<std::pair<const char*, std::string>> tools = {
      {"replace_symbol_body", R"(,"name":"load","new_body":"fn load() {}"})"},
      {"insert_symbol", R"(,"name":"load","content":"fn x() {}"})"},
      {"delete_symbol", R"(,"name":"load"})"},
      {"edit_within_symbol", R"(,"name":"load","old_text":"{}","new_text":"{ }"})"},
  };
  // One server serves all sixteen calls. That works because none of them may change anything, and
  // the two checks after the loops confirm it for the whole series.
  EditServer s;
  // Four spellings that lead to the indexed file `src/cfg.rs`: a leading dot, backslashes, the
  // absolute path, and a way out of the root and back in. None equals the index key, so each is
  // answered as not found, with the path quoted just as it was sent.
  const std::vector<std::string> paths = {"./src/cfg.rs", "src\\cfg.rs", (s.root() / "src/cfg.rs").string(),
                                          "../repo/src/cfg.rs"};
  for (const auto& [tool, rest] : tools) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(tool) + " " + path);
      EditAnswer a = s.call(tool, R"({"path":)" + json_text(path) + rest);
      EXPECT_EQ(a.text, "File not found: " + path);
      EXPECT_FALSE(a.is_error);
    }
  }
  EXPECT_EQ(s.disk("src/cfg.rs"), kCfg);
  EXPECT_EQ(s.git_status(), "");
}

// One way of stopping the pipeline early, with the answer it must give. Both members are functions
// of the server because the state to disturb, and the root directory named in one of the answers,
// exist only once a server has been made.
struct GateRow {
  const char* behaviour;
  std::function<void(EditServer&)> arrange;
  std::function<std::string(EditServer&)> text;  // the answer's start
};

// Every gate of the pipeline before the work, for each of the four tools:
// its own text, no write, nothing stored for replay.
TEST(SingleSymbolTools, GatesAnswerBeforeTheWork) {
  // Each call carries an idempotency key on purpose. Without one, the check that nothing was
  // stored would hold no matter how far the call had got.
  const std::vector<std::pair<const char*, std::string>> tools = {
      {"replace_symbol_body", R"({"path":"src/cfg.rs","name":"load","new_body":"fn load() {}","idempotency_key":"k"})"},
      {"insert_symbol", R"({"path":"src/cfg.rs","name":"load","content":"fn x() {}","idempotency_key":"k"})"},
      {"delete_symbol", R"({"path":"src/cfg.rs","name":"load","idempotency_key":"k"})"},
      {"edit_within_symbol",
       R"({"path":"src/cfg.rs","name":"load","old_text":"{}","new_text":"{ }","idempotency_key":"k"})"},
  };
  // Wraps a constant text as the function that GateRow expects. The inner lambda captures the
  // string by value, because it runs after this call has returned.
  auto fixed = [](std::string t) { return [t](EditServer&) { return t; }; };
  const std::vector<GateRow> rows = {
      {"index loading", [](EditServer& s) { s.state().set({IndexState::Loading, std::nullopt}); },
       fixed("Index is loading... try again shortly.")},
      {"index degraded", [](EditServer& s) { s.state().set({IndexState::Degraded, "3 parse failures"}); },
       fixed("Index degraded: ")},
      {"no repository root", [](EditServer& s) { s.server().repo_root->root.reset(); },
       fixed("Error: no repository root configured.")},
      {"file gone from disk",
       [](EditServer& s) { std::filesystem::remove(s.root() / "src/cfg.rs"); },
       [](EditServer& s) { return "Error: file not found at " + (s.root() / "src/cfg.rs").string(); }},
      {"untrusted configuration under enforce",
       [](EditServer& s) {
         std::filesystem::create_directories(s.root() / ".tessarin");
         std::ofstream(s.root() / ".tessarin" / "config.toml") << "x = 1\n";
       },
       fixed("ProjectConfigTrustEnforced: status=")},
  };
  for (const auto& [tool, args] : tools) {
    for (const GateRow& row : rows) {
      SCOPED_TRACE(std::string(tool) + ": " + row.behaviour);
      EditServer s;
      // Trust enforcement is switched on for all rows, although just the last one writes a
      // configuration file. The rows before it thus also show that the mode by itself blocks
      // nothing when the project has no configuration.
      EnvScope mode(EnvScope::Vars{{"TESSARIN_PROJECT_CONFIG_TRUST_MODE", "enforce"}});
      const bool had_file = std::filesystem::exists(s.root() / "src/cfg.rs");
      row.arrange(s);
      const bool has_file = std::filesystem::exists(s.root() / "src/cfg.rs");
      EditAnswer a = s.call(tool, args);
      // Computed after the call and compared as a prefix. Some answers go on with details that the
      // row leaves open, such as the text that follows `Index degraded: `.
      const std::string want = row.text(s);
      EXPECT_EQ(a.text.substr(0, want.size()), want) << a.text;
      // The file is expected to keep its bytes unless the row itself removed it. In that case
      // there is no disk content to compare, and the index must have dropped its entry in the
      // course of the call.
      if (had_file && has_file) {
        EXPECT_EQ(s.disk("src/cfg.rs"), kCfg);
      } else {
        EXPECT_EQ(s.indexed("src/cfg.rs"), "<not indexed>") << "a vanished file leaves the index";
      }
      EXPECT_FALSE(s.has_data("idempotency/records")) << "nothing before the idempotency gate is stored";
    }
  }
}

// A NUL byte or a run of control characters near the top would make the
// next load read the file as binary and leave it out of the index.
TEST(SingleSymbolTools, ContentThatWouldReadAsBinaryIsRefusedUnwritten) {
  const std::string refusal =
      "Error writing src/cfg.rs: the new content has a NUL byte, invalid UTF-8 or mostly control characters in its "
      "first 8192 bytes, so the file would read as binary and leave the index; nothing was written";
  const std::string controls = nlohmann::json(std::string(200, '\x01')).dump();
  const std::pair<const char*, std::string> rows[] = {
      {"replace_symbol_body", R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() { \u0000 }"})"},
      {"edit_within_symbol", R"({"path":"src/cfg.rs","name":"load","old_text":"{}","new_text":"{\u0000}"})"},
      {"insert_symbol", R"({"path":"src/cfg.rs","name":"load","content":)" + controls + "}"},
  };
  for (const auto& [tool, args] : rows) {
    SCOPED_TRACE(tool);
    EditServer s;
    EditAnswer a = s.call(tool, args);
    EXPECT_EQ(a.text, refusal);
    EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load() {}\n");
    EXPECT_EQ(s.indexed("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load() {}\n");
  }
  // Text characters of every kind still go in.
  EditServer s;
  // The counterpart to the refusals: a letter outside ASCII and a tab are ordinary text. The
  // escape for é has to arrive on disk as its two UTF-8 bytes, C3 A9.
  EditAnswer a = s.call("replace_symbol_body", R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() { \"\u00e9\t\" }"})");
  EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load() { \"\xC3\xA9\t\" }\n") << a.text;
}

TEST(SingleSymbolTools, FileChangedOnDiskIsReindexedFirst) {
  EditServer s;
  // `fresh` exists only in the new disk content, so deleting it can succeed only if the file is
  // indexed again before the symbol is looked up.
  s.change_on_disk("src/cfg.rs", "pub fn load() {}\n\npub fn fresh() {}\n");
  EditAnswer a = s.call("delete_symbol", R"({"path":"src/cfg.rs","name":"fresh"})");
  EXPECT_EQ(without_tee_times(a.text), footer(false, "disk-refreshed", kWritten, "src/cfg.rs:3") +
                                           "\nsrc/cfg.rs — deleted fn `fresh` (17 bytes)" + tee("src/cfg.rs"));
  EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn load() {}\n\n");
  EXPECT_EQ(s.indexed("src/cfg.rs"), "pub fn load() {}\n\n");
}

// A change that keeps a trusted time and the size passes the time check;
// the write holds to the bytes the edit was computed from and refuses.
TEST(SingleSymbolTools, SameSecondChangeIsNotOverwritten) {
  EditServer s;
  // One letter differs, so the length stays the same and neither size nor time betrays the change.
  // The changed function is not the one being edited: a write based on the old bytes would
  // silently bring `parse_config` back.
  const std::string changed = "pub fn parse_confiX() {}\n\npub fn load() {}\n";
  s.change_keeping_time_and_size("src/cfg.rs", changed);

  const std::string args = R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() { 3 }","idempotency_key":"k"})";
  EditAnswer refused = s.call("replace_symbol_body", args);
  EXPECT_EQ(refused.text,
            "Error writing src/cfg.rs: file changed on disk since it was indexed; nothing was written");
  EXPECT_EQ(refused.status, status("internal_failure", "internal_failure"));
  EXPECT_EQ(s.disk("src/cfg.rs"), changed) << "the other writer's bytes stay";
  EXPECT_EQ(s.indexed("src/cfg.rs"), changed) << "the index caught up";

  // The same key and the same arguments as the refused call. Had the refusal been stored, this
  // would replay the error; instead the edit runs against the refreshed index and keeps the other
  // writer's `parse_confiX`.
  EditAnswer retried = s.call("replace_symbol_body", args);
  EXPECT_EQ(retried.status, status("success", "found")) << "the key was released: " << retried.text;
  EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_confiX() {}\n\npub fn load() { 3 }\n");
}

// A full disk or the file-size limit releases the key like a change on
// disk does; another write failure is stored and replayed.
TEST(SingleSymbolTools, AWriteARetryMayGetPastReleasesTheKey) {
  // Each pair holds the error to inject and whether the key must be free afterwards. With ENOSPC
  // and EFBIG the second call does the work; with EIO it has to return the first answer again.
  const std::pair<int, bool> rows[] = {{ENOSPC, true}, {EFBIG, true}, {EIO, false}};
  for (const auto& [fault, released] : rows) {
    SCOPED_TRACE(std::strerror(fault));
    EditServer s;
    const std::string args =
        R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() { 3 }","idempotency_key":"k"})";
    // The key's reservation is written first, then the file.
    auto writes = std::make_shared<std::atomic<int>>(0);
    // The count goes up only at Write steps, since the step is compared first. The value 0 is the
    // key's reservation, which must succeed, and 1 is the source file, which gets the fault; later
    // writes pass. The counter is shared so that copies of the callback count together.
    platform::set_atomic_replace_fault_for_testing([writes, fault](platform::AtomicReplaceStep at) {
      return at == platform::AtomicReplaceStep::Write && (*writes)++ == 1 ? fault : 0;
    });
    EditAnswer failed = s.call("replace_symbol_body", args);
    // The fault is removed before the retry. In the EIO row this gives the check its force: the
    // write could now succeed, so getting the same error again shows that the stored answer was
    // replayed.
    platform::set_atomic_replace_fault_for_testing(nullptr);
    EXPECT_EQ(failed.text, fmt::format("Error writing src/cfg.rs: {}", std::strerror(fault)));
    EXPECT_EQ(s.disk("src/cfg.rs"), kCfg);
    EditAnswer again = s.call("replace_symbol_body", args);
    if (released) {
      EXPECT_EQ(again.status, status("success", "found")) << again.text;
      EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load() { 3 }\n");
    } else {
      EXPECT_EQ(again.text, failed.text);
      EXPECT_EQ(s.disk("src/cfg.rs"), kCfg);
    }
  }
}

// An edit that leaves a file that parsed unparseable still succeeds, and
// says so on a line of its own; one that did not parse before gets none.
TEST(SingleSymbolTools, AnEditThatBreaksTheParseSaysSo) {
  EditServer s;
  EditAnswer broken =
      s.call("replace_symbol_body", R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() { let = ; }"})");
  EXPECT_EQ(broken.status, status("success", "found")) << broken.text;
  // Matching the end of the answer fixes the order too: the snapshot note comes first and the
  // warning is the last line.
  EXPECT_TRUE(
      broken.text.ends_with(" before this write.\nwarning: the file no longer parses: tree-sitter: syntax error near "
                            "`let =` (line 3, column 17)"))
      << broken.text;
  EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_config() {}\n\npub fn load() { let = ; }\n");
  // This edit is sound, but the file still holds the broken `load` from the first one. The warning
  // is about files that parsed before the edit, so it must not be repeated for damage that was
  // already there.
  EditAnswer fine = s.call("replace_symbol_body",
                           R"({"path":"src/cfg.rs","name":"parse_config","new_body":"pub fn parse_config() { 1 }"})");
  EXPECT_EQ(fine.text.find("warning: the file no longer parses"), std::string::npos) << fine.text;
}

// A test hook that routes only while a test has armed it.
class ArmedRouteHook : public live_index::FeatureHook {
 public:
  using Route = std::function<Result<live_index::WriteRoute>(const live_index::WriteRouteRequest&)>;
  // Creates and registers the hook once for the whole process, on first use. The shared_ptr made
  // here goes out of scope at once, so the raw pointer relies on the registry keeping its own
  // copy. The hook stays registered between tests and is kept inactive by having no route.
  static ArmedRouteHook& instance() {
    static auto* hook = [] {
      auto owned = std::make_shared<ArmedRouteHook>();
      live_index::register_feature_hook(owned);
      return owned.get();
    }();
    return *hook;
  }
  void arm(Route route) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
  }
  void disarm() { arm(nullptr); }
  // Tells whether a test has armed a route. After disarm this is false again, so the registered
  // hook stands aside for the tests that don't use it.
  bool routes() const override {
    std::lock_guard lock(mu_);
    return route_ != nullptr;
  }
  Result<live_index::WriteRoute> route_write(const live_index::WriteRouteRequest& request) const override {
    // The route is copied under the lock and called after the lock is released. std::mutex is not
    // recursive, so a route that armed or disarmed the hook from inside the call would otherwise
    // block itself.
    Route route;
    {
      std::lock_guard lock(mu_);
      route = route_;
    }
    // The hook may be disarmed between a call of routes() and this point. The copy is then empty,
    // and calling an empty std::function would throw, so the request gets the in-place route
    // instead.
    return route ? route(request) : live_index::identity_write_route(request);
  }

 private:
  // Guards route_, which the test thread sets while an edit may be reading it on another thread.
  // It is mutable because both readers are const methods.
  mutable std::mutex mu_;
  Route route_;
};

// Arms the shared hook for one scope and disarms it on the way out, also when a failed ASSERT
// returns early. Routes often capture a test's locals by reference, so declare this after them: it
// is then destroyed first. Disarming clears the route and does not bring back an earlier one, so
// two of these must not be nested.
struct Armed {
  explicit Armed(ArmedRouteHook::Route route) { ArmedRouteHook::instance().arm(std::move(route)); }
  ~Armed() { ArmedRouteHook::instance().disarm(); }
};

// Reads back what was stored under a key, looked up by the key's hash, and copies out the answer
// if the caller asks for it. A record without an answer gives an empty text.
edit_safety::ReplayStatus stored_status(EditServer& s, const std::string& key, std::string* text = nullptr) {
  auto dirs = edit_safety::ensure_idempotency_dirs(s.root());
  EXPECT_TRUE(dirs.ok());
  auto record = edit_safety::load_replay_record(*dirs, edit_safety::idempotency_key_hash(key));
  EXPECT_TRUE(record.ok()) << record.error().text();
  // A missing record has already failed the test on the line above. Reserved is returned just to
  // have a value, and none of the callers expects it, so their own comparison fails as well.
  if (!record.ok()) return edit_safety::ReplayStatus::Reserved;
  if (text) *text = record->response_text.value_or("");
  return record->status;
}

// True for a record in any state, finished and failed ones included, not just a pending
// reservation. Unlike stored_status it treats a missing record as a normal result, so it can be
// used to show that a key is free.
bool key_reserved(EditServer& s, const std::string& key) {
  auto dirs = edit_safety::ensure_idempotency_dirs(s.root());
  return dirs.ok() && edit_safety::load_replay_record(*dirs, edit_safety::idempotency_key_hash(key)).ok();
}

TEST(SingleSymbolTools, KeyedCallsAreAppliedOnceAndFailuresStored) {
  // The arguments lack their closing brace so that each step below can add its own key and
  // options. Each edit changes the file visibly, which lets the test tell a replay from a second
  // run.
  const std::vector<std::pair<const char*, std::string>> tools = {
      {"replace_symbol_body", R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() { 1 }")"},
      {"insert_symbol", R"({"path":"src/cfg.rs","name":"load","content":"pub fn more() {}")"},
      {"delete_symbol", R"({"path":"src/cfg.rs","name":"load")"},
      {"edit_within_symbol", R"({"path":"src/cfg.rs","name":"load","old_text":"{}","new_text":"{ 1 }")"},
  };
  for (const auto& [tool, args] : tools) {
    SCOPED_TRACE(tool);
    EditServer s;
    // Uses the key that the real call takes next. If the dry run had claimed it, the following
    // call would replay or conflict instead of writing.
    EditAnswer dry = s.call(tool, args + R"(,"dry_run":true,"idempotency_key":"once"})");
    EXPECT_FALSE(key_reserved(s, "once")) << "a dry run reserves nothing: " << dry.text;

    EditAnswer first = s.call(tool, args + R"(,"idempotency_key":"once"})");
    const std::string after = s.disk("src/cfg.rs");
    // Makes sure that the first call did write. Otherwise the comparison after the replay would
    // compare two unchanged files and prove nothing.
    ASSERT_NE(after, kCfg) << first.text;
    // Running the edit again would give a different outcome: the insertion would be there twice,
    // and the deleted symbol would no longer be found. An equal answer and equal bytes therefore
    // mean that the stored result was returned.
    EditAnswer again = s.call(tool, args + R"(,"idempotency_key":"once"})");
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(s.disk("src/cfg.rs"), after) << "a replay writes nothing";
    std::string stored;
    EXPECT_EQ(stored_status(s, "once", &stored), edit_safety::ReplayStatus::Completed);
    EXPECT_EQ(stored, first.text);

    // Spelling out `"dry_run":false` asks for the same thing as leaving it out, yet the arguments
    // differ from those stored with the key. The key belongs to the request as sent, so the answer
    // is a conflict and not a replay.
    EditAnswer other = s.call(tool, args + R"(,"dry_run":false,"idempotency_key":"once"})");
    EXPECT_EQ(other.text.rfind("Idempotency conflict:", 0), 0u) << other.text;

    std::string missing = args;
    // The 13 is the length of `"name":"load"`, quotes and colon included, so exactly that pair is
    // exchanged and the rest of the arguments stays valid.
    missing.replace(missing.find(R"("name":"load")"), 13, R"("name":"nosuch")");
    missing += R"(,"idempotency_key":"bad"})";
    EditAnswer failed = s.call(tool, missing);
    EXPECT_EQ(failed.text, "Symbol not found: nosuch");
    EXPECT_EQ(stored_status(s, "bad", &stored), edit_safety::ReplayStatus::Failed);
    EXPECT_EQ(stored, failed.text);
    EXPECT_EQ(s.call(tool, missing).text, failed.text) << "a failed outcome is replayed";
  }
}

TEST(SingleSymbolTools, RouteFailureIsStoredAndStateStopReleasesTheKey) {
  EditServer s;
  {
    // A route that fails outright. The key has been reserved by then, and the failure counts as
    // the outcome of the call, so it is stored under the key.
    Armed refuse([](const live_index::WriteRouteRequest&) -> Result<live_index::WriteRoute> {
      return Error(std::string("worktree routing refused by policy"));
    });
    EditAnswer a = s.call("delete_symbol", R"({"path":"src/cfg.rs","name":"load","idempotency_key":"r"})");
    EXPECT_EQ(a.text, "Error: worktree routing refused by policy");
    EXPECT_EQ(stored_status(s, "r"), edit_safety::ReplayStatus::Failed);
  }
  {
    // The index starts loading between the two looks at it.
    Armed reload([&s](const live_index::WriteRouteRequest& request) -> Result<live_index::WriteRoute> {
      // Routing runs after the first look at the index state and before the second, which makes
      // the route a convenient place to change the state in between. The route itself then
      // succeeds, so the state is what stops the call.
      s.state().set({IndexState::Loading, std::nullopt});
      return live_index::identity_write_route(request);
    });
    EditAnswer a = s.call("delete_symbol", R"({"path":"src/cfg.rs","name":"load","idempotency_key":"k"})");
    EXPECT_EQ(a.text, "Index is loading... try again shortly.");
    EXPECT_FALSE(key_reserved(s, "k")) << "the reservation is released, not stranded";
  }
  // The route set the state to Loading and it stays so after the hook is disarmed. It has to be
  // put back by hand before the retry can pass the first gate.
  s.state().set({IndexState::Ready, std::nullopt});
  // The same key as the call that was stopped. It can do the work now because the reservation was
  // released; a stranded one would have kept this call from running.
  EditAnswer retried = s.call("delete_symbol", R"({"path":"src/cfg.rs","name":"load","idempotency_key":"k"})");
  EXPECT_EQ(retried.text.rfind("Edit safety: ", 0), 0u) << retried.text;
  EXPECT_EQ(s.disk("src/cfg.rs"), "pub fn parse_config() {}\n\n");
}

// A write rerouted into a worktree is computed from the indexed bytes: a
// worktree copy that the branch changed is refused, never overwritten.
TEST(SingleSymbolTools, AReroutedEditNeverReplacesAChangedWorktreeCopy) {
  EditServer s;
  testkit::TempDir worktree;
  const std::filesystem::path copy = worktree.path() / "src/cfg.rs";
  std::filesystem::create_directories(copy.parent_path());
  // Starts from the in-place route and changes just the target and the flag, so the remaining
  // fields stay as the pipeline expects them. The `/w` sent with the calls need not exist, as this
  // route picks the target whatever the request says.
  Armed reroute([&](const live_index::WriteRouteRequest& request) -> Result<live_index::WriteRoute> {
    live_index::WriteRoute route = live_index::identity_write_route(request);
    route.wrote_to = copy;
    route.rerouted = true;
    return route;
  });
  const std::string branch = "pub fn parse_config() { branch_work(); }\n\npub fn load() {}\n";
  std::ofstream(copy) << branch;
  EditAnswer refused = s.call("delete_symbol", R"({"path":"src/cfg.rs","name":"load","working_directory":"/w"})");
  // The branch changed `parse_config`, not the `load` being deleted. The whole file is still
  // refused: the new content is computed from the indexed bytes, and writing it would drop the
  // branch's `branch_work()` call.
  EXPECT_NE(refused.text.find(std::string(edit::kChangedOnDisk)), std::string::npos) << refused.text;
  std::ifstream in(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), branch);

  // Gives the worktree copy the same bytes as the project's file, which the refused call left
  // alone. The precondition of the write now holds, so the same request goes through.
  std::ofstream(copy, std::ios::trunc) << s.disk("src/cfg.rs");
  EditAnswer landed = s.call("delete_symbol", R"({"path":"src/cfg.rs","name":"load","working_directory":"/w"})");
  EXPECT_EQ(landed.text.rfind("Edit safety: ", 0), 0u) << landed.text;
  std::ifstream again(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "pub fn parse_config() {}\n\n");
}

// The notes after the result line: replace_symbol_body puts the snapshot
// note before the route lines, the other three after them.
TEST(SingleSymbolTools, NotesOrderAndTrustWarningLast) {
  EditServer s;
  // Routes the write to the project's own file. Its purpose is to make the route lines appear in
  // the answers while the edits land in the usual place.
  Armed in_place([](const live_index::WriteRouteRequest& r) { return live_index::identity_write_route(r); });
  std::filesystem::create_directories(s.root() / ".tessarin");
  // Trust mode is not set to enforce here, so a project configuration leads to a warning at the
  // end of the answer and the edit goes ahead.
  std::ofstream(s.root() / ".tessarin" / "config.toml") << "x = 1\n";
  const std::string abs = (s.root() / "src/cfg.rs").string();
  // Both paths are the same absolute path, because an in-place route writes the very file that is
  // indexed. The numbered placeholder lets one argument fill both.
  const std::string route = fmt::format("\nworking_directory: /w\nrerouted: false\nwrote_to: {0}\nindexed_path: {0}", abs);
  struct Case {
    const char* tool;
    std::string args;
    std::string result;
  };
  // The cases share one server and build on each other, so their order matters. The first puts the
  // same 16 bytes back, the second inserts `x` with 13 bytes, the third adds a blank and makes it
  // 14, and the last deletes those 14. Moving a case changes the sizes or leaves `x` missing.
  const std::vector<Case> cases = {
      {"replace_symbol_body",
       R"({"path":"src/cfg.rs","name":"load","new_body":"pub fn load() {}","working_directory":"/w"})",
       "\nsrc/cfg.rs — replaced fn `load` (16 → 16 bytes)" + tee("src/cfg.rs") + route},
      {"insert_symbol", R"({"path":"src/cfg.rs","name":"load","content":"pub fn x() {}","working_directory":"/w"})",
       "\nsrc/cfg.rs — inserted after `load` (13 bytes)" + route + tee("src/cfg.rs")},
      {"edit_within_symbol",
       R"({"path":"src/cfg.rs","name":"x","old_text":"{}","new_text":"{ }","working_directory":"/w"})",
       "\nsrc/cfg.rs — edited within `x` (1 replacement(s), 13 → 14 bytes)" + route + tee("src/cfg.rs")},
      {"delete_symbol", R"({"path":"src/cfg.rs","name":"x","working_directory":"/w"})",
       "\nsrc/cfg.rs — deleted fn `x` (14 bytes)" + route + tee("src/cfg.rs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EditAnswer a = s.call(c.tool, c.args);
    const std::string text = without_tee_times(a.text);
    const std::size_t result_at = text.find("\nsrc/cfg.rs — ");
    const std::size_t warning_at = text.find("\nProjectConfigTrustWarning: status=");
    ASSERT_NE(result_at, std::string::npos) << text;
    ASSERT_NE(warning_at, std::string::npos) << text;
    // Cutting from the result line to the warning covers the result, the snapshot note and the
    // route lines in one comparison, so their order is checked along with their text.
    EXPECT_EQ(text.substr(result_at, warning_at - result_at), c.result);
    EXPECT_EQ(text.find('\n', warning_at + 1), std::string::npos) << "the warning is the last line";
  }
}

// Eight edits run side by side, each on its own file. None may fail because of the others, and the
// index must end up with all eight new contents, not just those of the last one to finish.
TEST(SingleSymbolTools, EightEditsAtOnce) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) files[fmt::format("src/f{}.rs", i)] = fmt::format("pub fn f{}() {{}}\n", i);
  EditServer s(files);
  std::vector<std::future<EditAnswer>> running;
  for (int i = 0; i < 8; ++i) {
    const char* tool = i % 2 ? "replace_symbol_body" : "edit_within_symbol";
    // The doubled braces become single ones. For i = 2 the old text is `{}` and the new one `{ 2
    // }`; odd files get the whole function as a body. Both ways end in the same form, so one
    // expectation serves all eight files.
    const std::string args =
        i % 2 ? fmt::format(R"({{"path":"src/f{0}.rs","name":"f{0}","new_body":"pub fn f{0}() {{ {0} }}"}})", i)
              : fmt::format(R"({{"path":"src/f{0}.rs","name":"f{0}","old_text":"{{}}","new_text":"{{ {0} }}"}})", i);
    // Starting a coroutine with use_future returns at once with a future. All eight edits are thus
    // under way before the first result is awaited in the next loop.
    running.push_back(asio::co_spawn(s.rt().executor(), s.call_async(tool, args), asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    // Waits for this edit to finish, and rethrows an exception that escaped from it, so the disk
    // and the index are read only after the file's own edit is done.
    EditAnswer a = running[i].get();
    EXPECT_EQ(a.text.rfind("Edit safety: ", 0), 0u) << a.text;
    EXPECT_EQ(s.disk(fmt::format("src/f{}.rs", i)), fmt::format("pub fn f{0}() {{ {0} }}\n", i));
    EXPECT_EQ(s.indexed(fmt::format("src/f{}.rs", i)), fmt::format("pub fn f{0}() {{ {0} }}\n", i));
  }
}

TEST(SingleSymbolPipeline, EditSafetyByLanguage) {
  using L = parsing::LanguageId;
  struct Case {
    L language;
    EditSafety available;
  };
  // TOML and Env files count as structurally editable while JSON and YAML do not, which agrees
  // with the refusals in the transcripts. The value 40 shows that a number the table of languages
  // does not know gets the lower level.
  const std::vector<Case> cases = {
      {L::Rust, EditSafety::StructuralEditSafe}, {L::Elixir, EditSafety::StructuralEditSafe},
      {L::Json, EditSafety::TextEditSafe},       {L::Yaml, EditSafety::TextEditSafe},
      {L::Markdown, EditSafety::TextEditSafe},   {L::Toml, EditSafety::StructuralEditSafe},
      {L::Env, EditSafety::StructuralEditSafe},  {L::Html, EditSafety::TextEditSafe},
      {L::Css, EditSafety::TextEditSafe},        {L::Scss, EditSafety::TextEditSafe},
      {static_cast<L>(40), EditSafety::TextEditSafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    EXPECT_EQ(available_edit_safety(c.language), c.available);
    // An empty result means that the edit may go ahead. Requiring just the text level has to pass
    // for each language in the table, 40 included.
    EXPECT_FALSE(check_edit_safety(c.language, EditSafety::TextEditSafe, "edit_within_symbol"));
    // Requiring the structural level gives a refusal exactly where the language offers the text
    // level, so this ties check_edit_safety to the level that available_edit_safety reports.
    EXPECT_EQ(check_edit_safety(c.language, EditSafety::StructuralEditSafe, "t").has_value(),
              c.available == EditSafety::TextEditSafe);
  }
  EXPECT_EQ(*check_edit_safety(static_cast<L>(40), EditSafety::StructuralEditSafe, "delete_symbol"),
            "delete_symbol: edit safety blocked\nRequired safety: structural-edit-safe\nAvailable safety: "
            "text-edit-safe\nLanguage: unknown\nSuggested next step: use edit_within_symbol for scoped text "
            "replacements, or the built-in Edit tool for raw text edits.");
}

TEST(SingleSymbolPipeline, AnchorAndFirstLine) {
  // Stored lines count from 0 and printed ones from 1, so 0 becomes 1. Adding 1 to the largest
  // 32-bit value would wrap to 0; it must stay at 4294967295 instead.
  EXPECT_EQ(format_symbol_anchor("src/a.rs", 0), "src/a.rs:1");
  EXPECT_EQ(format_symbol_anchor("src/a.rs", 4294967295u), "src/a.rs:4294967295");
  // A carriage return is dropped only as part of a CRLF pair. `fn a()\r` has no line feed, so the
  // `\r` stays. A text that starts with a line break has an empty first line.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"", ""}, {"fn a()", "fn a()"}, {"fn a() {\r\n}", "fn a() {"}, {"fn a()\r", "fn a()\r"}, {"\nx", ""}};
  for (const auto& [text, first] : lines) EXPECT_EQ(first_line_of(text), first) << text;
  // Without references there is no heading either, so the result can be appended to an answer
  // unconditionally. The next check covers a reference outside any symbol, which is printed
  // without the `(in ...)` part.
  EXPECT_EQ(format_reference_check_list("f", {}), "");
  EXPECT_EQ(format_reference_check_list("f", {{"a.rs", 3, "g"}, {"b.rs", 1, std::nullopt}}),
            "\n[!] Signature of `f` may have changed — 2 reference(s) to check:\n  a.rs:3 (in g)\n  b.rs:1\n");
}

}  // namespace
}  // namespace tessarin::tools::edit_tools

namespace tessarin::tools::edit_tools {
namespace {

// A symbol whose later lines all carry its first line's indentation comes
// back byte for byte when it is replaced by its own dedented text.
std::optional<std::string> dedented_body(std::string_view content, const parsing::SymbolRecord& s) {
  // A symbol at byte 0 has nothing before it. Without this test, byte_start - 1 would wrap to a
  // huge position and rfind would return the last line break of the file.
  const std::size_t nl = s.byte_start == 0 ? std::string_view::npos : content.rfind('\n', s.byte_start - 1);
  const std::size_t line = nl == std::string_view::npos ? 0 : nl + 1;
  const std::string_view indent = content.substr(line, s.byte_start - line);
  // Something other than blanks stands before the symbol on its line, so there is no plain
  // indentation to remove and restore.
  if (indent.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  const std::string_view text = content.substr(s.byte_start, s.byte_end - s.byte_start);
  // Carriage returns are left out because the tool adapts line ends. A text that starts with a
  // comment could be taken for a body that brings its own doc comment, and would then replace the
  // comment above the symbol too.
  if (text.find('\r') != std::string_view::npos || text.starts_with("//") || text.starts_with("/*")) {
    return std::nullopt;
  }
  std::string body;
  std::size_t at = 0;
  // Takes the text line by line and removes the indentation from all but the first line, whose
  // indentation lies before byte_start. With four spaces, the lines `int f() {`, `      return 1;`
  // and `    }` become `int f() {`, `  return 1;` and `}`. Empty lines are copied as they are.
  for (bool first = true; at <= text.size(); first = false) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view piece = text.substr(at, end - at);
    if (!first && !piece.empty()) {
      // A line with less indentation cannot be restored from dedented text. Neither can one that
      // consists of the indentation alone: it would become empty here, and empty lines get no
      // indentation when the body is written.
      if (!piece.starts_with(indent) || piece.size() == indent.size()) return std::nullopt;
      piece.remove_prefix(indent.size());
    }
    body += piece;
    // The last piece ends at the end of the text and not at a line break, so leaving here keeps a
    // line break from being added that the symbol did not have.
    if (end == text.size()) break;
    body += '\n';
    at = end + 1;
  }
  return body;
}

// Uses the project's own edit sources as a large sample of real code. Replacing a symbol with its
// own dedented text must give back the same file, which exercises finding the range, the doc
// comment rule and the indentation together.
TEST(ReplaceSymbolBodyTool, OwnDedentedTextLeavesThisRepositoryUnchanged) {
  std::map<std::string, std::string> files;
  // The directory iterator does not descend, so the nested folder is named separately. The folder
  // is kept in the key, which keeps files of the same name apart.
  for (const char* folder : {"src/tools/edit/apply", "src/tools/edit"}) {
    for (const auto& entry : std::filesystem::directory_iterator(testkit::source_dir() / folder)) {
      if (!entry.is_regular_file()) continue;
      auto bytes = platform::read_file(entry.path());
      ASSERT_TRUE(bytes.ok());
      files[std::string(folder) + "/" + entry.path().filename().string()] = *bytes;
    }
  }
  EditServer s(files);
  std::size_t replaced = 0;
  for (const auto& [path, bytes] : files) {
    // This entry is fetched once per file and used for all of the file's symbols. Its offsets and
    // lines stay right after each edit because the edit must leave the bytes as they were, and the
    // check below stops the test if it does not.
    const auto file = live_index::get_file(*live_index::load_live_index(*s.server().shared_index), path);
    ASSERT_TRUE(file) << path;
    for (const parsing::SymbolRecord& symbol : file->symbols) {
      // Leaves the loop over this file's symbols only. The outer loop goes on, but each later file
      // stops here at its first symbol, so the limit holds for the whole run.
      if (replaced == 200) break;
      const auto body = dedented_body(file->content, symbol);
      if (!body) continue;
      // line_start counts from 0 and symbol_line from 1. Sending the line settles which definition
      // is meant when a name occurs several times in a file.
      nlohmann::json args = {{"path", path},
                             {"name", symbol.name},
                             {"symbol_line", symbol.line_start + 1},
                             {"new_body", *body}};
      EditAnswer a = s.call("replace_symbol_body", args.dump());
      // Two symbols of one name on the same line cannot be told apart by symbol_line. They are
      // passed over and not counted.
      if (a.text.starts_with("Ambiguous:")) continue;
      ASSERT_EQ(a.text.rfind("Edit safety: ", 0), 0u) << path << " " << symbol.name.str() << "\n" << a.text;
      ASSERT_EQ(s.disk(path), bytes) << path << " " << symbol.name.str();
      ++replaced;
    }
  }
  // The limit must really be reached. Otherwise the test could pass with few or no replacements,
  // for instance if dedented_body began to turn most symbols down.
  EXPECT_EQ(replaced, 200u);
  EXPECT_EQ(s.git_status(), "");
}

// A large file's edit parses it from scratch once: the string lines of the
// new text start from that tree, the written file's entry re-extracts only
// the replaced method from the two trees, and the entry they give is the one
// a fresh parse of the disk's bytes gives.
TEST(ReplaceSymbolBodyTool, ALargeFileIsParsedOncePerEdit) {
  std::string java = "class Big {\n";
  // Each of the 3000 methods has its own doc comment and name, and with the class around them the
  // file has 3001 symbols. The edited method, m1500, lies in the middle, so there are entries on
  // both sides of it that have to stay right.
  for (int i = 0; i < 3000; ++i) {
    java += fmt::format("    /** Doc {0}. */\n    int m{0}(int a) {{\n        return a + {0};\n    }}\n\n", i);
  }
  java += "}\n";
  EditServer s(with({{"src/Big.java", java}}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Dedented (round 0) or written as get_symbol prints it, the string lines
    // of both the old text and the new one are read, each from the kept tree.
    const std::string in = round == 0 ? "" : "    ";
    // Round 0 sends the body dedented. Rounds 1 and 2 put four more spaces on the lines after the
    // first, as they stand in the file. The round number goes into the text, so each round is a
    // real change, and the string literal gives the code that looks at string lines something to
    // find.
    const std::string body = fmt::format(
        "int m1500(int a) {{\n{1}    String s = \"x{0}\\n\";\n{1}    return a * {0} + s.length();\n{1}}}", round, in);
    // The counters are running totals for the process, so they are read before and after the call
    // and compared by difference.
    const parsing::ReparseCounts before = parsing::reparse_counts();
    const live_index::EditedFileCounts units_before = live_index::edited_file_counts();
    const nlohmann::json args = {{"path", "src/Big.java"}, {"name", "m1500"}, {"new_body", body}};
    EditAnswer a = s.call("replace_symbol_body", args.dump());
    ASSERT_EQ(a.text.rfind("Edit safety: ", 0), 0u) << a.text;
    const parsing::ReparseCounts after = parsing::reparse_counts();
    EXPECT_EQ(after.full - before.full, 1u);
    // The text as written is read once more from the old text's tree only
    // when the string lines read another (a dedented body re-indented).
    EXPECT_EQ(after.incremental - before.incremental + after.reused - before.reused, round == 0 ? 2u : 1u);
    // One more entry was built by replacing a single unit. This rules out the case where the edit
    // gave the right entry by extracting the whole file anew.
    EXPECT_EQ(live_index::edited_file_counts().by_unit - units_before.by_unit, 1u);

    const std::string disk = s.disk("src/Big.java");
    // The dedented and the indented form must reach the disk alike, with eight spaces before
    // `return` and four before the brace.
    ASSERT_NE(disk.find(fmt::format("        return a * {} + s.length();\n    }}\n", round)), std::string::npos);
    const auto file = live_index::get_file(*live_index::load_live_index(*s.server().shared_index), "src/Big.java");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, disk);
    // Builds an entry from the disk's bytes with no help from the edit, as the standard for the
    // one in the index. Comparing symbols and references in full also catches offsets after m1500
    // that were not moved when its length changed.
    const live_index::IndexedFile fresh = live_index::build_indexed_file(
        live_index::index_file_content("src/Big.java", disk, parsing::LanguageId::Java,
                                       discovery::classify_path_tags("src/Big.java")),
        disk);
    EXPECT_EQ(file->symbols.size(), 3001u);
    EXPECT_TRUE(file->symbols == fresh.symbols);
    EXPECT_TRUE(file->references == fresh.references);
    EXPECT_EQ(file->parse_status.state, live_index::ParseState::Parsed);
  }
  // Outside an edit nothing is kept: every parse starts from scratch.
  const parsing::ReparseCounts before = parsing::reparse_counts();
  (void)live_index::index_file_content("src/Big.java", java, parsing::LanguageId::Java, {});
  (void)live_index::index_file_content("src/Big.java", java, parsing::LanguageId::Java, {});
  // The two calls before this parse identical text, the easiest case for reuse, and still count as
  // two full parses. Trees kept for an edit therefore do not leak into ordinary indexing.
  EXPECT_EQ(parsing::reparse_counts().full - before.full, 2u);
}

}  // namespace
}  // namespace tessarin::tools::edit_tools
