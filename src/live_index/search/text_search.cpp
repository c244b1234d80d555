#include "live_index/search/text_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/multi_literal.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/text_window.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/search/filters.h"
#include "live_index/search/orders.h"
#include "live_index/search/pool.h"
#include "live_index/search/regex_prefilter.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_cursor.h"

namespace tessarin::live_index::search {

namespace {

using common::Regex;
using common::RegexOutcome;

constexpr std::uint64_t kNoiseCountCap = 101;
constexpr std::size_t kRankedFileCap = 500;

// ---- byte helpers -------------------------------------------------------

inline unsigned char lower_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool has_non_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  }
  return false;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A raw line as the match test sees it: decoded, invalid bytes as U+FFFD.
// A line break is ASCII and never part of an invalid sequence, so decoding
// line by line equals decoding the file and splitting it.
std::string_view decoded_line(std::string_view raw, std::string& buffer) {
  if (text::is_valid_utf8(raw)) return raw;
  buffer = text::decode_utf8_lossy(raw);
  return buffer;
}

bool equal_folded(const char* hay, std::string_view lowered) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lower_ascii(static_cast<unsigned char>(hay[i])) != static_cast<unsigned char>(lowered[i])) return false;
  }
  return true;
}

// How common a byte is in source text: the finder scans for the rarest.
int byte_commonness(unsigned char c) {
  static constexpr std::string_view kCommon = " etaoinsrlcdhu_.(),;pmfg\t=yb";
  const std::size_t p = kCommon.find(static_cast<char>(c));
  return p == std::string_view::npos ? -1 : static_cast<int>(kCommon.size() - p);
}

// A needle found in bytes, exactly or with A-Z read as a-z. Two bytes of
// the needle (the rarest ones) are compared sixteen positions at a time and
// only positions where both agree are checked in full.
class BytesFinder {
 public:
  BytesFinder() = default;
  BytesFinder(std::string needle, bool fold) : needle_(std::move(needle)), fold_(fold) {
    if (fold_) {
      for (char& c : needle_) c = static_cast<char>(lower_ascii(static_cast<unsigned char>(c)));
    }
    auto score = [&](std::size_t i) {
      const auto c = static_cast<unsigned char>(needle_[i]);
      return byte_commonness(c) * 2 + ((fold_ && c >= 'a' && c <= 'z') ? 1 : 0);
    };
    for (std::size_t i = 1; i < needle_.size(); ++i) {
      if (score(i) < score(first_)) first_ = i;
    }
    second_ = first_ == 0 && needle_.size() > 1 ? 1 : 0;
    for (std::size_t i = 0; i < needle_.size(); ++i) {
      if (i != first_ && score(i) < score(second_)) second_ = i;
    }
    exact_by_pair_ = needle_.size() == 1 || (needle_.size() == 2 && first_ != second_);
  }
  const std::string& needle() const { return needle_; }

  std::optional<std::size_t> find(std::string_view hay, std::size_t from) const {
    const std::size_t n = needle_.size();
    if (n == 0) return from <= hay.size() ? std::optional<std::size_t>(from) : std::nullopt;
    if (from >= hay.size() || hay.size() - from < n) return std::nullopt;
    const char* base = hay.data();
    const std::size_t last_start = hay.size() - n;
    std::size_t p = from;
#if defined(__SSE2__)
    const auto a = static_cast<unsigned char>(needle_[first_]);
    const auto b = static_cast<unsigned char>(needle_[second_]);
    // Folding: OR 0x20 makes A-Z read as a-z; other bytes may then collide,
    // which only costs a full check.
    const bool fold_a = fold_ && a >= 'a' && a <= 'z';
    const bool fold_b = fold_ && b >= 'a' && b <= 'z';
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i fa = _mm_set1_epi8(fold_a ? 0x20 : 0);
    const __m128i fb = _mm_set1_epi8(fold_b ? 0x20 : 0);
    while (p + 15 <= last_start) {
      const __m128i xa = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p + first_)), fa);
      const __m128i xb = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p + second_)), fb);
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(xa, va), _mm_cmpeq_epi8(xb, vb))));
      while (mask != 0) {
        const std::size_t start = p + static_cast<std::size_t>(__builtin_ctz(mask));
        // Up to two bytes the compare above was the whole test.
        if (exact_by_pair_ || matches_at(base + start)) return start;
        mask &= mask - 1;
      }
      p += 16;
    }
#endif
    for (; p <= last_start; ++p) {
      if (matches_at(base + p)) return p;
    }
    return std::nullopt;
  }

 private:
  bool matches_at(const char* at) const {
    return fold_ ? equal_folded(at, needle_) : std::memcmp(at, needle_.data(), needle_.size()) == 0;
  }

  std::string needle_;
  bool fold_ = false;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  bool exact_by_pair_ = false;
};

// ---- line tests ---------------------------------------------------------

struct LineOutcome {
  bool matched = false;
  bool limit = false;
};

// What one search tests lines with. A finder, when there is one, returns the
// earliest position whose line may match; every line before it cannot.
class LineMatcher {
 public:
  virtual ~LineMatcher() = default;
  // `valid`: the caller knows the line is UTF-8.
  virtual LineOutcome test(std::string_view line, bool valid) const = 0;
  // nullopt: no finder, test every line. Otherwise the position or npos.
  virtual std::optional<std::size_t> find(std::string_view text, std::size_t from) const = 0;
  // True when a found line surely matches (no test needed).
  virtual bool finder_exact() const = 0;
  // Per file: whether the finder may be used on this text.
  virtual bool finder_usable(std::string_view text) const { return true; }
  // True when a matching line proves the file holds a term ASCII-folded, so
  // the containment test of the candidates adds nothing.
  virtual bool implies_containment() const { return false; }
  // The span of the first match in a matching line (valid UTF-8), to quote
  // a long line around it; {0, 0} when it cannot be told.
  virtual std::pair<std::size_t, std::size_t> locate(std::string_view line) const { return {0, 0}; }
};

constexpr std::size_t kNone = std::string_view::npos;

class LiteralMatcher final : public LineMatcher {
 public:
  LiteralMatcher(std::vector<std::string> terms, bool case_sensitive)
      : terms_(std::move(terms)), case_sensitive_(case_sensitive) {
    bool all_ascii = true;
    for (const auto& t : terms_) all_ascii = all_ascii && !has_non_ascii(t);
    if (terms_.size() >= 2 && all_ascii) automaton_.emplace(terms_, !case_sensitive_);
    if (!case_sensitive_) {
      for (const auto& t : terms_) lowered_.push_back(text::to_lower(t));
      for (const auto& t : lowered_) {
        if (!has_non_ascii(t)) ascii_lowered_.emplace_back(t, true);
      }
    }
    // Without the automaton a case-insensitive line is lower-cased the
    // Unicode way; on ASCII text that is ASCII folding of the ASCII terms.
    unicode_lines_ = !case_sensitive_ && !automaton_;
    // Raw bytes equal the decoded text except where U+FFFD stands for
    // invalid bytes: such terms take the test on the decoded line.
    for (const auto& t : terms_) replacement_term_ = replacement_term_ || t.find(kReplacement) != std::string::npos;
    std::vector<std::string> finder_terms;
    for (const auto& t : unicode_lines_ ? lowered_ : terms_) {
      if (t.find('\n') != std::string::npos) continue;  // no line holds it
      if (unicode_lines_ && has_non_ascii(t)) continue;  // no ASCII line holds it
      finder_terms.push_back(t);
    }
    if (finder_terms.size() == 1) {
      single_.emplace(finder_terms[0], !case_sensitive_);
    } else if (!finder_terms.empty()) {
      multi_.emplace(finder_terms, !case_sensitive_);
    }
  }

  LineOutcome test(std::string_view line, bool valid) const override {
    if (automaton_) return {automaton_->contains_any(line)};
    if (case_sensitive_) {
      std::string buffer;
      const std::string_view decoded = replacement_term_ && !valid ? decoded_line(line, buffer) : line;
      for (const auto& t : terms_) {
        if (decoded.find(t) != std::string_view::npos) return {true};
      }
      return {false};
    }
    if (!has_non_ascii(line)) {
      for (const auto& f : ascii_lowered_) {
        if (f.find(line, 0)) return {true};
      }
      return {false};
    }
    const std::string lower = text::to_lower(line);
    for (const auto& t : lowered_) {
      if (lower.find(t) != std::string::npos) return {true};
    }
    return {false};
  }

  bool finder_usable(std::string_view text) const override {
    if (unicode_lines_) return !has_non_ascii(text);
    return !(case_sensitive_ && replacement_term_);
  }

  std::optional<std::size_t> find(std::string_view text, std::size_t from) const override {
    if (single_) return single_->find(text, from).value_or(kNone);
    if (multi_) {
      auto end = multi_->find_end(text, from);
      return end ? *end - 1 : kNone;
    }
    return kNone;
  }
  bool finder_exact() const override { return true; }
  bool implies_containment() const override { return automaton_ || (case_sensitive_ && !replacement_term_); }
  std::pair<std::size_t, std::size_t> locate(std::string_view line) const override {
    std::size_t best = kNone;
    std::size_t length = 0;
    for (const auto& t : terms_) {
      // ASCII folding finds most case-blind matches; a miss only moves the window.
      std::optional<std::size_t> at;
      if (case_sensitive_) {
        if (const std::size_t p = line.find(t); p != kNone) at = p;
      } else {
        at = BytesFinder(t, true).find(line, 0);
      }
      if (at && *at < best) {
        best = *at;
        length = t.size();
      }
    }
    if (best == kNone) return {0, 0};
    return {best, best + length};
  }

 private:
  std::vector<std::string> terms_;
  std::vector<std::string> lowered_;
  std::vector<BytesFinder> ascii_lowered_;  // an ASCII line can hold only these
  bool case_sensitive_;
  bool unicode_lines_ = false;
  bool replacement_term_ = false;
  std::optional<common::MultiLiteral> automaton_;
  std::optional<BytesFinder> single_;
  std::optional<common::MultiLiteral> multi_;
};

// A literal that every match contains picks the lines the regex sees.
class LiteralPick {
 public:
  LiteralPick() = default;
  explicit LiteralPick(std::vector<std::string> literals, bool fold) {
    std::vector<std::string> usable;
    for (auto& l : literals) {
      if (l.find('\n') == std::string::npos) usable.push_back(std::move(l));
    }
    if (usable.empty()) return;
    if (usable.size() == 1) {
      single_.emplace(usable[0], fold);
    } else {
      automaton_.emplace(usable, fold);
    }
  }
  bool active() const { return single_ || automaton_; }
  std::optional<std::size_t> find(std::string_view text, std::size_t from) const {
    if (single_) return single_->find(text, from).value_or(kNone);
    if (automaton_) {
      auto end = automaton_->find_end(text, from);
      return end ? *end - 1 : kNone;
    }
    return std::nullopt;
  }

 private:
  std::optional<BytesFinder> single_;
  std::optional<common::MultiLiteral> automaton_;
};

class RegexMatcher final : public LineMatcher {
 public:
  // `also`: further literals a matching line must hold, checked before the
  // regular expression runs.
  RegexMatcher(std::vector<Regex> regexes, LiteralPick pick, std::vector<BytesFinder> also = {})
      : regexes_(std::move(regexes)), pick_(std::move(pick)), also_(std::move(also)) {}
  LineOutcome test(std::string_view raw, bool valid) const override {
    for (const BytesFinder& f : also_) {
      if (!f.find(raw, 0)) return {false};
    }
    std::string buffer;
    const std::string_view line = valid ? raw : decoded_line(raw, buffer);
    for (const Regex& r : regexes_) {
      switch (r.search(line, true)) {
        case RegexOutcome::Match:
          return {true};
        case RegexOutcome::LimitExceeded:
          return {false, true};
        case RegexOutcome::NoMatch:
          break;
      }
    }
    return {false};
  }
  std::optional<std::size_t> find(std::string_view text, std::size_t from) const override {
    return pick_.find(text, from);
  }
  bool finder_exact() const override { return false; }
  std::pair<std::size_t, std::size_t> locate(std::string_view line) const override {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (const Regex& r : regexes_) {
      auto span = r.find(line, true);
      if (span && (!best || span->first < best->first)) best = span;
    }
    return best.value_or(std::pair<std::size_t, std::size_t>{0, 0});
  }

 private:
  std::vector<Regex> regexes_;
  LiteralPick pick_;
  std::vector<BytesFinder> also_;
};

// ---- scanning -----------------------------------------------------------

struct KeptLine {
  std::uint64_t index = 0;  // 0-based line
  std::size_t start = 0;    // into the scanned text
  std::size_t length = 0;
};

struct FileScan {
  std::uint64_t match_count = 0;
  std::uint64_t test_module_matches = 0;
  std::vector<KeptLine> kept;  // into the raw content
  std::optional<std::uint64_t> limit_line;     // 1-based line where the regex gave up
};

std::string_view strip_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The text of a line the match test sees: a byte-order mark that opens the
// file is no text of its first line, or "^import" would miss that line.
std::string_view tested_text(std::string_view line, std::size_t line_start) {
  if (line_start == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// The number of "\n" bytes in [p, p + n), eight at a time.
std::uint64_t count_newlines(const char* p, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t x = w ^ 0x0A0A0A0A0A0A0A0AULL;  // zero bytes where "\n" was
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += ((zero >> 7) * 0x0101010101010101ULL) >> 56;  // one per marked byte
  }
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

// Line numbers on demand: most matching lines are only counted, never shown.
class LineNumbers {
 public:
  explicit LineNumbers(const char* base) : base_(base) {}
  std::uint64_t at(std::size_t line_start) {
    index_ += count_newlines(base_ + counted_, line_start - counted_);
    counted_ = line_start;
    return index_;
  }

 private:
  const char* base_;
  std::size_t counted_ = 0;
  std::uint64_t index_ = 0;
};

// Calls on_line(start, length, numbers) for every matching line, in order,
// until it returns false; numbers.at(start) gives the 0-based index. Returns
// the 1-based line of a limit, if any.
template <typename OnLine>
std::optional<std::uint64_t> for_each_matching_line(std::string_view text, const LineMatcher& matcher,
                                                    OnLine&& on_line) {
  const char* base = text.data();
  LineNumbers numbers(base);
  std::optional<std::size_t> probe;
  const bool use_finder = matcher.finder_usable(text) && (probe = matcher.find(text, 0)).has_value();
  if (!use_finder) {
    // Every line is tested: one check of the whole text spares one per line.
    const bool valid = text::is_valid_utf8(text);
    std::size_t start = 0;
    while (start < text.size()) {
      const void* nl = std::memchr(base + start, '\n', text.size() - start);
      const std::size_t end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : text.size();
      const std::string_view line = strip_cr(text.substr(start, end - start));
      const LineOutcome o = matcher.test(tested_text(line, start), valid);
      if (o.limit) return numbers.at(start) + 1;
      if (o.matched && !on_line(start, line.size(), numbers)) return std::nullopt;
      if (nl == nullptr) break;
      start = end + 1;
    }
    return std::nullopt;
  }
  std::size_t from = 0;  // start of the first line not yet looked at
  std::size_t hit = *probe;
  const bool exact = matcher.finder_exact();
  // Once several lines need the test, one check of the whole text is cheaper.
  int tested = 0;
  bool valid = false;
  while (hit != kNone && hit < text.size()) {
    const void* before = memrchr(base + from, '\n', hit - from);
    const std::size_t line_start =
        before != nullptr ? static_cast<std::size_t>(static_cast<const char*>(before) - base) + 1 : from;
    const void* nl = std::memchr(base + hit, '\n', text.size() - hit);
    const std::size_t end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : text.size();
    const std::string_view line = strip_cr(text.substr(line_start, end - line_start));
    bool matched = exact;
    if (!exact) {
      if (++tested == 8) valid = text::is_valid_utf8(text);
      const LineOutcome o = matcher.test(tested_text(line, line_start), valid);
      if (o.limit) return numbers.at(line_start) + 1;
      matched = o.matched;
    }
    if (matched && !on_line(line_start, line.size(), numbers)) return std::nullopt;
    if (nl == nullptr) break;
    from = end + 1;
    if (from >= text.size()) break;
    hit = matcher.find(text, from).value_or(kNone);
  }
  return std::nullopt;
}

FileScan scan_file(const IndexedFile& file, const LineMatcher& matcher, const TextSearchOptions& options) {
  FileScan scan;
  const std::string_view text = file.content;
  std::vector<TestLineRange> ranges;
  if (!options.include_tests && file.language == parsing::LanguageId::Rust) ranges = rust_test_module_ranges(file);
  scan.limit_line = for_each_matching_line(text, matcher, [&](std::size_t start, std::size_t len, LineNumbers& numbers) {
    if (!ranges.empty()) {
      const std::uint64_t index = numbers.at(start);
      for (const TestLineRange& r : ranges) {
        if (index >= r.first && index <= r.last) {
          ++scan.test_module_matches;
          return true;
        }
      }
    }
    ++scan.match_count;
    if (scan.kept.size() < options.max_per_file) scan.kept.push_back({numbers.at(start), start, len});
    return true;
  });
  return scan;
}

// ---- the search ---------------------------------------------------------

struct WorkItem {
  std::string_view path;
  const IndexedFile* file = nullptr;  // absent: resolved from `id` on the pool
  CandidateClass cls = CandidateClass::Excluded;
  // Literal mode: the needles that admit the file when one is contained
  // (none listed: the only one).
  std::vector<std::uint32_t> verify_terms;
  std::uint64_t id = 0;
};

TextSearchError limit_error(const std::string& pattern, std::string_view path, std::uint64_t line) {
  TextSearchError e;
  e.kind = TextSearchError::Kind::InvalidRegex;
  e.pattern = pattern;
  e.message = fmt::format("match limit exceeded at {}:{}; the pattern backtracks too much, simplify it", path, line);
  e.limit_exceeded = true;
  return e;
}

struct ScannedGroup {
  std::size_t item = 0;
  std::uint64_t match_count = 0;
};

bool file_contains_folded(const IndexedFile& file, const BytesFinder& needle) {
  return needle.find(file.content, 0).has_value();
}

// Resolves an item given by id to its file; false when the file is gone
// (the item stays unresolved, and the scan skips it).
bool resolve_item(const LiveIndex& index, WorkItem& item) {
  if (item.file != nullptr) return true;
  const std::string* path = index.trigrams.path_of(item.id);
  const auto* entry = path != nullptr ? index.files.find(*path) : nullptr;
  if (entry == nullptr) return false;
  item.file = entry->get();
  item.path = (*entry)->relative_path;
  return true;
}

// Whether `items` hold at most `max_bytes` of content in at most
// kCallerScanFiles files. Items given by id are resolved here, as the scan
// would.
bool scan_on_caller(const LiveIndex& index, std::vector<WorkItem>& items, std::uint64_t max_bytes) {
  if (items.size() > kCallerScanFiles) return false;
  std::uint64_t bytes = 0;
  for (WorkItem& item : items) {
    if (!resolve_item(index, item)) continue;
    bytes += item.file->content.size();
    if (bytes > max_bytes) return false;
  }
  return true;
}

// Items come in a fixed order for a given index (ascending ids, or the file
// map's own order), so a limit error names the same file every time.
TextSearchOutcome search(const LiveIndex& index, const GlobFilters& filters, std::vector<WorkItem> items,
                         const LineMatcher& matcher,
                         const std::vector<BytesFinder>& needles, std::string label, std::uint64_t limit,
                         const std::string& pattern_for_errors, const TextSearchOptions& options,
                         const TextSearchTuning& tuning) {
  std::vector<FileScan> scans(items.size());
  std::vector<char> admitted(items.size(), 0);
  std::atomic<std::size_t> first_limit{std::numeric_limits<std::size_t>::max()};
  const std::uint64_t caller_bytes = needles.empty() ? kCallerRegexScanBytes : kCallerScanBytes;
  const bool parallel = tuning.parallel && !scan_on_caller(index, items, caller_bytes);
  run_parallel(items.size(), parallel, [&](std::size_t i) {
    WorkItem& item = items[i];
    if (i > first_limit.load(std::memory_order_relaxed)) return;
    if (!resolve_item(index, item)) return;  // gone since
    item.cls = classify_search_candidate(filters, options, item.path, *item.file);
    if (item.cls == CandidateClass::Excluded) return;
    if (!needles.empty() && !matcher.implies_containment()) {
      bool ok = item.verify_terms.empty() && file_contains_folded(*item.file, needles[0]);
      for (std::uint32_t t : item.verify_terms) ok = ok || file_contains_folded(*item.file, needles[t]);
      if (!ok) return;
    }
    admitted[i] = 1;
    if (item.cls != CandidateClass::Candidate) return;
    scans[i] = scan_file(*item.file, matcher, options);
    if (scans[i].limit_line) {
      std::size_t cur = first_limit.load();
      while (i < cur && !first_limit.compare_exchange_weak(cur, i)) {
      }
    }
  });
  if (first_limit.load() != std::numeric_limits<std::size_t>::max()) {
    const std::size_t i = first_limit.load();
    return limit_error(pattern_for_errors, items[i].path, *scans[i].limit_line);
  }

  // Withheld matches of the noise-filtered files, counted up to the cap.
  std::vector<std::size_t> noise;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (admitted[i] && items[i].cls == CandidateClass::NoiseFiltered) noise.push_back(i);
  }
  std::atomic<std::uint64_t> noise_count{0};
  std::atomic<std::size_t> noise_limit{std::numeric_limits<std::size_t>::max()};
  std::vector<std::uint64_t> noise_limit_line(noise.size(), 0);
  std::uint64_t noise_bytes = 0;
  for (std::size_t k : noise) noise_bytes += items[k].file->content.size();
  const bool noise_parallel =
      tuning.parallel && (noise.size() > kCallerScanFiles || noise_bytes > kCallerRegexScanBytes);
  run_parallel(noise.size(), noise_parallel, [&](std::size_t k) {
    if (noise_count.load(std::memory_order_relaxed) >= kNoiseCountCap) return;
    if (k > noise_limit.load(std::memory_order_relaxed)) return;
    const std::string_view text = items[noise[k]].file->content;
    auto limit_line = for_each_matching_line(text, matcher, [&](std::size_t, std::size_t, LineNumbers&) {
      return noise_count.fetch_add(1, std::memory_order_relaxed) + 1 < kNoiseCountCap;
    });
    if (limit_line) {
      noise_limit_line[k] = *limit_line;
      std::size_t cur = noise_limit.load();
      while (k < cur && !noise_limit.compare_exchange_weak(cur, k)) {
      }
    }
  });
  // A limit counts only where the count had not yet reached the cap: past
  // it the answer no longer depends on that file.
  if (noise_limit.load() != std::numeric_limits<std::size_t>::max() && noise_count.load() < kNoiseCountCap) {
    const std::size_t k = noise_limit.load();
    return limit_error(pattern_for_errors, items[noise[k]].path, noise_limit_line[k]);
  }
  const std::uint64_t noise_matches = std::min<std::uint64_t>(noise_count.load(), kNoiseCountCap);

  std::uint64_t total = 0;
  std::uint64_t test_module = 0;
  std::vector<ScannedGroup> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    test_module += scans[i].test_module_matches;
    if (scans[i].match_count == 0) continue;
    total += scans[i].match_count;
    groups.push_back({i, scans[i].match_count});
  }
  const std::uint64_t matched_files = groups.size();
  // Only the groups the walk below can reach need ordering: each shows at
  // least one line, so `limit` of them (500 ranked). Groups below the
  // count of the last needed one cannot come before it.
  const std::uint64_t needed = options.ranked ? kRankedFileCap : limit;
  if (groups.size() > needed && needed > 0) {
    std::vector<std::uint64_t> counts;
    counts.reserve(groups.size());
    for (const auto& g : groups) counts.push_back(g.match_count);
    auto nth = counts.begin() + static_cast<std::ptrdiff_t>(needed - 1);
    std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
    const std::uint64_t floor = *nth;
    std::erase_if(groups, [&](const ScannedGroup& g) { return g.match_count < floor; });
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const ScannedGroup& a, const ScannedGroup& b) {
    if (a.match_count != b.match_count) return a.match_count > b.match_count;
    return items[a.item].path < items[b.item].path;
  });

  auto make_hit = [&](const ScannedGroup& g, std::size_t n) {
    const FileScan& scan = scans[g.item];
    const IndexedFile& file = *items[g.item].file;
    const std::string_view text = file.content;
    TextFileHit hit;
    hit.path = std::string(items[g.item].path);
    for (std::size_t k = 0; k < n && k < scan.kept.size(); ++k) {
      const KeptLine& kl = scan.kept[k];
      std::string shown = text::decode_utf8_lossy(text.substr(kl.start, kl.length));
      if (text::line_needs_window(shown.size())) {
        const auto [begin, end] = matcher.locate(shown);
        shown = text::line_window(shown, begin, end);
      }
      hit.matches.push_back({std::move(shown), kl.index + 1, enclosing_symbol(file, kl.index)});
    }
    return hit;
  };

  TextSearchResult result;
  result.label = std::move(label);
  std::uint64_t shown = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::uint64_t n = 0;
    if (options.ranked) {
      if (g >= kRankedFileCap) break;
      n = options.max_per_file;
    } else {
      if (shown >= limit) break;
      n = std::min(limit - shown, options.max_per_file);
    }
    if (n == 0) break;
    TextFileHit hit = make_hit(groups[g], static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)));
    if (!options.ranked) {
      collect_file_matches(index, options.context, hit);
      shown += hit.matches.size();
    }
    result.hits.push_back(std::move(hit));
  }
  if (options.ranked) {
    sort_ranked_text_hits(result.hits, options.churn_map ? &*options.churn_map : nullptr, index.references_by_name);
    std::uint64_t budget = limit;
    std::size_t keep = 0;
    for (; keep < result.hits.size(); ++keep) {
      if (budget == 0) break;
      auto& m = result.hits[keep].matches;
      if (m.size() <= budget) {
        budget -= m.size();
      } else {
        m.resize(static_cast<std::size_t>(budget));
        budget = 0;
      }
    }
    result.hits.resize(keep);
    for (auto& hit : result.hits) {
      shown += hit.matches.size();
      collect_file_matches(index, options.context, hit);
    }
  }
  result.shown_matches = shown;
  result.matched_files = matched_files;
  result.test_module_matches = test_module;
  result.suppressed_matches =
      noise_matches > std::numeric_limits<std::uint64_t>::max() - test_module ? std::numeric_limits<std::uint64_t>::max()
                                                                              : noise_matches + test_module;
  result.omitted_matches = total > shown ? total - shown : 0;
  return result;
}

TextSearchError simple_error(TextSearchError::Kind kind) {
  TextSearchError e;
  e.kind = kind;
  return e;
}

std::optional<std::vector<Regex>> compile_whole_word(const std::vector<std::string>& terms, bool caseless) {
  std::string joined;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) joined += '|';
    joined += common::regex_escape(terms[i]);
  }
  // A whole word is not preceded or followed by a word character, whatever
  // the term's own ends are.
  auto compiled = Regex::compile(fmt::format("(?<!\\w)(?:{})(?!\\w)", joined), {.caseless = caseless});
  if (auto* r = std::get_if<Regex>(&compiled)) {
    std::vector<Regex> out;
    out.push_back(std::move(*r));
    return out;
  }
  // Too large for one pattern: split the list; a line matches when one does.
  if (terms.size() < 2) return std::nullopt;
  const std::size_t half = terms.size() / 2;
  auto left = compile_whole_word({terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(half)}, caseless);
  auto right = compile_whole_word({terms.begin() + static_cast<std::ptrdiff_t>(half), terms.end()}, caseless);
  if (!left || !right) return std::nullopt;
  for (auto& r : *right) left->push_back(std::move(r));
  return left;
}

// PCRE2 folds k and s with U+212A and U+017F, so under caseless matching
// those letters, like every non-ASCII one, do not pin down the bytes.
bool literal_survives_caseless(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == 'k' || u == 'K' || u == 's' || u == 'S') return false;
  }
  return true;
}

}  // namespace

TextSearchOutcome run_text_search(const LiveIndex& index, const std::optional<std::string>& query,
                                  const std::optional<std::vector<std::string>>& terms, bool regex,
                                  const TextSearchOptions& options) {
  return run_text_search(index, query, terms, regex, options, TextSearchTuning{});
}

TextSearchOutcome run_text_search(const LiveIndex& index, const std::optional<std::string>& query,
                                  const std::optional<std::vector<std::string>>& terms, bool regex,
                                  const TextSearchOptions& options, const TextSearchTuning& tuning) {
  auto built = build_glob_filters(options);
  if (auto* e = std::get_if<TextSearchError>(&built)) return *e;
  const GlobFilters& filters = std::get<GlobFilters>(built);

  // Blank terms count as none; the others are searched as given, blanks
  // inside them included.
  std::vector<std::string> term_list;
  if (terms && !terms->empty()) {
    for (const auto& t : *terms) {
      if (!text::trim(t).empty()) term_list.push_back(t);
    }
  } else if (query && !text::trim(*query).empty()) {
    term_list.push_back(*query);
  }
  const bool case_sensitive = options.case_sensitive.value_or(regex);

  if (regex) {
    if (options.whole_word) return simple_error(TextSearchError::Kind::WholeWordWithRegex);
    if (!query || text::trim(*query).empty()) return simple_error(TextSearchError::Kind::EmptyRegexQuery);
    const std::string& pattern = *query;
    auto compiled = Regex::compile(pattern, {.caseless = !case_sensitive});
    if (auto* e = std::get_if<common::RegexCompileError>(&compiled)) {
      TextSearchError err = simple_error(TextSearchError::Kind::InvalidRegex);
      err.pattern = text::clip_echo(pattern);
      err.message = e->message;
      return err;
    }
    RegexPrefilter prefilter;
    if (tuning.regex_prefilter) prefilter = analyze_regex(pattern, !case_sensitive);
    std::optional<std::vector<std::uint64_t>> admitted_ids;
    if (tuning.regex_prefilter) admitted_ids = evaluate_trigram_query(prefilter.query, index.trigrams);
    std::vector<WorkItem> items;
    if (admitted_ids) {
      // A rejected file has no matching line: neither scanned nor counted.
      items.reserve(admitted_ids->size());
      for (std::uint64_t id : *admitted_ids) items.push_back({{}, nullptr, CandidateClass::Excluded, {}, id});
    } else {
      index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
        items.push_back({path, file.get(), CandidateClass::Excluded, {}});
      });
    }
    std::vector<Regex> regexes;
    regexes.push_back(std::move(std::get<Regex>(compiled)));
    LiteralPick pick;
    std::vector<BytesFinder> also;
    for (const std::string& r : prefilter.required) {
      if (r.find('\n') != std::string::npos) continue;
      if (!pick.active()) {
        pick = LiteralPick({r}, !case_sensitive);
      } else {
        also.emplace_back(r, !case_sensitive);
      }
    }
    RegexMatcher matcher(std::move(regexes), std::move(pick), std::move(also));
    const std::string shown = text::clip_echo(pattern);
    return search(index, filters, std::move(items), matcher, {}, fmt::format("regex '{}'", shown), options.limit, shown,
                  options, tuning);
  }

  if (term_list.empty()) return simple_error(TextSearchError::Kind::EmptyQuery);

  // Candidates, term by term: the trigram postings narrow, the folded
  // containment test (in the scan) confirms.
  std::vector<BytesFinder> needles;
  std::vector<WorkItem> items;
  std::unordered_map<std::string_view, std::size_t> item_of;
  // One term yields each file once; only several terms need the merge.
  const bool merge = term_list.size() > 1;
  auto admit = [&](std::string_view path, const IndexedFile& file, std::uint32_t term) {
    if (!merge) {
      items.push_back({path, &file, CandidateClass::Excluded, {}});
      return;
    }
    auto [it, fresh] = item_of.try_emplace(path, items.size());
    if (fresh) items.push_back({path, &file, CandidateClass::Excluded, {}});
    items[it->second].verify_terms.push_back(term);
  };
  for (std::uint32_t t = 0; t < term_list.size(); ++t) {
    const std::string needle = ascii_lower_copy(term_list[t]);
    needles.emplace_back(needle, true);
    if (needle.size() < 3) {
      index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
        admit(path, *file, t);
      });
      continue;
    }
    // Trigrams no file holds are passed over; the containment test decides.
    std::vector<PostingCursor> cursors;
    const TrigramSet needle_trigrams = extract_trigrams(needle);
    for (std::uint32_t key : needle_trigrams.keys()) {
      PostingCursor c(index.trigrams, key);
      if (!c.done()) cursors.push_back(c);
    }
    if (cursors.empty()) continue;
    const std::vector<std::uint64_t> working = intersect_postings(std::move(cursors));
    for (std::uint64_t id : working) {
      if (!merge) {
        items.push_back({{}, nullptr, CandidateClass::Excluded, {}, id});  // resolved on the pool
        continue;
      }
      const std::string* path = index.trigrams.path_of(id);
      if (path == nullptr) continue;
      const auto* entry = index.files.find(*path);
      if (entry == nullptr) continue;
      // The view must outlive this loop: take the file map's own key text.
      admit((*entry)->relative_path, **entry, t);
    }
  }

  // The caller's words come back in the answer: each one cut short.
  std::vector<std::string> echoed;
  for (const auto& t : term_list) echoed.push_back(text::clip_echo(t));
  std::string label =
      echoed.size() == 1 ? fmt::format("'{}'", echoed[0]) : fmt::format("terms [{}]", fmt::join(echoed, ", "));
  std::uint64_t limit = options.limit;
  if (term_list.size() >= 2) {
    const std::uint64_t n = term_list.size();
    limit = limit > std::numeric_limits<std::uint64_t>::max() / n ? std::numeric_limits<std::uint64_t>::max()
                                                                  : limit * n;
  }
  if (options.whole_word) {
    auto regexes = compile_whole_word(term_list, !case_sensitive);
    if (!regexes) {
      TextSearchError err = simple_error(TextSearchError::Kind::InvalidRegex);
      err.pattern = label;
      err.message = "the whole-word pattern is too large";
      return err;
    }
    LiteralPick pick;
    bool usable = true;
    for (const auto& t : term_list) {
      // U+FFFD in a term also matches invalid bytes, which raw bytes do not show.
      usable = usable && (case_sensitive || literal_survives_caseless(t)) && t.find(kReplacement) == std::string::npos;
    }
    if (usable) pick = LiteralPick(term_list, !case_sensitive);
    RegexMatcher matcher(std::move(*regexes), std::move(pick));
    return search(index, filters, std::move(items), matcher, needles, std::move(label), limit, label, options, tuning);
  }
  LiteralMatcher matcher(term_list, case_sensitive);
  return search(index, filters, std::move(items), matcher, needles, std::move(label), limit, label, options, tuning);
}

}  // namespace tessarin::live_index::search
