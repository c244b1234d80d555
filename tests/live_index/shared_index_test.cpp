/*
 * Exercises a shared index in which readers load a version and a change puts a new version in its
 * place. The helpers build entries from made-up symbols and load them straight into an index, so
 * the earlier tests need neither a parser nor a disk; the watcher tests write real files to a
 * temporary directory and send them through the update path. Two counters run through the tests:
 * next_generation moves on with publications, while project_generation is compared with the
 * generation a watcher call expects, and a mismatch is refused and counted in stale_rejections.
 * Status views, the gate and the trigram lists are then read back from the version left in place.
 */
#include "live_index/version/shared_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "hash/sha256.h"
#include "live_index/version/edited_file.h"
#include "observability/observability.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

// Builds an entry without parsing its content: the symbols are made up from the requested count
// and the parse status is taken as given. Tests can thus pair a text such as "x" with two symbols
// or with a failed parse.
IndexedFile file_with(const std::string& path, std::string content, std::size_t symbols = 0,
                      ParseStatus status = ParseStatus::parsed()) {
  FileIndexResult r;
  r.relative_path = path;
  // Hash and size are taken while content is still whole; the return statement moves it away.
  r.content_hash = hash::sha256_hex(content);
  r.size = content.size();
  r.parse_status = std::move(status);
  r.language = parsing::LanguageId::C;
  r.path_tags = discovery::classify_path_tags(path);
  // Symbol i covers lines i to i+1 and bytes 10*i to 10*i+5, so symbol 2 has bytes 20 to 25 even
  // when the content is shorter. The first is a Function and later ones are Structs, which lets a
  // test tell kinds apart.
  for (std::size_t i = 0; i < symbols; ++i) {
    parsing::SymbolRecord s;
    s.name = path + "#" + std::to_string(i);
    s.kind = i == 0 ? parsing::SymbolKind::Function : parsing::SymbolKind::Struct;
    s.line_start = static_cast<std::uint32_t>(i);
    s.line_end = static_cast<std::uint32_t>(i + 1);
    s.byte_start = static_cast<std::uint32_t>(i * 10);
    s.byte_end = static_cast<std::uint32_t>(i * 10 + 5);
    r.symbols.push_back(s);
  }
  return build_indexed_file(std::move(r), std::move(content));
}

// Fills the file map directly instead of going through a mutation, so a shared index made from the
// result starts with next_generation at 1. Clearing is_empty by hand makes the index count as
// loaded even when the file list is empty.
LiveIndex loaded(std::vector<IndexedFile> files) {
  LiveIndex idx = new_empty_live_index();
  idx.is_empty = false;
  idx.load_source = IndexLoadSource::FreshLoad;
  for (auto& f : files) {
    // The key is copied first because the next line moves f, and its relative_path with it.
    std::string p = f.relative_path;
    idx.files.set(p, std::make_shared<const IndexedFile>(std::move(f)));
  }
  // Runs after the last file is set, because the maps by name and directory are derived from the
  // files present at this moment.
  assemble_derived_maps(idx);
  return idx;
}

// Three additions take the view's generation from 0 to 3 and leave next_generation one ahead at 4.
// The stored records all carry the path "x", yet three files are counted, because the path
// argument is the key.
TEST(SharedIndex, GenerationsAndViews) {
  auto shared = new_shared_index(new_empty_live_index());
  EXPECT_EQ(load_index_status_view(*shared)->generation, 0u);
  EXPECT_EQ(load_index_status_view(*shared)->state, IndexState::Empty);
  const auto first = load_live_index(*shared);
  for (int i = 0; i < 3; ++i) replace_indexed_file(*shared, "f" + std::to_string(i) + ".c", file_with("x", "int x;"));
  EXPECT_EQ(load_index_status_view(*shared)->generation, 3u);
  EXPECT_EQ(shared->next_generation.load(), 4u);
  EXPECT_EQ(load_index_status_view(*shared)->state, IndexState::Ready);  // the first addition clears is_empty
  EXPECT_TRUE(first->files.empty());  // a held version never changes
  EXPECT_EQ(load_file_entries(*shared)->file_count, 3u);
  EXPECT_EQ(load_git_temporal_state(*shared)->state.kind, GitTemporalState::Kind::Pending);
  EXPECT_EQ(load_git_temporal_state(*shared)->window_days, 90u);
}

// Builds 30 files whose totals can be checked by hand: 25 partial files with two symbols each,
// three partial vendor files, one failed file with one symbol, and one partial file without its
// vendor tag. That gives 25 + 3 + 1 = 29 partial files and 25 * 2 + 1 = 51 symbols.
TEST(SharedIndex, StatusViewCounts) {
  std::vector<IndexedFile> files;
  for (int i = 0; i < 25; ++i) {
    char name[32];
    // Names are made in falling order, p/24.c first, so p/00.c at the head of a list shows that
    // the view sorts its paths.
    std::snprintf(name, sizeof name, "p/%02d.c", 24 - i);
    files.push_back(file_with(name, "x", 2, ParseStatus::partial("syntax")));
  }
  files.push_back(file_with("vendor/tree-sitter-scss/src/parser.c", "x", 0, ParseStatus::partial("s")));
  files.push_back(file_with("vendor/tree-sitter-scss/src/scanner.cc", "x", 0, ParseStatus::partial("s")));
  files.push_back(file_with("Vendor\\Tree-Sitter-SCSS\\src\\tag.h", "x", 0, ParseStatus::partial("s")));
  files.push_back(file_with("z.c", "x", 1, ParseStatus::failed("boom")));
  // The path lies in the vendor directory but the tag is cleared below, so the partial parse
  // counts as unexpected.
  IndexedFile untagged = file_with("vendor/tree-sitter-scss/src/other.c", "x", 0, ParseStatus::partial("s"));
  untagged.path_tags.vendor = false;
  files.push_back(std::move(untagged));
  LiveIndex idx = loaded(std::move(files));
  // One skipped file for each of two tiers; they show up in the tier counts below and leave
  // file_count at 30.
  auto skipped = std::make_shared<std::vector<SkippedFile>>();
  skipped->push_back(
      {"a.png", "png", 5, {discovery::AdmissionTier::MetadataOnly, discovery::AdmissionReason::Artifact}});
  skipped->push_back(
      {"huge.bin", "bin", 1, {discovery::AdmissionTier::HardSkipped, discovery::AdmissionReason::TooLargeHard}});
  idx.skipped_files = skipped;
  const IndexStatusView v = build_index_status_view(idx, 7);
  EXPECT_EQ(v.generation, 7u);
  EXPECT_EQ(v.state, IndexState::Ready);
  EXPECT_EQ(v.file_count, 30u);
  EXPECT_EQ(v.partial_count, 29u);
  EXPECT_EQ(v.failed_count, 1u);
  EXPECT_EQ(v.total_symbols, 51u);
  EXPECT_EQ(v.expected_vendor_partial_count, 2u);  // parser.c and the "\" spelled tag.h
  // 29 partial files less the 2 expected ones: the 25 under p/, scanner.cc and the untagged
  // other.c.
  EXPECT_EQ(v.unexpected_partial_count, 27u);
  // The path list stops at ten entries while partial_count still gives all 29.
  ASSERT_EQ(v.partial_paths.size(), 10u);
  // Paths sort by character code, so the capital V comes before the lower-case p and v.
  EXPECT_EQ(v.partial_paths.front(), "Vendor\\Tree-Sitter-SCSS\\src\\tag.h");
  EXPECT_EQ(v.unexpected_partial_paths[0], "p/00.c");
  EXPECT_EQ(v.failed_files, (std::vector<std::pair<std::string, std::string>>{{"z.c", "boom"}}));
  EXPECT_EQ(v.metadata_only_count, 1u);
  EXPECT_EQ(v.hard_skipped_count, 1u);

  idx.circuit_breaker.tripped = true;
  EXPECT_EQ(build_index_status_view(idx, 0).state, IndexState::Degraded);
  EXPECT_EQ(*build_index_status_view(idx, 0).degraded_reason, circuit_breaker_summary(idx.circuit_breaker));
  // The breaker is still tripped here, so this shows that an empty index is reported as Empty
  // before it is reported as Degraded.
  idx.is_empty = true;
  EXPECT_EQ(build_index_status_view(idx, 0).state, IndexState::Empty);

  const FileEntryList list = list_file_entries(idx);
  EXPECT_EQ(list.entries.front().path, "Vendor\\Tree-Sitter-SCSS\\src\\tag.h");
  EXPECT_EQ(list.entries.front().noise_class, NoiseClass::Vendor);
  EXPECT_EQ(list.total_symbols, 51u);
  EXPECT_TRUE(std::is_sorted(list.entries.begin(), list.entries.end(),
                             [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; }));

  // No files at all, yet Ready: the state follows is_empty, which loaded() clears, and not the
  // file count.
  const IndexStatusView none = build_index_status_view(loaded({}), 0);
  EXPECT_EQ(none.state, IndexState::Ready);
  EXPECT_EQ(none.file_count, 0u);
}

// Compares two views field by field, so a failure names the field, and the trace names the step
// that led to it.
void expect_same_view(const IndexStatusView& got, const IndexStatusView& want, const std::string& step) {
  SCOPED_TRACE(step);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.degraded_reason, want.degraded_reason);
  EXPECT_EQ(got.generation, want.generation);
  EXPECT_EQ(got.file_count, want.file_count);
  EXPECT_EQ(got.indexed_count, want.indexed_count);
  EXPECT_EQ(got.parsed_count, want.parsed_count);
  EXPECT_EQ(got.partial_count, want.partial_count);
  EXPECT_EQ(got.failed_count, want.failed_count);
  EXPECT_EQ(got.total_symbols, want.total_symbols);
  EXPECT_EQ(got.partial_paths, want.partial_paths);
  EXPECT_EQ(got.unexpected_partial_paths, want.unexpected_partial_paths);
  EXPECT_EQ(got.unexpected_partial_count, want.unexpected_partial_count);
  EXPECT_EQ(got.expected_vendor_partial_paths, want.expected_vendor_partial_paths);
  EXPECT_EQ(got.expected_vendor_partial_count, want.expected_vendor_partial_count);
  EXPECT_EQ(got.failed_files, want.failed_files);
  EXPECT_EQ(got.metadata_only_count, want.metadata_only_count);
  EXPECT_EQ(got.hard_skipped_count, want.hard_skipped_count);
  EXPECT_EQ(got.load_duration, want.load_duration);
  EXPECT_EQ(got.updated_at, want.updated_at);
  EXPECT_EQ(got.root, want.root);
  EXPECT_EQ(got.empty_reason, want.empty_reason);
  // Compares just which alternative the variant holds, not the report inside it.
  EXPECT_EQ(got.snapshot_verify_state.index(), want.snapshot_verify_state.index());
  EXPECT_EQ(got.is_empty, want.is_empty);
  EXPECT_EQ(got.load_source, want.load_source);
}

// A single-file change derives the status view from the last one built;
// after every step it must read as the walk over the whole version does,
// whether or not the views between were built.
TEST(SharedIndex, StatusViewAfterSingleFileChangesMatchesTheWalk) {
  enum class Op { Replace, Remove, VerifyResult, EmptyReason, Touch };
  struct Step {
    Op op;
    const char* path;
    std::size_t symbols;
    ParseState state;
    // Whether the view is loaded and compared after this step. An unread step makes the next view
    // start from a version whose own view was not asked for.
    bool read;
  };
  // The order is part of the test, since each step works on what the earlier ones left. The
  // partial file p.c, for example, has to be added before a change to a.c can carry lists that
  // name it, and before a later step can mend it.
  const Step steps[] = {
      {Op::Replace, "a.c", 3, ParseState::Parsed, false},     // onto a view never built
      {Op::Replace, "b.c", 1, ParseState::Parsed, true},
      {Op::Replace, "a.c", 5, ParseState::Parsed, false},     // carried over an unread version
      {Op::Replace, "c.c", 2, ParseState::Parsed, true},
      {Op::Replace, "p.c", 4, ParseState::Partial, true},     // the lists change: walked
      {Op::Replace, "a.c", 1, ParseState::Parsed, true},      // lists carried with the partial file in them
      {Op::Replace, "p.c", 4, ParseState::Parsed, false},     // a partial file mended
      {Op::Replace, "f.c", 0, ParseState::Failed, true},
      {Op::Remove, "b.c", 0, ParseState::Parsed, false},
      {Op::Remove, "nothere.c", 0, ParseState::Parsed, true},
      {Op::VerifyResult, "", 0, ParseState::Parsed, true},    // a full publication between
      {Op::Replace, "d.c", 7, ParseState::Parsed, false},
      {Op::Touch, "d.c", 0, ParseState::Parsed, true},        // same generation, carried on
      {Op::EmptyReason, "", 0, ParseState::Parsed, false},
      {Op::Replace, "d.c", 2, ParseState::Parsed, true},
      {Op::Remove, "f.c", 0, ParseState::Failed, true},
      {Op::Remove, "a.c", 0, ParseState::Parsed, false},
      {Op::Remove, "c.c", 0, ParseState::Parsed, true},
  };
  // q.c is partial from the start and stays so, which keeps the partial lists from being empty at
  // any step.
  LiveIndex base = loaded({file_with("keep.c", "int keep;", 2), file_with("q.c", "x", 1, ParseStatus::partial("s"))});
  auto skipped = std::make_shared<std::vector<SkippedFile>>();
  skipped->push_back(
      {"a.png", "png", 5, {discovery::AdmissionTier::MetadataOnly, discovery::AdmissionReason::Artifact}});
  base.skipped_files = skipped;
  auto shared = new_shared_index(std::move(base));
  std::size_t i = 0;
  for (const Step& s : steps) {
    // Only Replace uses the status; the other operations ignore it along with the symbol count.
    ParseStatus status = s.state == ParseState::Parsed    ? ParseStatus::parsed()
                         : s.state == ParseState::Partial ? ParseStatus::partial("syntax")
                                                          : ParseStatus::failed("boom");
    switch (s.op) {
      case Op::Replace: replace_indexed_file(*shared, s.path, file_with(s.path, "int x;", s.symbols, status)); break;
      case Op::Remove: remove_indexed_file(*shared, s.path); break;
      case Op::VerifyResult: record_snapshot_verify_result(*shared, {}); break;
      case Op::EmptyReason: record_empty_reason(*shared, "why"); break;
      // Step 12 sets the mtime to 1012. The last argument is the expected project_generation,
      // still 0 here because single-file changes do not move it.
      case Op::Touch: apply_mtime_touch(*shared, s.path, 1000 + i, 0); break;
    }
    // Counts the step before the skip below, so the number in a failure message is the row's index
    // in the table even after unread steps.
    const std::string step = std::to_string(i++) + " " + s.path;
    if (!s.read) continue;
    const auto version = load_live_index(*shared);
    const auto view = load_index_status_view(*shared);
    // The walk takes its generation from the caller, so the loaded view's own number is passed in;
    // otherwise that field could differ for no reason of interest.
    expect_same_view(*view, build_index_status_view(*version, view->generation), step);
  }
  const auto view = load_index_status_view(*shared);
  expect_same_view(*view, build_index_status_view(*load_live_index(*shared), view->generation), "last");
  // b.c, f.c, a.c and c.c were removed again on the way.
  EXPECT_EQ(view->file_count, 4u);  // keep.c, q.c, p.c, d.c
  // keep.c has 2 symbols, q.c 1, p.c 4 and d.c 2 after its second replacement.
  EXPECT_EQ(view->total_symbols, 9u);
}

// What gates a call is read off the published version, not its view: it
// must say what each kind of version is, as the view of that version does.
TEST(SharedIndex, TheGateReadsAsTheStatusViewOfEachPublishedVersion) {
  struct Case {
    const char* name;
    // Changes a loaded index into the kind of version under test before it is published.
    std::function<void(LiveIndex&)> shape;
    IndexState state;
    // Says whether a reason is expected; its text is worked out from the breaker when the case
    // runs.
    bool degraded_reason;
    std::uint64_t unread;
  };
  const Case cases[] = {
      {"ready", [](LiveIndex&) {}, IndexState::Ready, false, 0},
      {"empty", [](LiveIndex& idx) { idx.is_empty = true; }, IndexState::Empty, false, 0},
      {"degraded", [](LiveIndex& idx) { idx.circuit_breaker.tripped = true; }, IndexState::Degraded, true, 0},
      {"empty and degraded", [](LiveIndex& idx) { idx.is_empty = idx.circuit_breaker.tripped = true; },
       IndexState::Empty, false, 0},
      {"files left unread", [](LiveIndex& idx) { idx.unread_left_out = 3; }, IndexState::Ready, false, 3},
      {"degraded with files left unread",
       [](LiveIndex& idx) {
         idx.circuit_breaker.tripped = true;
         idx.unread_left_out = 1;
       },
       IndexState::Degraded, true, 1},
  };
  auto shared = new_shared_index(new_empty_live_index());
  // Checks the gate against the view of the same version and returns it, so the caller can also
  // compare it with fixed values; agreement alone would not show that both are right. It uses
  // EXPECT because the ASSERT macros need a function that returns void.
  const auto expect_gate_as_view = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const IndexGate gate = load_index_gate(*shared);
    const auto view = load_index_status_view(*shared);
    EXPECT_EQ(gate.state, view->state);
    EXPECT_EQ(gate.degraded_reason, view->degraded_reason);
    EXPECT_EQ(gate.unread_left_out, view->unread_left_out);
    return gate;
  };
  EXPECT_EQ(expect_gate_as_view("placeholder").state, IndexState::Empty);
  for (const Case& c : cases) {
    LiveIndex idx = loaded({file_with("a.c", "int a;", 1), file_with("p.c", "x", 1, ParseStatus::partial("s"))});
    c.shape(idx);
    // Read before idx is moved into the publication below.
    const std::string reason = circuit_breaker_summary(idx.circuit_breaker);
    {
      // publish_index is called here with writer_lock held by the caller. The braces end the lock
      // before replace_indexed_file runs further down.
      std::lock_guard lock(shared->writer_lock);
      publish_index(*shared, std::move(idx));
    }
    const IndexGate gate = expect_gate_as_view(c.name);
    EXPECT_EQ(gate.state, c.state) << c.name;
    // A case that is both empty and degraded expects no reason, as Empty takes precedence there.
    EXPECT_EQ(gate.degraded_reason, c.degraded_reason ? std::optional<std::string>(reason) : std::nullopt) << c.name;
    EXPECT_EQ(gate.unread_left_out, c.unread) << c.name;
    // A single-file change carries the view over; the gate follows it too.
    replace_indexed_file(*shared, "b.c", file_with("b.c", "int b;", 1));
    expect_gate_as_view(std::string(c.name) + ", then a file added");
  }
}

// Covers the guard on late work: a removal, a touch and a git result each name the
// project_generation they started from, and are dropped once that number has changed. All three
// add to the same stale_rejections counter.
TEST(SharedIndex, StaleGuards) {
  auto shared = new_shared_index(loaded({file_with("a.c", "int a;"), file_with("b.c", "int b;")}));
  // Single-file changes leave project_generation alone.
  replace_indexed_file(*shared, "c.c", file_with("c.c", "int c;"));
  remove_indexed_file(*shared, "c.c");
  // Expected 0 and current 0 still agree after the two changes above, so the removal goes through.
  EXPECT_TRUE(apply_watcher_removal(*shared, "a.c", 0));
  EXPECT_FALSE(load_live_index(*shared)->file("a.c"));

  shared->project_generation = 1;  // a rebuild happened
  // Kept to show below that a refused removal uses up no generation number.
  const auto gen = shared->next_generation.load();
  ::setenv("SPDLOG_LEVEL", "tessarin::live_index=trace", 1);
  (void)observability::init_observability();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(apply_watcher_removal(*shared, "b.c", 0));
  // Ends the capture as well as returning the text, so it comes before the checks that may print
  // to stderr themselves.
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("rejecting stale file removal"), std::string::npos) << logged;
  EXPECT_NE(logged.find("expected_gen"), std::string::npos) << logged;
  EXPECT_NE(logged.find("current_gen"), std::string::npos) << logged;
  EXPECT_EQ(shared->stale_rejections.load(), 1u);
  EXPECT_TRUE(load_live_index(*shared)->file("b.c"));
  EXPECT_EQ(shared->next_generation.load(), gen);

  // The touch has no result to test, so the counter and the unchanged mtime of 0 show that it was
  // refused.
  apply_mtime_touch(*shared, "b.c", 99, 0);
  EXPECT_EQ(shared->stale_rejections.load(), 2u);
  EXPECT_EQ(load_live_index(*shared)->file("b.c")->mtime, 0u);

  EXPECT_FALSE(publish_git_temporal_state(*shared, GitTemporalIndex::empty({GitTemporalState::Kind::Computing, {}}), 0));
  EXPECT_EQ(shared->stale_rejections.load(), 3u);
  // The same state is accepted once it names the current project_generation, 1.
  EXPECT_TRUE(publish_git_temporal_state(*shared, GitTemporalIndex::empty({GitTemporalState::Kind::Computing, {}}), 1));
  EXPECT_EQ(load_git_temporal_state(*shared)->state.kind, GitTemporalState::Kind::Computing);

  // Removing a path that is not indexed still publishes.
  EXPECT_TRUE(apply_watcher_removal(*shared, "nope.c", 1));
  // One step in all since gen was read: the removal of the unknown path took it, and the accepted
  // git state did not.
  EXPECT_EQ(shared->next_generation.load(), gen + 1);
}

// A touch puts in a version with the new mtime but publishes nothing: the generation counter stays
// at 1 and the status view is the very same object, compared here by pointer.
TEST(SharedIndex, MtimeTouchSwapsWithoutPublishing) {
  auto shared = new_shared_index(loaded({file_with("src/a.c", "int a;")}));
  const auto view = load_index_status_view(*shared);
  apply_mtime_touch(*shared, "src/a.c", 1234, 0);
  const auto idx = load_live_index(*shared);
  EXPECT_EQ(idx->file("src/a.c")->mtime, 1234u);
  EXPECT_EQ(load_index_status_view(*shared), view);
  EXPECT_EQ(shared->next_generation.load(), 1u);
  // The name maps still list the path.
  ASSERT_NE(idx->paths_by_dir_component.find("src"), nullptr);
  // The list holds string_view, so this also reads the text each view points at after the file's
  // entry has been swapped.
  EXPECT_EQ(idx->paths_by_dir_component.find("src")->to_vector(), (std::vector<std::string_view>{"src/a.c"}));
}

// Replacing a file keeps the symbols of the version it replaced. v2 stores the three symbols of
// v1, and v3 then stores the two of v2 in their place, so just the latest replaced version can be
// taken.
TEST(SharedIndex, PreEditSymbols) {
  auto shared = new_shared_index(new_empty_live_index());
  replace_indexed_file(*shared, "a.c", file_with("a.c", "v1", 3));
  EXPECT_FALSE(shared->take_pre_edit_symbols("a.c"));  // nothing was replaced
  replace_indexed_file(*shared, "a.c", file_with("a.c", "v2", 2));
  {
    // The map is read directly, so its lock is held, and the braces release it before the next
    // replacement.
    std::lock_guard lock(shared->pre_edit_symbols_lock);
    // Stops the test on a wrong size, because the lines below index into the vector, and
    // operator[] on the map would have made an empty one for an absent path.
    ASSERT_EQ(shared->pre_edit_symbols["a.c"].size(), 3u);
    EXPECT_EQ(shared->pre_edit_symbols["a.c"][0],
              (PreEditSymbol{"a.c#0", std::string(parsing::symbol_kind_word(parsing::SymbolKind::Function)), 0, 1, 0, 5}));
    EXPECT_EQ(shared->pre_edit_symbols["a.c"][1].kind, parsing::symbol_kind_word(parsing::SymbolKind::Struct));
  }
  replace_indexed_file(*shared, "a.c", file_with("a.c", "v3", 0));
  auto taken = shared->take_pre_edit_symbols("a.c");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 2u);
}

// A mutation that throws must leave the current version in place, free the lock and not pass the
// exception on, since an escaping exception would fail the test.
TEST(SharedIndex, FailedMutationKeepsTheIndex) {
  auto shared = new_shared_index(loaded({file_with("a.c", "int a;")}));
  const auto before = load_live_index(*shared);
  // The hook receives the path being changed and throws for bad.c alone, so other files can still
  // be changed while it is set.
  set_mutation_fault_for_testing([](const std::string& path) {
    if (path == "bad.c") throw std::runtime_error("injected");
  });
  replace_indexed_file(*shared, "bad.c", file_with("bad.c", "x"));
  remove_indexed_file(*shared, "bad.c");
  // The hook is set without naming an index, so it has to be cleared here or it would stay set for
  // tests that run later.
  set_mutation_fault_for_testing(nullptr);
  // Compares pointers: the same version object is still current, not merely an equal one.
  EXPECT_EQ(load_live_index(*shared), before);
  replace_indexed_file(*shared, "ok.c", file_with("ok.c", "x"));  // the lock was released
  EXPECT_TRUE(load_live_index(*shared)->file("ok.c"));
}

// Mismatches are recorded for an index restored from a snapshot. A freshly loaded index stays at
// VerifyNotNeeded whatever paths are passed, though the call still publishes and moves
// next_generation from 1 to 2.
TEST(SharedIndex, SnapshotVerifyResult) {
  LiveIndex restored = loaded({});
  restored.load_source = IndexLoadSource::SnapshotRestore;
  auto shared = new_shared_index(std::move(restored));
  std::vector<std::string> paths;
  // Gives p24 down to p11, and p15 is then added a second time. Of the 15 entries 14 are distinct,
  // and the first ten in sorted order are p11 to p20.
  for (int i = 14; i >= 1; --i) paths.push_back("p" + std::to_string(i + 10));
  paths.push_back("p15");
  record_snapshot_verify_result(*shared, paths);
  // The reference points into the version that shared holds, not into a copy, so nothing may be
  // published before the checks below have read it.
  const auto& state = std::get<VerifyCompleted>(load_live_index(*shared)->snapshot_verify_state);
  EXPECT_EQ(state.report.mismatch_count, 14u);
  ASSERT_EQ(state.report.mismatched_paths.size(), 10u);
  EXPECT_EQ(state.report.mismatched_paths.front(), "p11");
  EXPECT_EQ(state.report.mismatched_paths.back(), "p20");

  auto fresh = new_shared_index(loaded({}));
  record_snapshot_verify_result(*fresh, {"a"});
  EXPECT_TRUE(std::holds_alternative<VerifyNotNeeded>(load_live_index(*fresh)->snapshot_verify_state));
  EXPECT_EQ(fresh->next_generation.load(), 2u);
}

// Follows one file through the results of a watcher update: unchanged, changed, being indexed by
// the server itself, and overtaken by a rebuild. A new file, a missing one and an unreadable path
// come last.
TEST(SharedIndex, WatcherUpdate) {
  testkit::TempDir dir;
  const auto abs = dir.write("src/a.c", "int a;\n");
  auto shared = new_shared_index(loaded({file_with("src/a.c", "int a;\n")}));
  // The bytes on disk hash to the stored content_hash, so the file is not indexed again; its mtime
  // is still brought up to date, without a publication.
  EXPECT_EQ(apply_indexed_file_update(shared, "src/a.c", abs, parsing::LanguageId::C, 0).kind,
            WatcherUpdateKind::HashSkipped);
  EXPECT_GT(load_live_index(*shared)->file("src/a.c")->mtime, 0u);  // touched
  EXPECT_EQ(shared->next_generation.load(), 1u);

  dir.write("src/a.c", "int b;\n");
  EXPECT_EQ(apply_indexed_file_update(shared, "src/a.c", abs, parsing::LanguageId::C, 0).kind,
            WatcherUpdateKind::Reindexed);
  EXPECT_EQ(load_live_index(*shared)->file("src/a.c")->content, "int b;\n");
  EXPECT_EQ(load_live_index(*shared)->file("src/a.c")->content_hash, hash::sha256_hex("int b;\n"));

  // Bytes this server's own edit writes and indexes itself are left to it.
  dir.write("src/a.c", "int own;\n");
  {
    // Announces the hash about to be indexed for as long as the object lives. The second guard has
    // the same path and another hash, which shows that several can stand at once and that a match
    // with one of them is enough.
    const OwnIndexing own(*shared, "src/a.c", hash::sha256_hex("int own;\n"));
    const OwnIndexing other(*shared, "src/a.c", hash::sha256_hex("int other;\n"));
    EXPECT_EQ(apply_indexed_file_update(shared, "src/a.c", abs, parsing::LanguageId::C, 0).kind,
              WatcherUpdateKind::HashSkipped);
    EXPECT_EQ(load_live_index(*shared)->file("src/a.c")->content, "int b;\n");
  }
  // The same bytes are indexed once both guards are gone, so it was the guards that held them
  // back.
  EXPECT_EQ(apply_indexed_file_update(shared, "src/a.c", abs, parsing::LanguageId::C, 0).kind,
            WatcherUpdateKind::Reindexed);
  EXPECT_EQ(load_live_index(*shared)->file("src/a.c")->content, "int own;\n");
  dir.write("src/a.c", "int b;\n");
  EXPECT_EQ(apply_indexed_file_update(shared, "src/a.c", abs, parsing::LanguageId::C, 0).kind,
            WatcherUpdateKind::Reindexed);

  // A rebuild in between: parsed, rejected, still reported as re-indexed.
  dir.write("src/a.c", "int c;\n");
  // The call below still expects 0, as an update that began before the rebuild would.
  shared->project_generation = 5;
  EXPECT_EQ(apply_indexed_file_update(shared, "src/a.c", abs, parsing::LanguageId::C, 0).kind,
            WatcherUpdateKind::Reindexed);
  EXPECT_EQ(shared->stale_rejections.load(), 1u);
  EXPECT_EQ(load_live_index(*shared)->file("src/a.c")->content, "int b;\n");

  // New paths are added without a pre-edit entry.
  const auto other = dir.write("b.c", "int z;\n");
  EXPECT_EQ(apply_indexed_file_update(shared, "b.c", other, parsing::LanguageId::C, 5).kind,
            WatcherUpdateKind::Reindexed);
  EXPECT_TRUE(load_live_index(*shared)->file("b.c"));
  EXPECT_FALSE(shared->take_pre_edit_symbols("b.c"));

  EXPECT_EQ(apply_indexed_file_update(shared, "gone.c", dir.path() / "gone.c", parsing::LanguageId::C, 5).kind,
            WatcherUpdateKind::NotFound);
  // The path is a directory: it exists, so the result is not NotFound, but it cannot be read as a
  // file and an error text is returned.
  const auto read_failed =
      apply_indexed_file_update(shared, "src", dir.path() / "src", parsing::LanguageId::C, 5);
  EXPECT_EQ(read_failed.kind, WatcherUpdateKind::ReadFailed);
  EXPECT_FALSE(read_failed.error.empty());
}

// What the full build would not index is neither read whole nor kept: each
// case starts indexed, changes on disk into something it skips, and goes.
// Over 1 MiB is no such case: the full build parses those files too.
// An outside write of a large file that stays inside one method is read
// from the old text's tree with only that method extracted again; other
// writes are read whole. Either way the entry is the whole read's.
TEST(SharedIndex, WatcherUpdateOfALargeFileReExtractsTheChangedMethodOnly) {
  std::string java = "package app;\n\nclass Big {\n";
  // Method i calls method i+1, and the last one wraps round to m0. Each return line is unique by
  // its callee and number, so "return m701(a) + 700;" is found in the body of m700 alone.
  for (int i = 0; i < 1500; ++i)
    java += "    /** Doc " + std::to_string(i) + ". */\n    int m" + std::to_string(i) + "(int a) {\n        return m" +
            std::to_string((i + 1) % 1500) + "(a) + " + std::to_string(i) + ";\n    }\n\n";
  java += "}\n";
  testkit::TempDir dir;
  const auto abs = dir.write("src/Big.java", java);
  // The reference result: the whole content read and indexed afresh, with nothing taken from an
  // earlier version.
  const auto whole = [](const std::string& content) {
    return build_indexed_file(index_file_content("src/Big.java", content, parsing::LanguageId::Java,
                                                 discovery::classify_path_tags("src/Big.java")),
                              content);
  };
  auto shared = new_shared_index(loaded({whole(java)}));
  // Each write changes what the one before left.
  struct Case {
    std::string name;
    std::string from, to;
    // Whether the update should take the path that extracts one method only.
    bool by_unit;
  };
  // Rows depend on their order: the fifth mends the text the fourth broke, and the last edits the
  // "return 10;" left by the second. The fifth stays inside one method but expects a whole read,
  // since the version before it did not parse.
  const Case cases[] = {
      {"a body gains a line and a call", "return m701(a) + 700;", "int b = m3(a);\n        return m701(b) + 700;", true},
      {"a body loses its call", "return m11(a) + 10;", "return 10;", true},
      {"a method is added between two", "    /** Doc 40. */", "    int added() { return 1; }\n\n    /** Doc 40. */", false},
      {"a body no longer parses", "return m901(a) + 900;", "return m901(a + 900;", false},
      {"the body parses again", "return m901(a + 900;", "return m901(a) + 900;", false},
      {"a parsed file's body changes again", "return 10;", "return 11;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = java.find(c.from);
    ASSERT_NE(at, std::string::npos);
    const std::string content = java.substr(0, at) + c.to + java.substr(at + c.from.size());
    // The counts are totals that take no index, so each case compares the difference over its own
    // update.
    const EditedFileCounts before = edited_file_counts();
    dir.write("src/Big.java", content);
    ASSERT_EQ(apply_indexed_file_update(shared, "src/Big.java", abs, parsing::LanguageId::Java, 0).kind,
              WatcherUpdateKind::Reindexed);
    EXPECT_EQ(edited_file_counts().by_unit - before.by_unit, c.by_unit ? 1u : 0u);
    const auto got = load_live_index(*shared)->file("src/Big.java");
    const IndexedFile want = whole(content);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content, content);
    EXPECT_TRUE(got->symbols == want.symbols);
    EXPECT_TRUE(got->references == want.references);
    EXPECT_EQ(got->parse_status, want.parse_status);
    // The next case edits this text, which is now also what the disk and the index hold.
    java = content;
  }
}

TEST(SharedIndex, WatcherUpdateAppliesTheLoadsAdmissionGate) {
  struct Case {
    const char* name;
    std::string path;
    // Changes the file on disk after it was indexed with plain content, so each case starts from
    // an entry that must go.
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"over 100 MiB, sparse", "huge.c",
       [](const auto& p) {
         // The temporary stream closes at the end of this statement, so the text is on disk before
         // the file is stretched to just past the limit.
         std::ofstream(p) << "int x;";
         std::filesystem::resize_file(p, discovery::kHardSkipBytes + 10);
       }},
      {"binary", "bin.c", [](const auto& p) { std::ofstream(p, std::ios::binary) << std::string("int\0x;", 6); }},
      {"artifact extension", "logo.png", [](const auto& p) { std::ofstream(p) << "int x;"; }},
      {"a link to a file outside", "out.c",
       [](const auto& p) {
         // Static, so the directory outlasts this call; the link has to have a target that still
         // exists when the updates run.
         static testkit::TempDir outside;
         const auto target = outside.write("t.c", "int leaked;\n");
         // create_symlink fails if the path already exists, so the indexed file is removed first.
         std::filesystem::remove(p);
         std::filesystem::create_symlink(target, p);
       }},
      {"a link to a file inside", "in.c",
       [](const auto& p) {
         // The target lies beside the link in the same directory, so a link is turned down even
         // when it does not lead outside.
         const auto target = p.parent_path() / "real.c";
         std::ofstream(target) << "int real;\n";
         std::filesystem::remove(p);
         std::filesystem::create_symlink(target, p);
       }},
      {"a hidden path", ".hidden.c", [](const auto& p) { std::ofstream(p) << "int changed;"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const auto abs = dir.write(c.path, "int a;\n");
    // A new directory and index for each case, so nothing from an earlier one can affect the
    // result.
    auto shared = new_shared_index(loaded({file_with(c.path, "int a;\n")}));
    c.make(abs);
    EXPECT_EQ(apply_indexed_file_update(shared, c.path, abs, parsing::LanguageId::C, 0).kind,
              WatcherUpdateKind::NotAdmitted);
    EXPECT_EQ(load_live_index(*shared)->file(c.path), nullptr);
    // A second look does not bring it back.
    EXPECT_EQ(apply_indexed_file_update(shared, c.path, abs, parsing::LanguageId::C, 0).kind,
              WatcherUpdateKind::NotAdmitted);
    EXPECT_EQ(load_live_index(*shared)->file(c.path), nullptr);
  }
  testkit::TempDir dir;
  const auto abs = dir.write("big.c", "int a;\n");
  auto shared = new_shared_index(loaded({file_with("big.c", "int a;\n")}));
  // The length 6 is given because the text holds a zero byte; without it the string would end
  // after "int" and the file would not be binary.
  std::ofstream(abs, std::ios::binary) << std::string("int\0x;", 6);
  shared->project_generation = 2;
  EXPECT_EQ(apply_indexed_file_update(shared, "big.c", abs, parsing::LanguageId::C, 1).kind,
            WatcherUpdateKind::NotAdmitted);
  // The caller expected 1 and the index is at 2, so the removal is refused and the old entry
  // stays, though the result still says NotAdmitted.
  EXPECT_NE(load_live_index(*shared)->file("big.c"), nullptr);
  EXPECT_EQ(shared->stale_rejections.load(), 1u);
}

// With a bound of 2, four additions are enough to start a fold of the trigram changes in the
// background. Its result is put in place by a later change, so the test waits for the fold and
// then adds late.c.
TEST(SharedIndex, BackgroundFoldIsInstalledByALaterChange) {
  // The bound is a setting outside any one index, so it is saved here and put back at the end.
  const std::size_t saved = trigram_fold_bound();
  set_trigram_fold_bound(2);
  auto shared = new_shared_index(loaded({file_with("a.c", "alpha"), file_with("b.c", "beta")}));
  for (int i = 0; i < 4; ++i) replace_indexed_file(*shared, "n" + std::to_string(i) + ".c", file_with("x", "gamma"));
  // Without the wait, the next change could come before the fold has finished and find nothing to
  // install.
  load_live_index(*shared)->trigrams.wait_for_background_fold();
  replace_indexed_file(*shared, "late.c", file_with("late.c", "delta"));
  const auto idx = load_live_index(*shared);
  EXPECT_LE(idx->trigrams.delta_size(), 2u);
  // The four "gamma" files must all still be found after the fold, with none lost or listed twice.
  EXPECT_EQ(idx->trigrams.posting_list(Trigram{'g', 'a', 'm'}).size(), 4u);
  // A file added by the change that installs the fold must be listed too, under the id the trigram
  // index gives its path.
  EXPECT_EQ(idx->trigrams.posting_list(Trigram{'d', 'e', 'l'}), (std::vector<std::uint64_t>{*idx->trigrams.id_of("late.c")}));
  // The checks above are EXPECT ones, which do not leave the test, so the bound is restored even
  // when one of them fails.
  set_trigram_fold_bound(saved);
}

}  // namespace
}  // namespace tessarin::live_index
