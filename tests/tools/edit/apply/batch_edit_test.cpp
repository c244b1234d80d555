// The batch edit engine on real projects: result lines and errors, the
// bytes written and indexed, dry runs, rollback through the write seam, and
// the mended cases (a Delete's collapse, stale entries, disk changes).
#include "tools/edit/apply/batch_edit.h"
#include "tools/edit/apply/batch_rename.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "batch_fixture.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/text_ops.h"

namespace tessarin::tools::edit {
namespace {

// Runs batch edits, and one rename, on temporary repositories and compares three things: the
// returned lines or error text, the bytes on disk and the content in the index. Edits are written
// as JSON, parsed here, passed to the engine by run() and flattened by joined() for comparison.
// Failures are brought about in two ways: a fault hook that makes chosen atomic replacements fail,
// and a seam callback that changes the index between resolution and planning. The hook stays set
// until it is cleared, so tests clear it before they build another repository.
std::vector<SingleEdit> edits_of(const std::string& json_array) {
  auto v = record::json::parse_json_text(json_array);
  EXPECT_TRUE(v) << json_array;
  auto r = deserialize_edit_list(*v);
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : std::vector<SingleEdit>{};
}

// Puts success and failure into one string, so a table row needs a single expected value. Each
// result line gets a final newline, and an empty result gives an empty string.
std::string joined(const Result<std::vector<std::string>>& r) {
  if (!r) return "ERR " + r.error().message();
  std::string out;
  for (const auto& l : *r) out += l + "\n";
  return out;
}

const std::string kLib = "src/lib.rs";

class BatchEdit : public BatchRepo {
 protected:
  // Uses whatever root_ and shared_ hold at the time of the call, so after SetUp() or make() the
  // next run works on the new repository.
  Result<std::vector<std::string>> run(const std::string& edits, bool dry_run = false,
                                       const BatchSeams& seams = {}) {
    return apply_batch_edit(*shared_, root_, edits_of(edits), dry_run, std::nullopt, seams);
  }
};

TEST_F(BatchEdit, ResultLinesAndBytes) {
  struct Row {
    const char* what;
    std::string edits;
    std::string want;  // the lines, each ending in "\n", or "ERR " and the text
    std::map<std::string, std::string> after;  // files whose content changes
  };
  // Read before the loop, so the expected texts and each row's src/lib.rs start from the same
  // fixture content.
  const std::string lib = disk(kLib);
  // Changes the first occurrence only, and `from` must be in the file or replace() throws. The
  // rows pass enough text to pick the right place: "Loader { depth" skips the struct declaration,
  // where a line break follows the brace.
  auto replaced = [&](std::string from, std::string to) {
    std::string s = lib;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Sizes in the lines leave out the doc comment, even where edit_within searches it: Parses to
  // Reads gives 38 → 37 bytes. In the CRLF row the new line "    // b" has 8 bytes and its line
  // end 2, hence 27 → 37. `load` spans 70-113 because the doc line takes 30 bytes, parse_config 38
  // and the gap 2; the end is exclusive, which leaves 43 bytes.
  const Row rows[] = {
      {"three edits from top to bottom are reported from the bottom up",
       R"(["src/lib.rs::parse_config => replace fn parse_config() -> u32 {\n    2\n}",
           "src/lib.rs::load => edit_within parse_config() >>> parse_config() + 1",
           "src/lib.rs::Loader => insert_after // after"])",
       "src/lib.rs — inserted after `Loader` (8 bytes)\n"
       "src/lib.rs — edited within `load` (1 replacement(s), 43 → 47 bytes)\n"
       "src/lib.rs — replaced fn `parse_config` (38 → 34 bytes)\n",
       {{kLib, "/// Parses the configuration.\nfn parse_config() -> u32 {\n    2\n}\n\npub fn load() -> u32 {\n    parse_config() + 1\n}\n\n"
               "pub struct Loader {\n    pub depth: u32,\n}\n\n// after\n\nimpl Loader {\n    pub fn new() -> Self {\n"
               "        Loader { depth: load() }\n    }\n}\n"}}},
      {"several files, each once, in order of first appearance",
       R"(["src/widget.ts::render => delete", "src/app.py::greet => edit_within \"hi \" >>> \"hello \"",
           "src/widget.ts::Widget => insert_before // w"])",
       "src/widget.ts — inserted before `Widget` (4 bytes)\nsrc/widget.ts — deleted fn `render` (43 bytes)\n"
       "src/app.py — edited within `greet` (1 replacement(s), 40 → 43 bytes)\n",
       {{"src/widget.ts", "// w\nexport class Widget {\n  draw(): void {}\n}\n"},
        {"src/app.py", "def greet(name):\n    return \"hello \" + name\n\n\nclass Greeter:\n    def hello(self):\n"
                       "        return greet(\"x\")\n"}}},
      {"edit_within changes the first occurrence only",
       R"(["src/lib.rs::new => edit_within o >>> 0"])",
       "src/lib.rs — edited within `new` (1 replacement(s), 61 → 61 bytes)\n",
       {{kLib, replaced("Loader { depth", "L0ader { depth")}}},
      {"edit_within finds text in the doc comment",
       R"(["src/lib.rs::parse_config => edit_within Parses >>> Reads"])",
       "src/lib.rs — edited within `parse_config` (1 replacement(s), 38 → 37 bytes)\n",
       {{kLib, replaced("Parses", "Reads")}}},
      {"edit_within in a CRLF file takes and writes CRLF",
       R"(["src/crlf.rs::b => edit_within {\n    let >>> {\n    // b\n    let"])",
       "src/crlf.rs — edited within `b` (1 replacement(s), 27 → 37 bytes)\n",
       {{"src/crlf.rs", "fn a() {}\r\n\r\nfn b() {\r\n    // b\r\n    let x = 1;\r\n}\r\n"}}},
      {"an empty list writes nothing", "[]", "", {}},
      {"a missing symbol names its edit and lists every path",
       R"(["src/lib.rs::load => delete", "src/app.py::greet => delete", "src/lib.rs::nosuch => delete",
           "src/widget.ts::render => delete", "src/lib.rs::new => delete"])",
       "ERR Edit 3: Symbol not found: nosuch\n\nROLLED BACK — 5 edit(s) attempted on:\n  - src/lib.rs\n  - src/app.py\n"
       "  - src/lib.rs\n  - src/widget.ts\n  - src/lib.rs\nNo files were modified.",
       {}},
      {"a path is looked up byte for byte",
       R"(["src/lib.rs::load => delete", "./src/lib.rs::new => delete"])",
       "ERR File not indexed: ./src/lib.rs\n\nROLLED BACK — 2 edit(s) attempted on:\n  - src/lib.rs\n  - ./src/lib.rs\n"
       "No files were modified.",
       {}},
      {"two edits of one symbol overlap",
       R"(["src/lib.rs::load => insert_before // x", "src/lib.rs::load => replace fn load() {}"])",
       "ERR Overlapping edits in src/lib.rs: `load` (70-113) and `load` (70-113). Split into separate calls.\n\n"
       "ROLLED BACK — 2 edit(s) attempted on:\n  - src/lib.rs\n  - src/lib.rs\nNo files were modified.",
       {}},
      {"a doc comment makes a span reach into the symbol above",
       R"(["src/latin1.rs::other => edit_within {} >>> { }", "src/latin1.rs::latin => edit_within fn >>> fn"])",
       "ERR Edit in src/latin1.rs:latin: Symbol body is not valid UTF-8.", {}},
      {"old text not in the symbol",
       R"(["src/lib.rs::load => edit_within zzz >>> y"])",
       "ERR Edit in src/lib.rs:load: `zzz` not found within symbol `load`", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The arguments are read from the current repository before make() moves root_ to a new one.
    // src/lib.rs is reset to the fixture text for each row, but edits to the other files carry
    // over: after the second row, `render` is no longer in src/widget.ts. Keep this in mind when
    // adding or reordering rows.
    make({{kLib, lib},
          {"src/app.py", disk("src/app.py")},
          {"src/widget.ts", disk("src/widget.ts")},
          {"src/crlf.rs", disk("src/crlf.rs")},
          {"src/latin1.rs", disk("src/latin1.rs")}});
    // Taken after make(), so it holds this row's real starting point, including files the row does
    // not mention.
    std::map<std::string, std::string> before;
    for (const char* p : {"src/lib.rs", "src/app.py", "src/widget.ts", "src/crlf.rs", "src/latin1.rs"}) before[p] = disk(p);
    // The dry run says the same after "[DRY RUN] Would " and touches nothing.
    std::string dry_want;
    // Errors read the same in a dry run, without the prefix.
    if (row.want.starts_with("ERR ")) {
      dry_want = row.want;
    } else {
      // Prefixes each line in turn. The next start comes from the newline found, so a `want` text
      // has to end in "\n" or this loop would not finish.
      for (std::size_t at = 0; at < row.want.size();) {
        const std::size_t nl = row.want.find('\n', at);
        dry_want += "[DRY RUN] Would " + row.want.substr(at, nl + 1 - at);
        at = nl + 1;
      }
    }
    // The dry run goes first on the same repository, so anything it wrote would show in the checks
    // below and in the real run after it.
    EXPECT_EQ(joined(run(row.edits, true)), dry_want);
    for (const auto& [p, c] : before) EXPECT_EQ(disk(p), c) << p;
    EXPECT_FALSE(has_tee());

    const std::string got = joined(run(row.edits));
    // Rows that change no file have no snapshot notes to strip, so their output is compared whole.
    if (!row.after.empty()) {
      // The written lines carry the tee note of each file's snapshot.
      std::string plain;
      for (std::size_t at = 0; at < got.size();) {
        const std::size_t nl = got.find('\n', at);
        std::string line = got.substr(at, nl + 1 - at);
        // Snapshot lines are taken out here because the table does not list them; that one exists
        // is checked separately below.
        if (!line.starts_with("  Tee snapshot: `.tessarin/tee/")) plain += line;
        at = nl + 1;
      }
      EXPECT_EQ(plain, row.want);
      // Looks for the note of one file only, the first changed path in map order. For the row with
      // two files that is src/app.py.
      EXPECT_NE(got.find("` preserves `" + row.after.begin()->first + "` before this write."), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
    // Covers all five files, so a write to a file the row does not list fails too. Disk and index
    // must agree after success and after an error.
    for (const auto& [p, c] : before) {
      const auto changed = row.after.find(p);
      const std::string want = changed == row.after.end() ? c : changed->second;
      EXPECT_EQ(disk(p), want) << p;
      EXPECT_EQ(indexed(p), want) << p;
    }
  }
}

TEST_F(BatchEdit, SpansThatOnlyTouchDoNotOverlap) {
  // `a` covers bytes 0-9 and `b` bytes 9-18. The end is exclusive, so sharing the offset 9 is not
  // an overlap.
  make({{"src/t.rs", "fn a() {}fn b() {}\n"}});
  auto r = apply_batch_edit(*shared_, root_, edits_of(R"(["src/t.rs::a => edit_within a >>> x", "src/t.rs::b => edit_within b >>> y"])"),
                            false, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(disk("src/t.rs"), "fn x() {}fn y() {}\n");
}

// A Delete below a body with a run of blank lines, with edits above and
// below it, gives what the edits give one after the other, and the run in
// the other body stays as it was.
TEST_F(BatchEdit, ADeleteBetweenEditsGivesTheOneByOneText) {
  // The three blank lines inside keep() are the point of this text: tidying blank lines after the
  // delete must reach only the gap around gone(), which shrinks to a single blank line.
  const std::string text = "fn keep() {\n    one();\n\n\n\n    two();\n}\n\nfn gone() {}\n\nfn last() {\n    three();\n}\n";
  make({{"src/m.rs", text}});
  auto r = apply_batch_edit(*shared_, root_,
                            edits_of(R"(["src/m.rs::keep => edit_within two >>> TWO", "src/m.rs::gone => delete",
                                         "src/m.rs::last => edit_within three >>> THREE"])"),
                            false, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();

  // One by one, each against the file the previous one left.
  std::string one = text;
  // Indexes the current text again on each call, because byte offsets from before an edit no
  // longer fit after one that changed the length. A failed assertion leaves only this lambda, not
  // the test.
  auto apply = [&one](const char* name, auto op) {
    live_index::IndexedFile f;
    f.content = one;
    f.symbols = live_index::index_file_content("m.rs", one, parsing::LanguageId::Rust, {}).symbols;
    auto t = resolve_symbol_for_edit(f, name, std::nullopt, std::nullopt);
    ASSERT_TRUE(t);
    one = op(t->symbol);
  };
  apply("gone", [&](const parsing::SymbolRecord& s) { return delete_symbol_text(one, s, false); });
  // Cuts the symbol's own span out, edits that copy and splices it back, so the search for "two"
  // cannot match text outside keep().
  apply("keep", [&](const parsing::SymbolRecord& s) {
    return splice_byte_range(one, s.byte_start, s.byte_end, [&] {
      std::string b = one.substr(s.byte_start, s.byte_end - s.byte_start);
      return b.replace(b.find("two"), 3, "TWO");
    }());
  });
  apply("last", [&](const parsing::SymbolRecord& s) {
    return splice_byte_range(one, s.byte_start, s.byte_end, [&] {
      std::string b = one.substr(s.byte_start, s.byte_end - s.byte_start);
      return b.replace(b.find("three"), 5, "THREE");
    }());
  });
  EXPECT_EQ(disk("src/m.rs"), one);
  // Compares with a literal as well, since the engine and the step-by-step version share helpers
  // and could otherwise agree on the same wrong text.
  EXPECT_EQ(one, "fn keep() {\n    one();\n\n\n\n    TWO();\n}\n\nfn last() {\n    THREE();\n}\n");
}

TEST_F(BatchEdit, RollbackThroughTheWriteSeam) {
  const std::string three = R"(["src/lib.rs::load => delete", "src/app.py::greet => delete", "src/widget.ts::render => delete"])";
  // The same code that fail_write() uses by default, so the expected messages match the platform's
  // wording.
  const std::string io = std::strerror(EIO);
  struct Row {
    std::vector<int> failing;  // atomic replacements that fail, counted from 0
    std::string want;
    std::vector<std::string> unchanged;
  };
  // Restores are atomic replacements too and are counted with the writes. With {1, 2}, number 0
  // writes src/lib.rs, number 1 fails on src/app.py and number 2 is the failing restore of
  // src/lib.rs. With {1} alone, number 2 succeeds and one file is reported as restored.
  const Row rows[] = {
      {{0}, "Write failed for src/lib.rs: " + io + "\n\nROLLED BACK — 0 file(s) restored to original content. No batch edit was applied.",
       {kLib, "src/app.py", "src/widget.ts"}},
      {{1}, "Write failed for src/app.py: " + io + "\n\nROLLED BACK — 1 file(s) restored to original content. No batch edit was applied.",
       {kLib, "src/app.py", "src/widget.ts"}},
      // The second write fails and so does the restore of the first.
      {{1, 2},
       "Write failed for src/app.py: " + io + "\n\nROLLBACK INCOMPLETE — 1 file(s) could not be restored:\n  src/lib.rs: " + io +
           "\nWARNING: codebase may be in a partially-edited state. Manually verify the following files:\n  src/lib.rs",
       {"src/app.py", "src/widget.ts"}},
  };
  for (const auto& row : rows) {
    // Has to come before fail_write(): building the repository also uses atomic replacements,
    // which would be counted and could fail.
    SetUp();
    const std::map<std::string, std::string> before{{kLib, disk(kLib)}, {"src/app.py", disk("src/app.py")},
                                                     {"src/widget.ts", disk("src/widget.ts")}};
    fail_write(row.failing);
    auto r = run(three);
    // Cleared before the assertions and before the next row's SetUp(), whose own writes would
    // otherwise reach the hook.
    platform::set_atomic_replace_fault_for_testing(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.want);
    // The last row leaves src/lib.rs out of this list because its restore fails; it is checked
    // after the loop.
    for (const auto& p : row.unchanged) {
      EXPECT_EQ(disk(p), before.at(p)) << p;
      EXPECT_EQ(indexed(p), before.at(p)) << p;
    }
  }
  // The file that could not be restored keeps the edit.
  EXPECT_EQ(disk(kLib).find("pub fn load"), std::string::npos);
}

// A FIFO in a restored file's place after the rollback is not waited on:
// the folder is swapped between the restore's check and its commit, so the
// restore lands in the old folder and the path then names a FIFO.
TEST_F(BatchEdit, RollbackDoesNotWaitOnAFifoInTheRestoredPlace) {
  const std::string three = R"(["src/lib.rs::load => delete", "src/app.py::greet => delete", "src/widget.ts::render => delete"])";
  const std::filesystem::path fifo = root_ / kLib;
  // Shared with the hook so that the count lasts as long as the hook does.
  auto calls = std::make_shared<int>(0);
  platform::set_atomic_replace_fault_for_testing([this, calls, fifo](platform::AtomicReplaceStep step) {
    // The hook is called for several steps of a replacement. Counting Create alone makes n the
    // number of the replacement.
    if (step != platform::AtomicReplaceStep::Create) return 0;
    const int n = (*calls)++;
    if (n == 1) return EIO;  // the second write fails: the first is restored
    // The third replacement is the restore of src/lib.rs. Returning 0 afterwards lets it go on,
    // with the folder it was working in now named src.old.
    if (n == 2) {
      std::filesystem::rename(root_ / "src", root_ / "src.old");
      std::filesystem::create_directory(root_ / "src");
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    return 0;
  });
  // Runs on another thread so that a blocked open shows up as a test failure after 60 seconds
  // instead of hanging the whole run.
  auto pending = std::async(std::launch::async, [&] { return run(three); });
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Lets a reader stuck on the FIFO see its end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A nonblocking open for writing succeeds only while a reader has the FIFO open. Opening and
    // closing it releases that reader, without which get() below would never return.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the rollback waited on a FIFO";
  }
  // Waits for the worker before the hook is cleared, as the worker may still be calling it.
  auto r = pending.get();
  platform::set_atomic_replace_fault_for_testing(nullptr);
  ASSERT_FALSE(r);
  // The restore itself went through, so the failure is reported for the reindex step, which finds
  // a FIFO at the path and gives EINVAL.
  EXPECT_NE(r.error().message().find("ROLLBACK INCOMPLETE — 1 file(s) could not be restored:\n  src/lib.rs (reindex "
                                     "after rollback): failed to open " + fifo.string() + ": " + std::strerror(EINVAL)),
            std::string::npos)
      << r.error().message();
  // Shows where the restored text went: `load` is back in the renamed folder.
  EXPECT_NE(disk("src.old/lib.rs").find("pub fn load"), std::string::npos);
}

TEST_F(BatchEdit, StaleEntriesAndDiskChanges) {
  const std::string edits = R"(["src/lib.rs::load => delete", "src/app.py::greet => delete"])";
  const std::string lib = disk(kLib);
  // The index moved on between resolution and planning, with a longer file.
  auto r = run(edits, false, {[&] {
                 // Disk and index get the same new text, so they agree with each other and only
                 // the range resolved earlier is out of date.
                 write(kLib, "// moved\n" + lib);
                 live_index::replace_indexed_file(*shared_, kLib,
                                                  live_index::build_indexed_file(live_index::index_file_content(
                                                      kLib, "// moved\n" + lib, parsing::LanguageId::Rust, {}), "// moved\n" + lib));
               }});
  ASSERT_FALSE(r);
  // The message gives the range as first resolved. The added line "// moved\n" has 9 bytes, so
  // `load` now lies at 79-122, and cutting at 70-113 would have hit the wrong text.
  EXPECT_EQ(r.error().message(),
            "Symbol `load` byte range (70,113) was resolved against an older version of `src/lib.rs`. The file may "
            "have been modified concurrently — please retry.");
  EXPECT_EQ(disk(kLib), "// moved\n" + lib);

  // The disk changed under an index that did not see it: the guard refuses
  // the second write and the first is restored.
  SetUp();
  const std::string app = disk("src/app.py");
  // Writes to disk only. The index keeps the old text, which is what the guard compares against.
  write("src/app.py", app + "# edited elsewhere\n");
  r = run(edits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Write failed for src/app.py: file changed on disk since it was indexed; nothing was written\n\nROLLED BACK "
            "— 1 file(s) restored to original content. No batch edit was applied.");
  EXPECT_EQ(disk(kLib), lib);
  // The outside change must survive: rollback restores files the batch has written, and this one
  // was refused before its write.
  EXPECT_EQ(disk("src/app.py"), app + "# edited elsewhere\n");

  // A file gone from the index, and one gone from the disk.
  SetUp();
  live_index::remove_indexed_file(*shared_, "src/app.py");
  r = run(edits, true, {});
  ASSERT_FALSE(r);
  // Matches the start only, because the list of attempted edits follows.
  EXPECT_EQ(r.error().message().rfind("File not indexed: src/app.py", 0), 0u);
  r = run(edits, true, {[&] { live_index::remove_indexed_file(*shared_, kLib); }});
  ASSERT_FALSE(r);
  // The run above still lacked src/app.py in the index. With a fresh repository both paths
  // resolve, so this time the file removed by the seam is what makes the run fail.
  SetUp();
  r = run(edits, true, {[&] { live_index::remove_indexed_file(*shared_, kLib); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File disappeared: src/lib.rs");
  SetUp();
  // The index still holds the file, so the error comes from resolving the path on disk, which
  // happens in a dry run as well.
  std::filesystem::remove(root_ / "src/app.py");
  r = run(edits, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Path containment error for 'src/app.py': cannot resolve path 'src/app.py'", 0), 0u)
      << r.error().message();
}

TEST(BatchEditTexts, NoWriteRollbackAndDistinctFiles) {
  // The list has one entry per edit, so a path that occurs twice is printed twice.
  EXPECT_EQ(format_no_write_rollback(2, {"a", "a"}), "\n\nROLLED BACK — 2 edit(s) attempted on:\n  - a\n  - a\nNo files were modified.");
  std::vector<SingleEdit> e(3);
  e[0].path = "src/a.rs";
  e[1].path = "./src/a.rs";
  e[2].path = "src/a.rs";
  // Paths are compared as written: "./src/a.rs" and "src/a.rs" count as two files, while the
  // repeated "src/a.rs" counts once.
  EXPECT_EQ(distinct_edit_files(e).size(), 2u);
  EXPECT_TRUE(distinct_edit_files({}).empty());
}

}  // namespace
}  // namespace tessarin::tools::edit

namespace tessarin::tools::edit {
namespace {

TEST_F(BatchRepo, EnginesOnAFreshRepository) {
  const std::string lib = "pub fn parse_config() {}\n\npub fn load() {}\n";
  // Replaces the fixture repository from SetUp() with a single small file, so the expected texts
  // can be followed from this test alone.
  make({{"src/lib.rs", lib}});
  // Gives the edit as a JSON object, the other form the list accepts besides the "path::name =>
  // operation" string.
  auto missing = apply_batch_edit(*shared_, root_, edits_of(R"([{"path":"src/lib.rs","name":"nosuch","operation":{"type":"delete"}}])"),
                                  false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Edit 1: Symbol not found: nosuch\n\nROLLED BACK — 1 edit(s) attempted on:\n  - src/lib.rs\nNo files were modified.");
  auto dry = apply_batch_edit(*shared_, root_, edits_of(R"(["src/lib.rs::load => delete"])"), true, std::nullopt);
  ASSERT_TRUE(dry) << dry.error().message();
  // `pub fn load() {}` is 16 bytes long.
  EXPECT_EQ(*dry, std::vector<std::string>{"[DRY RUN] Would src/lib.rs — deleted fn `load` (16 bytes)"});
  EXPECT_FALSE(has_tee());

  BatchRenameInput in;
  in.path = "src/lib.rs";
  in.name = "load";
  in.new_name = "load_all";
  in.dry_run = true;
  EXPECT_EQ(apply_batch_rename(*shared_, root_, in).value(),
            "Dry run: `load` → `load_all`\n\n── Confident matches (will be applied) — 1 site(s) across 1 file(s) ──\n"
            "  src/lib.rs (1 site(s))");
  // Runs on the same repository as the dry run, so finding `load` here also shows that the dry run
  // did not rename it.
  in.dry_run = false;
  EXPECT_EQ(apply_batch_rename(*shared_, root_, in).value(), "Renamed `load` → `load_all` — 1 site(s) across 1 file(s)");
  EXPECT_EQ(disk("src/lib.rs"), "pub fn parse_config() {}\n\npub fn load_all() {}\n");
  // The index must hold the renamed text without the project being loaded again.
  EXPECT_EQ(indexed("src/lib.rs"), disk("src/lib.rs"));
}

}  // namespace
}  // namespace tessarin::tools::edit
