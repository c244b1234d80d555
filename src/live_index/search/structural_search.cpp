/*
 * Runs one structural pattern over the indexed files in path order. Filters pick the candidates,
 * each language's pattern is compiled at its first candidate, files lacking the pattern's leaf
 * texts are passed over, and the rest are parsed and matched in batches. Workers share a stop flag
 * and otherwise write only to their own outcome slot. The merge then walks those slots in
 * candidate order, so hits, counts and the limit come out as one sequential walk would give them.
 */
#include "live_index/search/structural_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_window.h"
#include "live_index/search/filters.h"
#include "live_index/search/orders.h"
#include "live_index/search/pool.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_cursor.h"
#include "structural/matcher.h"
#include "structural/pattern.h"

namespace tessarin::live_index::search {

namespace {

using parsing::LanguageId;
using structural::Pattern;

// Also the tag by which the batch loop tells a pattern that failed to compile from a language
// without a grammar, so every compile message has to start with it.
constexpr std::string_view kPatternErrorPrefix = "invalid structural pattern";
// The cut leaves room for the three dots: 37 + 3 = 40.
constexpr std::size_t kCaptureBytes = 40;
constexpr std::size_t kCaptureCut = 37;

// One language's compiled pattern, or the message that stands for it.
struct LanguageEntry {
  std::optional<structural::LanguageSetup> setup;
  std::optional<Pattern> pattern;
  std::string error;
  // The ids of the files whose postings hold every trigram of the pattern's
  // long leaves; absent when no leaf has three bytes.
  std::optional<std::vector<std::uint64_t>> admitted_ids;
};

// Ends with either a pattern or an error, never both. The unsupported-language message lacks the
// pattern prefix, which is what sorts it into the other error kind.
LanguageEntry make_entry(std::string_view pattern, LanguageId language, const TrigramIndex& trigrams,
                         bool prefilter) {
  LanguageEntry e;
  e.setup = structural::language_setup(language);
  if (!e.setup) {
    e.error = fmt::format("structural search not supported for {}", parsing::language_variant_name(language));
    return e;
  }
  auto compiled = structural::compile_structural_pattern(pattern, *e.setup);
  if (auto* err = std::get_if<std::string>(&compiled)) {
    e.error = fmt::format("{}: {}", kPatternErrorPrefix, *err);
    return e;
  }
  e.pattern.emplace(std::move(std::get<Pattern>(compiled)));
  if (!prefilter) return e;
  std::vector<PostingCursor> cursors;
  bool long_leaf = false;
  for (const std::string& leaf : e.pattern->leaves()) {
    // A leaf under three bytes has no trigram and cannot narrow the postings; holds_every_leaf
    // still looks for it in the bytes.
    if (leaf.size() < 3) continue;
    long_leaf = true;
    const TrigramSet set = extract_lowered_trigrams(leaf);
    for (std::uint32_t key : set.keys()) cursors.emplace_back(trigrams, key);
  }
  // Absent ids admit every file, while an empty list admits none, so a pattern of short leaves has
  // to leave here without setting them.
  if (!long_leaf) return e;
  // A cursor done before any step belongs to a trigram that no file holds, so the intersection is
  // empty without being computed.
  const bool some_empty = std::any_of(cursors.begin(), cursors.end(), [](const PostingCursor& c) { return c.done(); });
  e.admitted_ids = some_empty ? std::vector<std::uint64_t>{} : intersect_postings(std::move(cursors));
  return e;
}

// The postings hold every trigram of the pattern's long leaves for the file.
bool admitted_by_postings(const LanguageEntry& e, const IndexedFile& file, const TrigramIndex& trigrams) {
  if (!e.admitted_ids) return true;
  // Once there is an id list, a file the trigram index has no id for is turned away. The binary
  // search relies on the list being ascending.
  const auto id = trigrams.id_of(file.relative_path);
  return id && std::binary_search(e.admitted_ids->begin(), e.admitted_ids->end(), *id);
}

// Every leaf text of the pattern occurs in the raw content: a leaf (valid
// text without U+FFFD) found in the decoded text is found in the bytes too.
bool holds_every_leaf(const LanguageEntry& e, const IndexedFile& file, const TrigramIndex& trigrams) {
  // The cheap test goes first. Its trigrams are lowered, so a leaf "Foo" also admits a file
  // holding only "foo"; the byte search below turns that file away.
  if (!admitted_by_postings(e, file, trigrams)) return false;
  const std::string& content = file.content;
  for (const std::string& leaf : e.pattern->leaves()) {
    if (memmem(content.data(), content.size(), leaf.data(), leaf.size()) == nullptr) return false;
  }
  return true;
}

// A carriage return is dropped only when a newline followed it; text without a newline comes back
// whole.
std::string_view first_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A match `f(1)` whose capture X is `1` gives `f(1)  // $X=1`; without captures the line stands
// alone.
std::string match_line_text(const structural::StructuralMatch& m) {
  std::string out(first_line(m.text));
  if (m.captures.empty()) return out;
  out += "  // ";
  for (std::size_t i = 0; i < m.captures.size(); ++i) {
    if (i > 0) out += ", ";
    out += '$';
    out += m.captures[i].name;
    out += '=';
    out += shorten_capture(m.captures[i].text);
  }
  return out;
}

struct Candidate {
  std::string_view path;
  const IndexedFile* file;
};

// What one file yields: its first kept matches (up to max_per_file) and the
// test-module matches walked before each of them and after the last.
struct FileOutcome {
  bool searched = false;
  bool stopped = false;  // the limits ended the matching
  std::vector<TextLineMatch> kept;
  // Runs parallel to kept. Two test matches, a kept one, one test match, a kept one and a last
  // test match give {2, 1} here and 1 in tests_after.
  std::vector<std::uint64_t> tests_before;
  std::uint64_t tests_after = 0;
};

FileOutcome search_file(const LanguageEntry& e, const Candidate& c, const TextSearchOptions& options,
                        const TrigramIndex& trigrams, bool prefilter, const StructuralSearchLimits& limits,
                        std::atomic<bool>& stop) {
  FileOutcome out;
  const IndexedFile& file = *c.file;
  if (options.max_per_file == 0 || (prefilter && !holds_every_leaf(e, file, trigrams))) {
    out.searched = true;  // nothing could be kept or matched: as if parsed
    return out;
  }
  std::string text = text::is_valid_utf8(file.content) ? file.content : text::decode_utf8_lossy(file.content);
  auto parsed = structural::parse_syntax_document(std::move(text), e.setup->grammar, std::string(e.setup->sigil));
  auto* doc = std::get_if<structural::SyntaxDocument>(&parsed);
  if (doc == nullptr) return out;  // no tree: skipped
  out.searched = true;
  std::vector<TestLineRange> ranges;
  // For other languages the ranges stay empty, so no match counts as a test-module match.
  if (!options.include_tests && file.language == LanguageId::Rust) ranges = rust_test_module_ranges(file);
  std::uint64_t tests = 0;
  // Taken after parsing, so only matching uses up the time.
  const auto deadline = std::chrono::steady_clock::now() + limits.per_file;
  // The first worker to pass its deadline or see the cancellation raises the shared flag, which
  // ends the matching in the other files too. With the pool in use, `cancelled` can be called from
  // several threads at once.
  auto should_stop = [&] {
    if (stop.load(std::memory_order_relaxed)) return true;
    if (std::chrono::steady_clock::now() < deadline && !(limits.cancelled && limits.cancelled())) return false;
    stop.store(true, std::memory_order_relaxed);
    return true;
  };
  // Returning true continues the walk and false ends it. It ends right at the last match the file
  // may keep, so tests_after is then 0.
  const structural::MatchEnd end = structural::find_matches(*e.pattern, *doc, [&](structural::StructuralMatch&& m) {
    for (const TestLineRange& r : ranges) {
      if (m.start_row >= r.first && m.start_row <= r.last) {
        ++tests;
        return true;
      }
    }
    // Rows count from 0 and reported lines from 1; the symbol lookup takes the row as it is.
    out.kept.push_back({match_line_text(m), static_cast<std::uint64_t>(m.start_row) + 1,
                        enclosing_symbol(file, m.start_row)});
    out.tests_before.push_back(tests);
    tests = 0;
    return out.kept.size() < options.max_per_file;
  }, should_stop);
  out.stopped = end == structural::MatchEnd::Stopped;
  out.tests_after = tests;
  return out;
}

}  // namespace

std::string shorten_capture(std::string_view text) {
  if (text.size() <= kCaptureBytes) return std::string(text);
  // If a three-byte character starts at byte 36, byte 37 is a continuation byte, so the cut steps
  // back to 36 and the result has 39 bytes.
  std::size_t cut = kCaptureCut;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", text.substr(0, cut));
}

TextSearchOutcome run_structural_search(const LiveIndex& index, std::string_view pattern,
                                        const TextSearchOptions& options) {
  return run_structural_search(index, pattern, options, StructuralSearchTuning{});
}

TextSearchOutcome run_structural_search(const LiveIndex& index, std::string_view pattern,
                                        const TextSearchOptions& options, const StructuralSearchTuning& tuning) {
  return run_structural_search(index, pattern, options, tuning, StructuralSearchLimits{});
}

TextSearchOutcome run_structural_search(const LiveIndex& index, std::string_view pattern,
                                        const TextSearchOptions& options, const StructuralSearchTuning& tuning,
                                        const StructuralSearchLimits& limits) {
  auto built = build_glob_filters(options);
  if (auto* e = std::get_if<TextSearchError>(&built)) return *e;
  const GlobFilters& filters = std::get<GlobFilters>(built);

  std::vector<Candidate> candidates;
  index.sorted_paths.for_each([&](std::string_view path) {
    const IndexedFile* file = index.file(path);
    if (file == nullptr) return;
    if (classify_search_candidate(filters, options, path, *file) == CandidateClass::Candidate) {
      candidates.push_back({path, file});
    }
  });

  TextSearchResult result;
  result.label = fmt::format("structural '{}'", text::clip_echo(pattern));
  // Indexed by language id and filled on this thread before a batch starts, so the workers only
  // read it.
  std::array<std::optional<LanguageEntry>, parsing::kLanguageIdCount> entries;
  std::optional<std::string> pattern_error;
  std::optional<std::string> sample;
  bool searched = false;
  std::uint64_t shown = 0;
  std::uint64_t excluded = 0;

  const std::size_t threads = tuning.parallel ? search_thread_count() : 1;
  // Batches grow from one file per thread to eight: 4, 8, 16, 32, 32 with four threads. A small
  // limit is thus met before many files are parsed for nothing.
  std::size_t batch = threads;
  std::size_t next = 0;
  // With a limit of 0 or no candidates nothing is compiled, so even a malformed pattern gives an
  // empty result and no error.
  while (next < candidates.size() && shown < options.limit) {
    // The languages' entries are made in candidate order, so the first
    // message of each kind is the first candidate's.
    // A batch holds files the postings admit, so the pool parses them side
    // by side; the others are searched (skipped) here.
    std::vector<std::size_t> work;
    // Runs past files that add no work, so a batch can span far more candidates than it parses;
    // the next one resumes at this point.
    std::size_t end = next;
    for (; end < candidates.size() && work.size() < batch; ++end) {
      const std::size_t i = end;
      const auto lang = static_cast<std::size_t>(candidates[i].file->language);
      if (lang >= entries.size()) continue;
      auto& entry = entries[lang];
      if (!entry) entry = make_entry(pattern, static_cast<LanguageId>(lang), index.trigrams, tuning.leaf_prefilter);
      if (entry->pattern) {
        if (tuning.leaf_prefilter && !admitted_by_postings(*entry, *candidates[i].file, index.trigrams)) {
          // Counts as searched because the pattern did compile for this language, which keeps
          // another language's message from becoming the answer.
          searched = true;
          continue;
        }
        work.push_back(i);
      } else if (entry->error.starts_with(kPatternErrorPrefix)) {
        if (!pattern_error) pattern_error = entry->error;
      } else if (!sample) {
        sample = entry->error;
      }
    }
    // Sized up front, one slot per work item, so the workers need no lock.
    std::vector<FileOutcome> outcomes(work.size());
    std::atomic<bool> stop{false};
    run_parallel(
        work.size(), tuning.parallel,
        [&](std::size_t w) {
          if (stop.load(std::memory_order_relaxed)) return;
          const Candidate& c = candidates[work[w]];
          const LanguageEntry& e = *entries[static_cast<std::size_t>(c.file->language)];
          outcomes[w] = search_file(e, c, options, index.trigrams, tuning.leaf_prefilter, limits, stop);
        },
        SearchPool::Structural);
    // A stop discards the whole search, including hits merged from earlier batches.
    if (stop.load()) {
      TextSearchError e;
      e.kind = TextSearchError::Kind::StructuralTooExpensive;
      e.pattern = std::string(pattern);
      e.message = limits.cancelled && limits.cancelled()
                      ? std::string("the call was cancelled")
                      : fmt::format("matching one file ran past {} ms",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(limits.per_file).count());
      return e;
    }
    for (std::size_t w = 0; w < work.size() && shown < options.limit; ++w) {
      FileOutcome& o = outcomes[w];
      searched = searched || o.searched;
      // The loop condition keeps shown below the limit, so the subtraction cannot wrap. With limit
      // 10, shown 8, max_per_file 5 and 4 kept, the quota is 2: two matches stay and only the test
      // matches before them are counted.
      const std::uint64_t quota = std::min(options.limit - shown, options.max_per_file);
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(quota, o.kept.size()));
      for (std::size_t k = 0; k < keep; ++k) excluded += o.tests_before[k];
      // Below the quota the file was walked to its end, so its trailing test matches count; at the
      // quota a sequential walk would have stopped before them.
      if (keep < quota) excluded += o.tests_after;
      if (keep == 0) continue;
      const Candidate& c = candidates[work[w]];
      TextFileHit hit;
      hit.path = std::string(c.path);
      o.kept.resize(keep);
      hit.matches = std::move(o.kept);
      if (options.context) {
        const std::string& raw = c.file->content;
        // Decoded as in search_file, so the context lines are taken from the same text the matches
        // were found in.
        const std::string text = text::is_valid_utf8(raw) ? raw : text::decode_utf8_lossy(raw);
        hit.context = collect_match_context(text, hit.matches, *options.context);
      }
      shown += keep;
      result.hits.push_back(std::move(hit));
    }
    next = end;
    batch = std::min(batch * 2, threads * 8);
  }

  // One searched file is enough to suppress both errors. When none was, a pattern error takes
  // precedence over a missing grammar, whichever candidate came first.
  if (!searched && pattern_error) {
    TextSearchError e;
    e.kind = TextSearchError::Kind::StructuralPatternError;
    e.pattern = std::string(pattern);
    e.message = *pattern_error;
    return e;
  }
  if (!searched && sample) {
    TextSearchError e;
    e.kind = TextSearchError::Kind::StructuralNoGrammar;
    e.pattern = std::string(pattern);
    e.sample = *sample;
    return e;
  }
  result.shown_matches = shown;
  result.test_module_matches = excluded;
  result.suppressed_matches = excluded;
  // The walk ends at the limit, so matches beyond it are not counted.
  result.omitted_matches = 0;
  return result;
}

}  // namespace tessarin::live_index::search
