/*
 * Scans Rust text line by line for a name with "::" on either side and records whether each find
 * stands in code or in a comment or string. A quick search over the whole text can first rule out
 * texts that hold no such use. The scanner is a small state machine over bytes: an open raw string
 * or block comment carries over to the next line, so one scanner must get the lines of a text in
 * order.
 */
#include "live_index/relations/qualified_usages.h"

#include <array>
#include <cstring>

#include "common/ident.h"

namespace tessarin::live_index {
namespace {

constexpr std::size_t kSnippetReach = 20;

// UTF-8 continuation bytes have 10 as their top bits, so other bytes start a character. The end of
// the text counts as a start, which also stops the loops that look for one.
bool char_start(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// `name` at p of `s` has "::" right before or right after it.
bool qualified_at(std::string_view s, std::size_t p, std::size_t n) {
  if (p >= 2 && s[p - 1] == ':' && s[p - 2] == ':') return true;
  return p + n + 2 <= s.size() && s[p + n] == ':' && s[p + n + 1] == ':';
}

// The name is not part of a longer identifier: PollSemaphore holds no use of
// Semaphore. Only an edge that is itself an identifier byte needs a bound.
bool bounded_at(std::string_view s, std::size_t p, std::string_view name) {
  if (p > 0 && text::is_ascii_ident_byte(name.front()) && text::is_ascii_ident_byte(s[p - 1])) return false;
  const std::size_t e = p + name.size();
  return !(e < s.size() && text::is_ascii_ident_byte(name.back()) && text::is_ascii_ident_byte(s[e]));
}

bool stands_at(std::string_view s, std::size_t p, std::string_view name) {
  // The length test must come first: it keeps the reads of s[p] and memcmp inside the text.
  return p + name.size() <= s.size() && s[p] == name[0] && std::memcmp(s.data() + p, name.data(), name.size()) == 0 &&
         bounded_at(s, p, name);
}

class LineScanner {
 public:
  LineScanner(std::string_view name, std::vector<QualifiedUsage>& out) : name_(name), out_(out) {
    // Marks the bytes that can open a raw string, a comment, a string or the name itself. Reading
    // name[0] needs a name that is not empty, which scan_qualified_usages ensures.
    for (char c : {'r', '/', '"', name[0]}) code_stop_[static_cast<unsigned char>(c)] = true;
  }

  void scan(std::string_view line, std::uint64_t line_start, std::uint64_t line_no) {
    line_ = line;
    start_ = line_start;
    line_no_ = line_no;
    std::size_t p = 0;
    while (p < line.size()) {
      // Inside a raw string or block comment the skip must not run, since the closing mark starts
      // with a byte that may not be a stop byte.
      if (raw_marks_ < 0 && !in_block_) {
        // In code only these bytes can start anything; the rest is passed over.
        while (p < line.size() && !code_stop_[static_cast<unsigned char>(line[p])]) ++p;
        if (p == line.size()) break;
      }
      if (!char_start(line, p)) {
        ++p;
        continue;
      }
      const char c = line[p];
      if (raw_marks_ < 0 && !in_block_ && c == 'r') {
        std::size_t q = p + 1;
        while (q < line.size() && line[q] == '#') ++q;
        // Without a quote after the marks this is no raw string, and the r falls through to be
        // tried as the start of the name. An r, one # and a quote give raw_marks_ 1.
        if (q < line.size() && line[q] == '"') {
          raw_marks_ = static_cast<long>(q - p - 1);
          p = q + 1;
          continue;
        }
      }
      if (raw_marks_ >= 0) {
        // A quote followed by fewer marks than the opening had is still content of the raw string.
        if (c == '"' && closes_raw(p)) {
          p += 1 + static_cast<std::size_t>(raw_marks_);
          raw_marks_ = -1;
          continue;
        }
        record_if_qualified(p, false);
        ++p;
        continue;
      }
      if (in_block_) {
        if (c == '*' && p + 1 < line.size() && line[p + 1] == '/') {
          in_block_ = false;
          p += 2;
          continue;
        }
        record_if_qualified(p, false);
        ++p;
        continue;
      }
      if (c == '/' && p + 1 < line.size() && line[p + 1] == '*') {
        in_block_ = true;
        p += 2;
        continue;
      }
      // The comment takes the rest of the line and leaves no state for the next one.
      if (c == '/' && p + 1 < line.size() && line[p + 1] == '/') {
        line_comment(p);
        return;
      }
      if (c == '"') {
        p = string_literal(p + 1);
        continue;
      }
      // A whole name is stepped over whether it is qualified or not, but only a qualified one is
      // recorded.
      if (stands_at(line, p, name_) && char_start(line, p + name_.size())) {
        if (qualified_at(line, p, name_.size())) record(p, true);
        p += name_.size();
        continue;
      }
      ++p;
    }
  }

 private:
  bool closes_raw(std::size_t quote) const {
    const std::size_t marks = static_cast<std::size_t>(raw_marks_);
    // With 2 marks and the quote at 5, the line must have at least 8 bytes; this keeps the loop
    // from reading past its end.
    if (quote + 1 + marks > line_.size()) return false;
    for (std::size_t k = 1; k <= marks; ++k) {
      if (line_[quote + k] != '#') return false;
    }
    return true;
  }

  void line_comment(std::size_t from) {
    for (std::size_t at = line_.find(name_, from); at != std::string_view::npos;) {
      if (bounded_at(line_, at, name_) && qualified_at(line_, at, name_.size())) record(at, false);
      // Moves on by one character, not by the whole name, so an occurrence overlapping a rejected
      // one is still found.
      std::size_t next = at + 1;
      while (!char_start(line_, next)) ++next;
      at = line_.find(name_, next);
    }
  }

  // Returns the position after the closing quote, or the line's end.
  std::size_t string_literal(std::size_t p) {
    while (p < line_.size()) {
      const char c = line_[p];
      if (c == '\\') {
        // Skips the escaped byte too, so an escaped quote does not end the string. A backslash
        // ending the line puts p past the end, hence the return of line_.size() below.
        p += 2;
        continue;
      }
      if (c == '"') return p + 1;
      if (char_start(line_, p)) record_if_qualified(p, false);
      ++p;
    }
    return line_.size();
  }

  void record_if_qualified(std::size_t p, bool in_code) {
    if (stands_at(line_, p, name_) && qualified_at(line_, p, name_.size())) record(p, in_code);
  }

  void record(std::size_t p, bool in_code) {
    const std::size_t e = p + name_.size();
    // With p at 30, a name of 3 bytes and a line of 100, the snippet spans 10 to 53. Both ends
    // then move outwards to a character start, so no character is cut and the snippet can exceed
    // the reach by a few bytes.
    std::size_t from = p <= kSnippetReach ? 0 : p - kSnippetReach;
    while (from > 0 && !char_start(line_, from)) --from;
    std::size_t to = std::min(line_.size(), e + kSnippetReach);
    while (to < line_.size() && !char_start(line_, to)) ++to;
    out_.push_back(QualifiedUsage{std::string(line_), std::string(line_.substr(from, to - from)), start_ + p,
                                  line_no_, in_code});
  }

  std::string_view name_;
  std::vector<QualifiedUsage>& out_;
  std::string_view line_;
  std::uint64_t start_ = 0;
  std::uint64_t line_no_ = 0;
  // This and raw_marks_ carry over between lines; scan sets line_, start_ and line_no_ anew.
  bool in_block_ = false;
  long raw_marks_ = -1;  // the open raw string's "#" count, -1 outside one
  std::array<bool, 256> code_stop_{};
};

}  // namespace

bool contains_qualified_occurrence(std::string_view text, std::string_view name) {
  // An empty name must stop here, since bounded_at reads its first and last byte.
  if (name.empty() || name.size() > text.size()) return false;
  const char* base = text.data();
  std::size_t p = 0;
  while (p + name.size() <= text.size()) {
    const void* hit = ::memmem(base + p, text.size() - p, name.data(), name.size());
    if (hit == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (bounded_at(text, at, name) && qualified_at(text, at, name.size())) return true;
    // Only one byte further, so that a rejected hit does not hide one that overlaps it.
    p = at + 1;
  }
  return false;
}

std::vector<QualifiedUsage> scan_qualified_usages(std::string_view text, std::string_view name) {
  std::vector<QualifiedUsage> out;
  if (name.empty()) return out;
  LineScanner scanner(name, out);
  std::uint64_t line_no = 1;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    // Empty lines are not scanned but still counted below, which keeps the line numbers right.
    if (end > start) scanner.scan(text.substr(start, end - start), start, line_no);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
    ++line_no;
  }
  return out;
}

}  // namespace tessarin::live_index
