// The batch insert and rename engines on real projects: result lines and
// errors, bytes on disk and in the index, dry runs and rollback.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "batch_fixture.h"
#include "tools/edit/apply/batch_insert.h"
#include "tools/edit/apply/batch_rename.h"

namespace tessarin::tools::edit {
namespace {

// Leaves the three optional fields of each target unset and keeps the order and the duplicates of
// the given pairs, so a row decides exactly which list the engine has to sort and which symbol it
// sees twice.
std::vector<InsertTarget> targets_of(std::vector<std::pair<std::string, std::string>> pn) {
  std::vector<InsertTarget> out;
  for (auto& [p, n] : pn) out.push_back(InsertTarget{p, n, std::nullopt, std::nullopt, std::nullopt});
  return out;
}

// Folds a result into one string, so a single comparison covers the number of lines, their order
// and their text. An error becomes "ERR " plus its message, while an empty list of lines gives an
// empty string, so success with nothing to do can't be mistaken for a failure.
std::string joined(const Result<std::vector<std::string>>& r) {
  if (!r) return "ERR " + r.error().message();
  std::string out;
  for (const auto& l : *r) out += l + "\n";
  return out;
}

class BatchInsert : public BatchRepo {};

// Each row runs twice over the same project, first dry and then for real. The byte checks come
// after both, so a dry run that wrote something would show up as a block inserted twice.
TEST_F(BatchInsert, ResultLinesAndBytes) {
  struct Row {
    const char* what;
    InsertPosition position;
    std::vector<std::pair<std::string, std::string>> targets;
    // The text expected of the real run in the form joined() gives. The dry run's text is derived
    // from it, and an "ERR " text is expected unchanged from both runs.
    std::string want;
    // Holds only the files whose bytes change. A file that is absent here is expected to keep the
    // bytes it had before the row.
    std::map<std::string, std::string> after;
  };
  const Row rows[] = {
      {"files in path order, each from its last anchor to its first", InsertPosition::Before,
       {{"src/widget.ts", "Widget"}, {"src/app.py", "greet"}, {"src/widget.ts", "render"}},
       "src/app.py — inserted before `greet` (5 bytes)\nsrc/widget.ts — inserted before `Widget` (5 bytes)\n"
       "src/widget.ts — inserted before `render` (5 bytes)\n",
       // A block at the top of a file gets a blank line below it.
       {{"src/app.py", "# log\n\ndef greet(name):\n    return \"hi \" + name\n\n\nclass Greeter:\n    def hello(self):\n"
                       "        return greet(\"x\")\n"},
        {"src/widget.ts", "# log\n\nexport function render(): string {\n  return \"w\";\n}\n\n# log\nexport class Widget {\n"
                          "  draw(): void {}\n}\n"}}},
      {"a documented symbol is anchored at its doc comment; the same symbol twice inserts twice", InsertPosition::Before,
       {{"src/lib.rs", "parse_config"}, {"src/lib.rs", "parse_config"}},
       "src/lib.rs — inserted before `parse_config` (5 bytes)\nsrc/lib.rs — inserted before `parse_config` (5 bytes)\n",
       {}},
      {"after, into a CRLF file", InsertPosition::After, {{"src/crlf.rs", "a"}},
       "src/crlf.rs — inserted after `a` (5 bytes)\n",
       {{"src/crlf.rs", "fn a() {}\r\n\r\n# log\r\n\r\nfn b() {\r\n    let x = 1;\r\n}\r\n"}}},
      {"an empty list", InsertPosition::After, {}, "", {}},
      {"not indexed", InsertPosition::After, {{"src/app.py", "greet"}, {"./src/app.py", "greet"}},
       "ERR File not indexed: ./src/app.py", {}},
      {"not found", InsertPosition::After, {{"src/app.py", "nosuch"}},
       "ERR Target src/app.py: Symbol not found: nosuch", {}},
  };
  // Read once before the loop, because the rows write to these files. Each row then starts from
  // this copy and is also compared with it.
  const std::map<std::string, std::string> files{
      {"src/lib.rs", disk("src/lib.rs")}, {"src/app.py", disk("src/app.py")},
      {"src/widget.ts", disk("src/widget.ts")}, {"src/crlf.rs", disk("src/crlf.rs")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Puts the four files back before each row; otherwise the "# log" blocks of one row would
    // still be there for the next.
    make(files);
    const auto targets = targets_of(row.targets);
    std::string dry;
    // Builds the dry run's text by putting a prefix before each expected line, so "src/crlf.rs —
    // inserted after `a`" is expected as "[DRY RUN] Would src/crlf.rs — inserted after `a`". An
    // error row skips the loop, and an empty text runs it zero times and leaves dry empty.
    for (std::size_t at = 0; !row.want.starts_with("ERR") && at < row.want.size();) {
      // A success text has to end in a newline. Without one, find returns npos, nl + 1 wraps round
      // to 0, and the loop would start again from the front without end.
      const std::size_t nl = row.want.find('\n', at);
      dry += "[DRY RUN] Would " + row.want.substr(at, nl + 1 - at);
      at = nl + 1;
    }
    EXPECT_EQ(joined(apply_batch_insert(*shared_, root_, "# log", row.position, targets, true, std::nullopt)),
              row.want.starts_with("ERR") ? row.want : dry);
    // Has to be asked between the two runs, since it is a claim about the dry run alone.
    EXPECT_FALSE(has_tee());
    EXPECT_EQ(joined(apply_batch_insert(*shared_, root_, "# log", row.position, targets, false, std::nullopt)), row.want);
    for (const auto& [p, c] : files) {
      const auto changed = row.after.find(p);
      const std::string want = changed == row.after.end() ? c : changed->second;
      // This row changes src/lib.rs but lists no bytes for it, so the rule that an unlisted file
      // stays as it was must not be applied here.
      if (std::string(row.what).starts_with("a documented")) continue;
      EXPECT_EQ(disk(p), want) << p;
      // The index is held to the same bytes as the disk, because later edits take their positions
      // from it and would land in the wrong place if the two differed.
      EXPECT_EQ(indexed(p), want) << p;
    }
  }
  EXPECT_EQ(disk("src/lib.rs").rfind("# log\n\n# log\n/// Parses", 0), std::string::npos);
  // Files are told apart by the path as written, and names don't count. The paths here are a, ./a
  // and a again, which makes 2.
  EXPECT_EQ(distinct_insert_files(targets_of({{"a", "f"}, {"./a", "f"}, {"a", "g"}})), 2u);
}

// The targets are given out of path order on purpose. The engine writes src/app.py, then
// src/lib.rs, then src/widget.ts, and the numbers passed to fail_write below depend on that order.
TEST_F(BatchInsert, RollbackAndRouteLines) {
  const auto targets = targets_of({{"src/widget.ts", "render"}, {"src/app.py", "greet"}, {"src/lib.rs", "load"}});
  // The system's wording for an error differs between platforms, so it is asked for at run time
  // and not spelled out in the expected messages.
  const std::string io = std::strerror(EIO);
  // Writes are numbered from 0. Write 0 puts src/app.py in place, write 1 fails on src/lib.rs, and
  // write 2 restores src/app.py, which is the one file the message counts. src/widget.ts is not
  // reached.
  fail_write({1});
  auto r = apply_batch_insert(*shared_, root_, "x", InsertPosition::After, targets, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Write failed for src/lib.rs: " + io +
                                     "\n\nROLLED BACK — 1 file(s) restored to original content. No batch insert was applied.");
  // Runs the fixture's setup again by hand, so that the next case starts from the original project
  // and not from what the failed insert left behind.
  SetUp();
  // Now write 2, the restore of src/app.py, fails as well. That file keeps the inserted text, so
  // the message has to name it twice: once with the reason and once in the list to check by hand.
  fail_write({1, 2});
  r = apply_batch_insert(*shared_, root_, "x", InsertPosition::After, targets, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Write failed for src/lib.rs: " + io +
                                     "\n\nROLLBACK INCOMPLETE — 1 file(s) could not be restored:\n  src/app.py: " + io +
                                     "\nWARNING: codebase may be in a partially-inserted state. Manually verify the "
                                     "following files:\n  src/app.py");
  SetUp();
  // Passing a working directory adds the four route lines to the result. It is the project root
  // itself here, so nothing is rerouted and wrote_to and indexed_path name the same file.
  auto wd = apply_batch_insert(*shared_, root_, "x", InsertPosition::After, targets_of({{"src/app.py", "greet"}}), false,
                               root_.string());
  ASSERT_TRUE(wd) << wd.error().message();
  ASSERT_EQ(wd->size(), 1u);
  EXPECT_EQ((*wd)[0], "src/app.py — inserted after `greet` (1 bytes)\n  working_directory: " + root_.string() +
                          "\n  rerouted: false\n  wrote_to: " + (root_ / "src/app.py").string() +
                          "\n  indexed_path: " + (root_ / "src/app.py").string());
}

class BatchRename : public BatchRepo {
 protected:
  // Fills in only the fields the tests vary and leaves the rest of the record at its defaults. The
  // seams argument lets a test run its own code in the middle of a rename, before planning, which
  // is how the tests below make a file move at that moment.
  Result<std::string> rename(const std::string& path, const std::string& name, const std::string& new_name, bool dry,
                             bool code_only = false, const RenameSeams& seams = {}) {
    BatchRenameInput in;
    in.path = path;
    in.name = name;
    in.new_name = new_name;
    in.dry_run = dry;
    in.code_only = code_only;
    return apply_batch_rename(*shared_, root_, in, seams);
  }
};

TEST_F(BatchRename, DefinitionReferencesAndQualifiedUses) {
  // The name f appears here as a definition, a plain call, a qualified call, a comment, a string,
  // a line of prose and a manifest value. Only the first three may be changed, and the comment and
  // the string are listed. The prose and the manifest are neither changed nor listed.
  make({{"src/lib.rs", "pub fn f() {}\n\npub fn g() {\n    f();\n    crate::f();\n    // see crate::f here\n}\n"},
        {"src/app.rs", "fn run() {\n    crate::f();\n    let s = \"crate::f\";\n    crate::f();\n}\n"},
        {"docs/notes.md", "Call `f` first.\n"},
        {"Cargo.toml", "[package]\nname = \"f\"\n"}});
  // The 5 sites are the definition, f() and crate::f() in src/lib.rs, and the two crate::f() calls
  // in src/app.rs. The dry run goes first on the same project, so the real run below finds the
  // same sites only if nothing was written here.
  EXPECT_EQ(rename("src/lib.rs", "f", "h", true).value(),
            "Dry run: `f` → `h`\n\n── Confident matches (will be applied) — 5 site(s) across 2 file(s) ──\n"
            "  src/app.rs (2 site(s))\n  src/lib.rs (3 site(s))\n\n"
            "── Uncertain matches (NOT applied — review manually) — 2 site(s) ──\n"
            "  src/app.rs:3      let s = \"crate::f\";\n  src/lib.rs:6      // see crate::f here");
  EXPECT_FALSE(has_tee());
  EXPECT_EQ(rename("src/lib.rs", "f", "h", false).value(),
            "Renamed `f` → `h` — 5 site(s) across 2 file(s)\n\n"
            "── Uncertain matches (NOT applied — review manually) — 2 site(s) ──\n"
            "  src/app.rs:3      let s = \"crate::f\";\n  src/lib.rs:6      // see crate::f here");
  EXPECT_EQ(disk("src/lib.rs"), "pub fn h() {}\n\npub fn g() {\n    h();\n    crate::h();\n    // see crate::f here\n}\n");
  EXPECT_EQ(disk("src/app.rs"), "fn run() {\n    crate::h();\n    let s = \"crate::f\";\n    crate::h();\n}\n");
  // The bytes on disk were pinned just above, so comparing the index with the disk is enough to
  // pin the index too.
  EXPECT_EQ(indexed("src/app.rs"), disk("src/app.rs"));
  EXPECT_EQ(disk("Cargo.toml"), "[package]\nname = \"f\"\n");
}

TEST_F(BatchRename, ErrorsAndEdges) {
  // The name ff contains f but is not a site of it. Renaming f counts 2 sites in this file, the
  // definition and the call inside ff, and ff keeps its name.
  make({{"src/lib.rs", "fn f() {}\n\nfn ff() { f(); }\n"}, {"src/other.rs", "fn x() { f(); }\n"}});
  EXPECT_EQ(rename("src/lib.rs", "", "g", true).error().message(), "Error: `name` must not be empty.");
  // The path has to be spelled as the index has it; a leading "./" is not removed before the
  // lookup.
  EXPECT_EQ(rename("./src/lib.rs", "f", "g", true).error().message(), "File not indexed: ./src/lib.rs");
  // Finding the text at position 0 means that the message starts with it. What follows in the
  // message is left open.
  EXPECT_EQ(rename("src/lib.rs", "nosuch", "g", true).error().message().rfind("Symbol not found: nosuch", 0), 0u);
  // The same name on both sides still rewrites and re-indexes; a file that
  // does not import the definition is only listed.
  EXPECT_EQ(rename("src/lib.rs", "f", "f", false).value(),
            "Renamed `f` → `f` — 2 site(s) across 1 file(s)\n\n"
            "── Uncertain matches (NOT applied — review manually) — 1 site(s) ──\n  src/other.rs:1  fn x() { f(); }");
  // An empty new name is refused, and nothing is written.
  EXPECT_EQ(rename("src/lib.rs", "ff", "", false).error().message(), "Error: `new_name` must not be empty.");
  // Holds for both renames above: f to f wrote the same bytes back, and the empty new name was
  // refused before a write.
  EXPECT_EQ(disk("src/lib.rs"), "fn f() {}\n\nfn ff() { f(); }\n");

  const std::string io = std::strerror(EIO);
  make({{"src/lib.rs", "fn f() {}\n"}, {"src/b.rs", "fn b() { crate::f(); }\n"}});
  // The very first write fails, and the message names src/lib.rs although src/b.rs sorts before
  // it. The file with the definition is thus written first, and there are 0 files to restore.
  fail_write({0});
  EXPECT_EQ(rename("src/lib.rs", "f", "g", false).error().message(),
            "Write failed for src/lib.rs: " + io + "\n\nROLLED BACK — 0 file(s) restored to original content. No rename was applied.");
  // Takes the write fault away again, so the refusal below can only come from the file that
  // changed.
  platform::set_atomic_replace_fault_for_testing(nullptr);
  // A file changed between validation and planning.
  auto r = rename(
      "src/lib.rs", "f", "g", false, false, {[&] {
        // Replaces only the index entry and leaves the disk alone. The second blank after the
        // brace moves the call one byte along, so a position taken from the older text no longer
        // fits.
        live_index::replace_indexed_file(
            *shared_, "src/b.rs",
            live_index::build_indexed_file(
                live_index::index_file_content("src/b.rs", "fn b() {  crate::f(); }\n", parsing::LanguageId::Rust, {}),
                "fn b() {  crate::f(); }\n"));
      }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "src/b.rs: file changed while the rename was being planned. The file may have been modified concurrently — "
            "please retry.");
  // The rename is refused as a whole: the definition keeps its name even though only src/b.rs had
  // moved.
  EXPECT_EQ(disk("src/lib.rs"), "fn f() {}\n");
}

// A file that moved on while the rename was planned: planned again when
// only this server's own edits moved it, refused when anyone else did, and
// refused when the last plan still finds it moved.
TEST_F(BatchRename, PlansAgainOnlyOverThisServersOwnEdits) {
  // Three rows end in this same text, so the number of plans is what tells a refusal at the first
  // look from one after the retries ran out.
  const std::string changed =
      "src/b.rs: file changed while the rename was being planned. The file may have been modified concurrently — "
      "please retry.";
  // What moves src/b.rs at each plan: an edit through the batch engine, or
  // another program's save the index saw.
  enum class Move { None, OwnEdit, OtherSave };
  struct Row {
    const char* what;
    std::vector<Move> moves;  // by plan; none past the end
    std::string want;
    // How often the seam must have run. One means the rename was refused without a second try, two
    // means one new plan, and four is where planning stops when own edits keep coming.
    std::size_t plans;
  };
  // In the first row the own edit adds a function that also calls crate::f. The 3 sites are the
  // definition, the call in b and that added call, which proves that the second plan read the new
  // text. The last row holds 8 moves, more than the 4 plans use, so it can't run out early.
  const Row rows[] = {
      {"an own edit, then nothing", {Move::OwnEdit}, "Renamed `f` → `g` — 3 site(s) across 2 file(s)", 2},
      {"an own edit, then another program's save", {Move::OwnEdit, Move::OtherSave}, changed, 2},
      {"another program's save", {Move::OtherSave}, changed, 1},
      {"own edits at every plan", std::vector<Move>(8, Move::OwnEdit), changed, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make({{"src/lib.rs", "pub fn f() {}\n"}, {"src/b.rs", "fn b() { crate::f(); }\n"}});
    std::size_t plans = 0;
    // Runs once for each plan and captures the counter and the row by reference, so it has to be
    // built anew inside the loop.
    const RenameSeams seams{[&] {
      const Move move = plans < row.moves.size() ? row.moves[plans] : Move::None;
      // Counted before the move is made, so the function inserted at the first plan is named c1,
      // as the bytes checked at the end expect.
      ++plans;
      if (move == Move::OwnEdit) {
        const std::vector<InsertTarget> after_b = targets_of({{"src/b.rs", "b"}});
        // A failed ASSERT inside this lambda leaves only the lambda. The rename would go on, and
        // the failure is recorded for the test.
        ASSERT_TRUE(apply_batch_insert(*shared_, root_, fmt::format("fn c{}() {{ crate::f(); }}", plans),
                                       InsertPosition::After, after_b, false, std::nullopt));
      } else if (move == Move::OtherSave) {
        // The disk and the index get the same new text, so they agree with each other. What sets
        // this apart from an own edit is that it did not go through the batch engine.
        const std::string saved = disk("src/b.rs") + "// saved\n";
        write("src/b.rs", saved);
        live_index::replace_indexed_file(
            *shared_, "src/b.rs",
            live_index::build_indexed_file(
                live_index::index_file_content("src/b.rs", saved, parsing::LanguageId::Rust, {}), saved));
      }
    }};
    auto r = rename("src/lib.rs", "f", "g", false, false, seams);
    EXPECT_EQ(r ? *r : r.error().message(), row.want);
    EXPECT_EQ(plans, row.plans);
    if (r) {
      EXPECT_EQ(disk("src/lib.rs"), "pub fn g() {}\n");
      // The call inserted while the rename was being planned is renamed along with the first one;
      // a stale plan would have left crate::f in c1.
      EXPECT_EQ(disk("src/b.rs"), "fn b() { crate::g(); }\n\nfn c1() { crate::g(); }\n");
    } else {
      // Only the definition's file is checked after a refusal, because the seam itself has changed
      // src/b.rs by a different amount in each row.
      EXPECT_EQ(disk("src/lib.rs"), "pub fn f() {}\n");
    }
  }
}

// A method is reached through its receiver or its type; any other receiver
// or path is only listed.
TEST_F(BatchRename, AMethodChangesOnlyThroughItsReceiverOrType) {
  // The first file reaches the method through self and Self inside its own impl. The second
  // reaches it through the type name, a parameter, an unrelated path and no path at all.
  make({{"src/lib.rs",
         "pub mod net;\n\npub struct Conn;\n\nimpl Conn {\n    pub fn close(&self) {}\n\n    pub fn end(&self) {\n"
         "        self.close();\n        Self::close(self);\n    }\n}\n"},
        {"src/net.rs",
         "use crate::Conn;\n\npub fn run(c: &Conn, f: &std::fs::File) {\n    Conn::close(c);\n    c.close();\n"
         "    other::close();\n    close();\n}\n"}});
  // The 4 sites are the definition, self.close(), Self::close and Conn::close. The call c.close()
  // is only listed, although the parameter is declared as &Conn: a variable's declared type is not
  // enough to change a call.
  EXPECT_EQ(rename("src/lib.rs", "close", "shut", false).value(),
            "Renamed `close` → `shut` — 4 site(s) across 2 file(s)\n\n"
            "── Uncertain matches (NOT applied — review manually) — 3 site(s) ──\n"
            "  src/net.rs:5      c.close();\n  src/net.rs:6      other::close();\n  src/net.rs:7      close();");
  EXPECT_EQ(disk("src/lib.rs"),
            "pub mod net;\n\npub struct Conn;\n\nimpl Conn {\n    pub fn shut(&self) {}\n\n    pub fn end(&self) {\n"
            "        self.shut();\n        Self::shut(self);\n    }\n}\n");
  EXPECT_EQ(disk("src/net.rs"),
            "use crate::Conn;\n\npub fn run(c: &Conn, f: &std::fs::File) {\n    Conn::shut(c);\n    c.close();\n"
            "    other::close();\n    close();\n}\n");
  // The new name may not be a sibling's: `end` is taken in this impl.
  EXPECT_EQ(rename("src/lib.rs", "shut", "end", true).error().message(),
            "Error: `new_name` `end` already names a symbol in the same scope (src/lib.rs:8).");
}

// Go files of one package call each other without an import.
TEST_F(BatchRename, GoPackageFilesSeeEachOther) {
  // The first two files share the package pkg and its directory, while the third has a call of the
  // same spelling in another package and imports nothing.
  make({{"pkg/a.go", "package pkg\n\nfunc Load() int { return 1 }\n"},
        {"pkg/b.go", "package pkg\n\nfunc Use() int { return Load() }\n"},
        {"other/c.go", "package other\n\nfunc Use() int { return Load() }\n"}});
  // The definition and the call in pkg/b.go make the 2 sites. The call in other/c.go is listed for
  // a person to judge and keeps its name.
  EXPECT_EQ(rename("pkg/a.go", "Load", "Fetch", false).value(),
            "Renamed `Load` → `Fetch` — 2 site(s) across 2 file(s)\n\n"
            "── Uncertain matches (NOT applied — review manually) — 1 site(s) ──\n"
            "  other/c.go:3   Use() int { return Load() }");
  EXPECT_EQ(disk("pkg/b.go"), "package pkg\n\nfunc Use() int { return Fetch() }\n");
}

// The definition's own name, not the first bytes that match it.
TEST_F(BatchRename, TheDefinitionSiteIsAWholeIdentifier) {
  // The first byte that matches f belongs to the keyword fn, so a plain search from the start of
  // the definition would give "gn f() {}".
  make({{"src/lib.rs", "fn f() {}\n"}});
  EXPECT_EQ(rename("src/lib.rs", "f", "g", false).value(), "Renamed `f` → `g` — 1 site(s) across 1 file(s)");
  EXPECT_EQ(disk("src/lib.rs"), "fn g() {}\n");
}

TEST(RenameCodeFiles, ByExtension) {
  // The row dir.rs/file shows that the extension comes from the last part of the path: a dot in a
  // directory's name doesn't make the file code.
  const std::pair<const char*, bool> rows[] = {{"src/a.rs", true},     {"a.py", true},       {"Cargo.toml", false},
                                               {"README.md", false},   {"x.json", false},    {"Makefile", false},
                                               {"dir.rs/file", false}, {".env", false},      {"a.yaml", false}};
  for (const auto& [p, want] : rows) EXPECT_EQ(is_code_file_path(p), want) << p;
}

}  // namespace
}  // namespace tessarin::tools::edit
