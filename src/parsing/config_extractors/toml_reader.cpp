/*
 * Turns TOML text into a tree of tables, entries and values that lives in one arena owned by the
 * returned document. read_toml checks the UTF-8, sizes the arena and runs a recursive-descent
 * parser that pulls tokens from the lexer, switching between key and value mode as the grammar
 * needs. Errors leave the parser as a thrown Fail and come back to the caller as a TomlReadError.
 * Bare keys, numbers and strings without escapes are views into the input, so the text must
 * outlive the document. Only decoded strings are copied, into the arena.
 */
#include "parsing/config_extractors/toml_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include "common/first_block_arena.h"
#include "common/text.h"
#include "parsing/config_extractors/toml_lexer.h"

namespace tessarin::parsing::config_extractors {

// The arena never runs destructors.
static_assert(std::is_trivially_destructible_v<TomlValue>);
static_assert(std::is_trivially_destructible_v<TomlEntry>);
static_assert(std::is_trivially_destructible_v<TomlTable>);

namespace {

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Returns null when the key is absent. Keys are compared by their decoded text, so `"a"` and `a`
// name the same entry.
const TomlEntry* TomlTable::find(std::string_view key) const {
  // A small table has no slots yet and is searched along its linked list, in the order its entries
  // were added.
  if (slots_ == nullptr) {
    for (const TomlEntry* e = first_; e; e = e->next) {
      if (e->key == key) return e;
    }
    return nullptr;
  }
  // Masking stands in for a modulo and works only while the slot count is a power of two, which
  // doubling in reindex preserves.
  const std::uint32_t mask = slot_count_ - 1;
  // Linear probing: an empty slot proves the key is absent. The loop has no other bound, so it
  // relies on add keeping at least half the slots empty.
  for (std::size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
    const TomlEntry* e = slots_[i];
    if (!e || e->key == key) return e;
  }
}

// Adds entries to tables, in the document's arena.
class TomlTableBuilder {
 public:
  explicit TomlTableBuilder(std::pmr::memory_resource& arena) : arena_(arena) {}

  // Appends an entry for a key the table does not hold yet.
  TomlEntry& add(TomlTable& t, std::string_view key, TomlSpan key_span) {
    // The entry stores the key as a view without copying it, so the bytes must live as long as the
    // document. Entries never move once made, which lets callers hold the returned reference while
    // more are added.
    auto* e = new (arena_.allocate(sizeof(TomlEntry), alignof(TomlEntry))) TomlEntry{key, key_span, {}, nullptr};
    if (t.last_) t.last_->next = e;
    else t.first_ = e;
    t.last_ = e;
    ++t.size_;
    if (t.slots_) {
      // With 64 slots, the 33rd entry gives 66 > 64 and doubles the index to 128. The new entry is
      // already linked into the list, so reindex places it along with the others and a separate
      // place would insert it twice.
      if (2 * t.size_ > t.slot_count_) reindex(t, 2 * t.slot_count_);
      else place(t, e);
    } else if (t.size_ == TomlTable::kIndexFrom) {
      // The first index starts a quarter full, so the table can double its entries before it has
      // to be rebuilt.
      reindex(t, 4 * TomlTable::kIndexFrom);
    }
    return *e;
  }
  static TomlEntry* find(TomlTable& t, std::string_view key) { return const_cast<TomlEntry*>(t.find(key)); }

 private:
  // Expects a key that is not in the index yet, and takes the first free slot at or after its hash
  // position.
  static void place(TomlTable& t, TomlEntry* e) {
    const std::uint32_t mask = t.slot_count_ - 1;
    std::size_t i = key_hash(e->key) & mask;
    while (t.slots_[i]) i = (i + 1) & mask;
    t.slots_[i] = e;
  }
  // The earlier slots stay in the arena: they sum to less than the last.
  void reindex(TomlTable& t, std::uint32_t count) {
    t.slot_count_ = count;
    t.slots_ = static_cast<TomlEntry**>(arena_.allocate(count * sizeof(TomlEntry*), alignof(TomlEntry*)));
    // Arena memory arrives uninitialised, and find and place both read a null slot as free.
    std::memset(t.slots_, 0, count * sizeof(TomlEntry*));
    for (TomlEntry* e = t.first_; e; e = e->next) place(t, e);
  }

  std::pmr::memory_resource& arena_;
};

// A document's nodes, in a first block of some times its text.
class TomlArena final : public common::FirstBlockArena {
 public:
  using FirstBlockArena::FirstBlockArena;
};

TomlDocument::TomlDocument(std::unique_ptr<TomlArena> arena, const TomlTable* root)
    : arena_(std::move(arena)), root_(root) {}
// Defaulted here, where TomlArena is a complete type, because destroying or replacing the
// unique_ptr needs its destructor.
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

class TomlDocumentBuilder {
 public:
  static TomlDocument make(std::unique_ptr<TomlArena> arena, const TomlTable* root) {
    return TomlDocument(std::move(arena), root);
  }
};

namespace {

// Thrown from any depth of the parse and caught in read_toml. Parser state such as the nesting
// counters is not restored on the way out, so a Parser cannot be used again after a failure.
struct Fail {
  std::string message;
  std::optional<TomlSpan> span;
};

[[noreturn]] void fail(std::string message, std::uint32_t start, std::uint32_t end) {
  throw Fail{std::move(message), TomlSpan{start, end}};
}

// One part of a dotted key: its text without quotes and with escapes decoded, and its span as
// written, quotes included, for error messages.
struct KeySegment {
  std::string_view text;
  TomlSpan span;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A byte a basic string takes as written: not its quote, an escape, or a
// control byte other than tab (line breaks included).
bool is_plain_basic_string_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u != '"' && u != '\\' && (u >= 0x20 || u == '\t') && u != 0x7F;
}
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits of `pred`, underscores allowed only between two digits.
bool digits_with_underscores(std::string_view s, bool (*pred)(char)) {
  // Rejecting a trailing underscore here is also what makes reading `s[i + 1]` below stay inside
  // the view.
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (s[i + 1] == '_') return false;
    } else if (!pred(s[i])) {
      return false;
    }
  }
  return true;
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Checks form and range together: a number that does not fit a signed 64-bit integer is not an
// integer here. As it has no dot or exponent either, is_float refuses it too and parse_value
// reports an invalid value.
bool is_integer(std::string_view s) {
  // Prefixed forms take no sign, since the prefix must be the first two characters. Leading zeros
  // after the prefix are fine: `0x00ff` is 255.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    auto body = s.substr(2);
    bool (*pred)(char) = s[1] == 'x' ? is_hex : s[1] == 'o' ? +[](char c) { return c >= '0' && c <= '7'; }
                                                            : +[](char c) { return c == '0' || c == '1'; };
    if (!digits_with_underscores(body, pred)) return false;
    std::string digits = strip_underscores(body);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2);
    return ec == std::errc() && p == digits.data() + digits.size();
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  if (!digits_with_underscores(body, is_digit)) return false;
  // Leading zeros are refused in decimals: `0` passes, while `01` and `0_1` do not.
  if (body.size() > 1 && body[0] == '0') return false;
  // from_chars accepts a minus but not a plus, so only the plus is cut. Keeping the minus lets the
  // lowest 64-bit value through, whose magnitude alone would overflow.
  std::string digits = strip_underscores(s[0] == '+' ? s.substr(1) : s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && p == digits.data() + digits.size();
}

// Only the form is checked, not the magnitude. For `6.0e-3` the mantissa is `6.0`, the whole part
// `6`, the fraction `0`, and the exponent digits are `3` once the sign is dropped.
bool is_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  if (body == "inf" || body == "nan") return true;
  std::size_t exp = body.find_first_of("eE");
  // When there is no exponent or no dot the position is npos, and substr then yields everything up
  // to the end.
  std::string_view mantissa = body.substr(0, exp);
  std::size_t dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  // The whole part may not be empty, so `.5` fails here, and `1.` fails below on its empty
  // fraction.
  if (!digits_with_underscores(int_part, is_digit)) return false;
  if (int_part.size() > 1 && int_part[0] == '0') return false;
  if (dot != std::string_view::npos && !digits_with_underscores(mantissa.substr(dot + 1), is_digit)) return false;
  if (exp != std::string_view::npos) {
    std::string_view e = body.substr(exp + 1);
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e = e.substr(1);
    if (!digits_with_underscores(e, is_digit)) return false;
  }
  // Plain digits such as `5` reach this point and are refused, because a float needs a dot or an
  // exponent.
  return dot != std::string_view::npos || exp != std::string_view::npos;
}

// Reads exactly `n` digits at `at`: from `2024-05-01`, position 5 and length 2 give 5. `out` is
// meaningful only when the result is true.
bool fixed_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[at + i])) return false;
    out = out * 10 + (s[at + i] - '0');
  }
  return true;
}

// HH:MM:SS(.fraction)? starting at `at`; returns the end offset or npos.
std::size_t parse_time(std::string_view s, std::size_t at) {
  int h = 0, m = 0, sec = 0;
  if (!fixed_digits(s, at, 2, h) || at + 2 >= s.size() || s[at + 2] != ':' || !fixed_digits(s, at + 3, 2, m) ||
      at + 5 >= s.size() || s[at + 5] != ':' || !fixed_digits(s, at + 6, 2, sec)) {
    return std::string_view::npos;
  }
  // Second 60 is let through to allow for leap seconds.
  if (h > 23 || m > 59 || sec > 60) return std::string_view::npos;
  std::size_t p = at + 8;
  if (p < s.size() && s[p] == '.') {
    std::size_t q = p + 1;
    while (q < s.size() && is_digit(s[q])) ++q;
    // A dot must be followed by at least one digit.
    if (q == p + 1) return std::string_view::npos;
    p = q;
  }
  return p;
}

// Accepts a date, a time, or both with an optional offset. For `1979-05-27T07:32:00Z` the time
// starts at 11 and ends at 19, where the `Z` is the last character of the 20.
bool is_date_time(std::string_view s) {
  int y = 0, mo = 0, d = 0;
  if (s.size() >= 10 && fixed_digits(s, 0, 4, y) && s[4] == '-' && fixed_digits(s, 5, 2, mo) && s[7] == '-' &&
      fixed_digits(s, 8, 2, d)) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1]) return false;
    // The table gives February 29 days, and this line takes the last one back outside leap years:
    // 2000 keeps it, 1900 does not.
    if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
    if (s.size() == 10) return true;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    std::size_t p = parse_time(s, 11);
    if (p == std::string_view::npos) return false;
    if (p == s.size()) return true;
    if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) return true;
    int oh = 0, om = 0;
    // Requiring exactly six characters from the sign on, as in `+07:00`, comes first so that the
    // reads after it stay in range.
    return (s[p] == '+' || s[p] == '-') && p + 6 == s.size() && fixed_digits(s, p + 1, 2, oh) && s[p + 3] == ':' &&
           fixed_digits(s, p + 4, 2, om) && oh <= 23 && om <= 59;
  }
  // Without a leading date the whole string must be a time. A failed parse_time returns npos,
  // which cannot equal the size.
  return parse_time(s, 0) == s.size();
}

// Tables, entries and arrays live in the arena; an array's elements are
// gathered on a stack and copied there once it closes, so each array is one
// allocation of its exact size.
class Parser {
 public:
  Parser(std::string_view text, std::pmr::memory_resource& arena) : lex_(text), text_(text), arena_(arena), tables_(arena) {}

  // One statement per line. A header changes the table that later key lines fill, until the next
  // header. Header paths are resolved from the root, not from the current table.
  TomlTable* run() {
    TomlTable* root = new_table();
    TomlTable* current = root;
    while (true) {
      TomlToken t = next_skip_ws(TomlLexMode::Key);
      if (t.kind == TomlTokenKind::Eof) break;
      if (t.kind == TomlTokenKind::Newline || t.kind == TomlTokenKind::Comment) continue;
      if (t.kind == TomlTokenKind::LBracket) {
        current = header(*root, t);
      } else if (t.kind == TomlTokenKind::BareKey || t.kind == TomlTokenKind::BasicString ||
                 t.kind == TomlTokenKind::LiteralString) {
        key_value(*current, t, false);
      } else {
        unexpected(t, "expected a key or a table header");
      }
      end_of_line();
    }
    return root;
  }

 private:
  [[noreturn]] void unexpected(const TomlToken& t, std::string_view expected) {
    if (t.kind == TomlTokenKind::Error) fail(std::string(t.value), t.start, t.end);
    if (t.kind == TomlTokenKind::Eof) fail(std::string("unexpected end of input; ") + std::string(expected), t.start, t.end);
    if (t.kind == TomlTokenKind::Newline) fail(std::string("unexpected line break; ") + std::string(expected), t.start, t.end);
    fail(std::string("unexpected token; ") + std::string(expected), t.start, t.end);
  }

  // Tokens are filled in place (see TomlLexer::next).
  void next_skip_ws(TomlLexMode mode, TomlToken& t) {
    // Blanks are passed over here rather than made into tokens.
    std::size_t at = lex_.position();
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    // A one-byte token that lexes the same in both modes, or a bare key, is
    // made here: most tokens are, and the parser's test for them predicts
    // better than the lexer's jump on every byte.
    if (at < text_.size()) {
      // Error doubles as the mark for "no token made here"; whatever keeps it falls through to the
      // lexer.
      TomlTokenKind kind = TomlTokenKind::Error;
      switch (text_[at]) {
        case '=': kind = TomlTokenKind::Equals; break;
        case ',': kind = TomlTokenKind::Comma; break;
        case '\n': kind = TomlTokenKind::Newline; break;
        case '[': kind = TomlTokenKind::LBracket; break;
        case ']': kind = TomlTokenKind::RBracket; break;
        case '{': kind = TomlTokenKind::LBrace; break;
        case '}': kind = TomlTokenKind::RBrace; break;
        default: break;
      }
      std::size_t end = at + 1;
      std::string_view value;
      // Limited to key mode, because in value mode the same characters begin an atom that may go
      // on past them, as in `1.5`.
      if (kind == TomlTokenKind::Error && mode == TomlLexMode::Key && is_toml_bare_key_char(text_[at])) {
        kind = TomlTokenKind::BareKey;
        while (end < text_.size() && is_toml_bare_key_char(text_[end])) ++end;
      } else if (text_[at] == '"' && text_.substr(at, 3) != "\"\"\"") {
        // A one-line string with nothing to decode; anything else (an
        // escape, a break, a control byte, no end) goes to the lexer.
        while (end < text_.size() && is_plain_basic_string_byte(text_[end])) ++end;
        if (end < text_.size() && text_[end] == '"') {
          kind = TomlTokenKind::BasicString;
          // The value leaves the quotes out while the token's span keeps them. It is a view into
          // the text, so it needs no copy later.
          value = text_.substr(at + 1, end - at - 1);
          ++end;
        }
      }
      if (kind != TomlTokenKind::Error) {
        t.kind = kind;
        t.decoded = false;
        t.start = static_cast<std::uint32_t>(at);
        t.end = static_cast<std::uint32_t>(end);
        t.value = value;
        // The lexer did not see this token, so its position must be moved past it by hand or the
        // next call would read it again.
        lex_.seek(end);
        return;
      }
    }
    lex_.seek(at);
    lex_.next(mode, t);
    while (t.kind == TomlTokenKind::Whitespace) lex_.next(mode, t);
    // Lexical errors are thrown at once, so callers of this function never receive an Error token.
    if (t.kind == TomlTokenKind::Error) fail(std::string(t.value), t.start, t.end);
  }
  TomlToken next_skip_ws(TomlLexMode mode) {
    TomlToken t;
    next_skip_ws(mode, t);
    return t;
  }

  // Skips white space, line breaks and comments (inside arrays).
  void next_skip_layout(TomlLexMode mode, TomlToken& t) {
    next_skip_ws(mode, t);
    while (t.kind == TomlTokenKind::Newline || t.kind == TomlTokenKind::Comment) next_skip_ws(mode, t);
  }

  void end_of_line() {
    TomlToken t = next_skip_ws(TomlLexMode::Key);
    // A comment token stops before its line break, so the break or the end of input still has to
    // be read.
    if (t.kind == TomlTokenKind::Comment) next_skip_ws(TomlLexMode::Key, t);
    if (t.kind != TomlTokenKind::Newline && t.kind != TomlTokenKind::Eof) {
      unexpected(t, "expected the end of the line");
    }
  }

  // A decoded string outlives the lexer's buffer in the arena.
  std::string_view keep(const TomlToken& t) {
    // A string that was not decoded already points into the text. A decoded one must be copied
    // before the next token is read, as the lexer then reuses its buffer.
    if (!t.decoded || t.value.empty()) return t.value;
    char* p = static_cast<char*>(arena_.allocate(t.value.size(), 1));
    std::memcpy(p, t.value.data(), t.value.size());
    return {p, t.value.size()};
  }

  static void set_text(TomlValue& v, std::string_view s) {
    v.data = s.data();
    v.size = static_cast<std::uint32_t>(s.size());
  }

  TomlTable* new_table() { return new (arena_.allocate(sizeof(TomlTable), alignof(TomlTable))) TomlTable(); }

  // The arena's nodes are built here, so the const views the document
  // gives out are cast back while it is read.
  static TomlTable* table_of(const TomlItem& item) { return static_cast<TomlTable*>(const_cast<void*>(item.value.data)); }
  static TomlTable** tables_of(const TomlItem& item) {
    return static_cast<TomlTable**>(const_cast<void*>(item.value.data));
  }

  // Appends a table to an array of tables; its list doubles in the arena
  // whenever its size reaches a power of two.
  void push_table(TomlItem& item, TomlTable* t) {
    // For an array of tables, the item's data holds a list of table pointers and its size the
    // number of tables.
    auto** list = tables_of(item);
    const std::uint32_t n = item.value.size;
    // Sizes 0, 1, 2 and 4 bring capacities of 1, 2, 4 and 8, so at size 3 the fourth table still
    // fits without a new list. The capacity is implied by the size and stored nowhere.
    if (n == 0 || std::has_single_bit(n)) {
      auto** grown = static_cast<TomlTable**>(arena_.allocate(std::max<std::uint32_t>(1, 2 * n) * sizeof(TomlTable*),
                                                              alignof(TomlTable*)));
      if (n) std::memcpy(grown, list, n * sizeof(TomlTable*));
      list = grown;
    }
    list[n] = t;
    item.value.data = list;
    item.value.size = n + 1;
  }

  // Key paths nest only through inline tables, so their buffers are kept
  // per nesting level instead of allocated for every key.
  std::vector<KeySegment>& key_path(TomlToken first) {
    // The returned reference stays good until key_path runs again at the same level. key_value
    // raises the level before parsing a value for that reason.
    if (path_level_ == path_buffers_.size()) path_buffers_.emplace_back();
    std::vector<KeySegment>& path = path_buffers_[path_level_];
    path.clear();
    while (true) {
      if (first.kind != TomlTokenKind::BareKey && first.kind != TomlTokenKind::BasicString &&
          first.kind != TomlTokenKind::LiteralString) {
        unexpected(first, "expected a key");
      }
      // Bare key tokens carry no value, so their text is cut from the span.
      std::string_view text =
          first.kind == TomlTokenKind::BareKey ? text_.substr(first.start, first.end - first.start) : keep(first);
      path.push_back({text, {first.start, first.end}});
      if (path.size() > kTomlMaxNesting) fail("key has too many parts", first.start, first.end);
      // A dot after white space continues the key; nothing else does.
      std::size_t at = lex_.position();
      while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
      // The lexer has not moved past the blanks skipped here, so whatever follows the key is still
      // there for the caller to read.
      if (at >= text_.size() || text_[at] != '.') return path;
      lex_.seek(at + 1);
      next_skip_ws(TomlLexMode::Key, first);
    }
  }

  TomlEntry& add_table(TomlTable& parent, const KeySegment& key, TomlItem::Kind kind) {
    TomlEntry& e = tables_.add(parent, key.text, key.span);
    e.item.kind = kind;
    // An array of tables gets no list here; the caller must push its first table right away,
    // because header reads the last element without checking for an empty list.
    if (kind == TomlItem::Kind::Table) e.item.value.data = new_table();
    return e;
  }

  TomlTable* header(TomlTable& root, const TomlToken& open) {
    bool array = false;
    // The two brackets must touch, so the byte is looked at directly instead of through a call
    // that skips blanks. The closing pair below is treated the same way.
    if (lex_.position() < text_.size() && text_[lex_.position()] == '[') {
      lex_.next(TomlLexMode::Key);
      array = true;
    }
    const std::vector<KeySegment>& path = key_path(next_skip_ws(TomlLexMode::Key));
    TomlToken close = next_skip_ws(TomlLexMode::Key);
    if (close.kind != TomlTokenKind::RBracket) unexpected(close, "expected ']' to close the table header");
    if (array) {
      if (lex_.position() >= text_.size() || text_[lex_.position()] != ']') {
        fail("expected ']]' to close the array-of-tables header", close.start, close.end);
      }
      lex_.next(TomlLexMode::Key);
    }
    TomlSpan span{open.start, static_cast<std::uint32_t>(lex_.position())};

    TomlTable* table = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      TomlEntry* e = TomlTableBuilder::find(*table, path[i].text);
      // Missing parents are made without explicit_header, so after `[a.b]` a later `[a]` may still
      // define `a` once.
      if (!e) e = &add_table(*table, path[i], TomlItem::Kind::Table);
      if (e->item.kind == TomlItem::Kind::Table) {
        table = table_of(e->item);
      } else if (e->item.kind == TomlItem::Kind::ArrayOfTables) {
        // A path through an array of tables means its latest element: after `[[p]]`, the header
        // `[p.q]` adds `q` to the table that `[[p]]` just opened.
        table = tables_of(e->item)[e->item.value.size - 1];
      } else {
        fail("key `" + std::string(path[i].text) + "` is already defined as a value", path[i].span.start,
             path[i].span.end);
      }
    }
    const KeySegment& last = path.back();
    TomlEntry* e = TomlTableBuilder::find(*table, last.text);
    if (array) {
      if (!e) {
        e = &add_table(*table, last, TomlItem::Kind::ArrayOfTables);
      } else if (e->item.kind != TomlItem::Kind::ArrayOfTables) {
        fail("key `" + std::string(last.text) + "` is already defined and is not an array of tables", last.span.start,
             last.span.end);
      }
      TomlTable* t = new_table();
      push_table(e->item, t);
      t->explicit_header = true;
      t->header_span = span;
      return t;
    }
    if (!e) {
      e = &add_table(*table, last, TomlItem::Kind::Table);
    } else if (e->item.kind != TomlItem::Kind::Table) {
      fail("key `" + std::string(last.text) + "` is already defined and is not a table", last.span.start, last.span.end);
    } else if (table_of(e->item)->explicit_header || table_of(e->item)->dotted) {
      // A table made by a dotted key counts as defined: `b.c = 1` under `[a]` rules out a later
      // `[a.b]`.
      fail("table `" + std::string(last.text) + "` is defined more than once", last.span.start, last.span.end);
    }
    TomlTable* t = table_of(e->item);
    t->explicit_header = true;
    t->header_span = span;
    return t;
  }

  // Parses "key = value" after its first token and adds it to `table`.
  void key_value(TomlTable& table, const TomlToken& first, bool in_inline) {
    // `path` refers to a shared buffer and is used again after the value is parsed, when the
    // entries are added.
    const std::vector<KeySegment>& path = key_path(first);
    TomlToken eq = next_skip_ws(TomlLexMode::Key);
    if (eq.kind != TomlTokenKind::Equals) unexpected(eq, "expected '=' after a key");
    // Dotted keys and nested values together bound how deep the tables go.
    nesting_ += path.size();
    // In `a.b = {c = 1}` the count goes to 2 for the path, 3 for the braces and 4 for `c`, then
    // back to 0. Bounding it keeps recursion on hostile input from exhausting the stack.
    if (nesting_ > 2 * kTomlMaxNesting) fail("values nested too deeply", first.start, first.end);
    // The value's own keys take the next buffer (a failure ends the parse).
    ++path_level_;
    // Array depth starts again at 0 for each key, so across inline tables it is nesting_ that
    // carries the total.
    TomlValue value = parse_value(next_skip_ws(TomlLexMode::Value), 0);
    --path_level_;
    nesting_ -= path.size();

    TomlTable* t = &table;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      TomlEntry* e = TomlTableBuilder::find(*t, path[i].text);
      if (!e) {
        e = &tables_.add(*t, path[i].text, path[i].span);
        TomlTable* sub = new_table();
        // Marks the table as made by a dotted key, which is what lets later dotted keys extend it:
        // `a.b = 1` and then `a.c = 2` share one `a`.
        sub->dotted = true;
        e->item.value.data = sub;
        if (in_inline) {
          // Inside an inline table the implicit tables are inline tables too.
          e->item.kind = TomlItem::Kind::Value;
          e->item.value.type = TomlValue::Type::InlineTable;
          e->item.value.span = path[i].span;
        } else {
          e->item.kind = TomlItem::Kind::Table;
        }
      }
      TomlTable* next = nullptr;
      if (e->item.kind == TomlItem::Kind::Table ||
          (e->item.kind == TomlItem::Kind::Value && e->item.value.type == TomlValue::Type::InlineTable)) {
        next = table_of(e->item);
      }
      // Refuses to extend a plain value, an array of tables, a closed inline table, or a table
      // that came from a header path: after `[a.b]`, the line `b.c = 1` under `[a]` fails.
      if (!next || !next->dotted) {
        fail("cannot add to `" + std::string(path[i].text) + "` with a dotted key", path[i].span.start, path[i].span.end);
      }
      t = next;
    }
    const KeySegment& last = path.back();
    // Tested after the value has been parsed, so an error inside the value is reported ahead of
    // the duplicate.
    if (TomlTableBuilder::find(*t, last.text)) {
      fail("duplicate key `" + std::string(last.text) + "`", last.span.start, last.span.end);
    }
    TomlEntry& added = tables_.add(*t, last.text, last.span);
    added.item.kind = TomlItem::Kind::Value;
    // A shallow copy: strings, elements and tables stay where the value's pointer says, in the
    // text or the arena.
    added.item.value = value;
  }

  TomlValue parse_value(const TomlToken& t, std::size_t depth) {
    TomlValue v;
    v.span = {t.start, t.end};
    if (is_string_token(t.kind)) {
      v.type = TomlValue::Type::String;
      set_text(v, keep(t));
      return v;
    }
    if (t.kind == TomlTokenKind::Atom) {
      std::string_view s = text_.substr(t.start, t.end - t.start);
      set_text(v, s);
      // The order matters only for speed and clarity of type: an integer is never a float here,
      // since is_float demands a dot, an exponent, `inf` or `nan`.
      if (s == "true" || s == "false") {
        v.type = TomlValue::Type::Boolean;
        v.boolean = s == "true";
      } else if (is_integer(s)) {
        v.type = TomlValue::Type::Integer;
      } else if (is_float(s)) {
        v.type = TomlValue::Type::Float;
      } else if (is_date_time(s)) {
        v.type = TomlValue::Type::DateTime;
      } else {
        fail("invalid value", t.start, t.end);
      }
      return v;
    }
    // `depth` counts the arrays around this value since the last key, while nesting_ also counts
    // keys and inline tables.
    if (depth >= kTomlMaxNesting && (t.kind == TomlTokenKind::LBracket || t.kind == TomlTokenKind::LBrace)) {
      fail("values nested too deeply", t.start, t.end);
    }
    if (t.kind == TomlTokenKind::LBracket || t.kind == TomlTokenKind::LBrace) {
      if (++nesting_ > 2 * kTomlMaxNesting) fail("values nested too deeply", t.start, t.end);
      TomlValue nested = t.kind == TomlTokenKind::LBracket ? parse_array(t, depth) : parse_inline_table(t, depth);
      --nesting_;
      return nested;
    }
    unexpected(t, "expected a value");
  }

  TomlValue parse_array(const TomlToken& t, std::size_t depth) {
    TomlValue v;
    v.span = {t.start, t.end};
    v.type = TomlValue::Type::Array;
    // Elements from `base` up belong to this array. For `[1, [2, 3], 4]` the inner array starts at
    // base 1, copies out 2 and 3 and cuts the stack back to 1; its own value is then pushed as the
    // second element.
    const std::size_t base = elements_.size();
    TomlToken n;
    next_skip_layout(TomlLexMode::Value, n);
    while (n.kind != TomlTokenKind::RBracket) {
      // The element is parsed in full before it is pushed, because a nested array uses the same
      // vector and may reallocate it. No pointer into elements_ may be kept across this call.
      elements_.push_back(parse_value(n, depth + 1));
      next_skip_layout(TomlLexMode::Value, n);
      if (n.kind == TomlTokenKind::Comma) {
        // If a bracket follows the comma the loop simply ends, which is how a trailing comma is
        // allowed in arrays.
        next_skip_layout(TomlLexMode::Value, n);
      } else if (n.kind != TomlTokenKind::RBracket) {
        unexpected(n, "expected ',' or ']' in an array");
      }
    }
    v.span.end = n.end;
    const std::size_t count = elements_.size() - base;
    if (count) {
      auto* out = static_cast<TomlValue*>(arena_.allocate(count * sizeof(TomlValue), alignof(TomlValue)));
      std::memcpy(static_cast<void*>(out), elements_.data() + base, count * sizeof(TomlValue));
      v.data = out;
      v.size = static_cast<std::uint32_t>(count);
      elements_.resize(base);
    }
    return v;
  }

  TomlValue parse_inline_table(const TomlToken& t, std::size_t depth) {
    TomlValue v;
    v.span = {t.start, t.end};
    v.type = TomlValue::Type::InlineTable;
    TomlTable* table = new_table();
    v.data = table;
    // Line breaks are not skipped here as they are in arrays, so one between entries is an error.
    // An array or multi-line string inside may still span lines.
    TomlToken n = next_skip_ws(TomlLexMode::Key);
    if (n.kind != TomlTokenKind::RBrace) {
      while (true) {
        // Checked here because key_value starts its values at depth 0 and does not receive this
        // depth.
        if (depth + 1 >= kTomlMaxNesting) fail("values nested too deeply", n.start, n.end);
        key_value(*table, n, true);
        next_skip_ws(TomlLexMode::Key, n);
        if (n.kind == TomlTokenKind::RBrace) break;
        if (n.kind != TomlTokenKind::Comma) unexpected(n, "expected ',' or '}' in an inline table");
        next_skip_ws(TomlLexMode::Key, n);
        if (n.kind == TomlTokenKind::RBrace) fail("trailing comma in an inline table", n.start, n.end);
      }
    }
    // Must wait until the last entry is in, since dotted keys within the braces may still extend
    // each other's tables: `{a.b = 1, a.c = 2}`.
    freeze(*table);
    v.span.end = n.end;
    return v;
  }

  // An inline table and the tables its dotted keys made are closed for good.
  static void freeze(TomlTable& t) {
    t.frozen = true;
    // With this flag off, key_value refuses to step into the table. Headers are refused as well,
    // because the item holding it is a value and not a table.
    t.dotted = false;
    for (const TomlEntry& e : t.entries()) {
      if (e.item.kind == TomlItem::Kind::Value && e.item.value.type == TomlValue::Type::InlineTable) {
        TomlTable* sub = table_of(e.item);
        sub->dotted = false;
        sub->frozen = true;
      }
    }
  }

  TomlLexer lex_;
  std::string_view text_;
  std::pmr::memory_resource& arena_;
  TomlTableBuilder tables_;
  std::vector<TomlValue> elements_;  // the open arrays' elements, innermost last
  std::deque<std::vector<KeySegment>> path_buffers_;  // stable references as it grows
  std::size_t path_level_ = 0;
  std::size_t nesting_ = 0;
};

}  // namespace

namespace {
constexpr std::size_t kNodeBytesPerTextByte = 6;
// 256 MiB.
constexpr std::size_t kMostFirstBlock = std::size_t{256} << 20;
}  // namespace

std::variant<TomlDocument, TomlReadError> read_toml(std::string_view text, std::pmr::memory_resource* blocks) {
  // The length of the valid prefix is also the offset of the first bad byte, which becomes the
  // error's span.
  std::size_t valid = text::valid_utf8_prefix(text);
  if (valid != text.size()) {
    return TomlReadError{"invalid UTF-8", TomlSpan{static_cast<std::uint32_t>(valid), static_cast<std::uint32_t>(valid + 1)}};
  }
  // A document's nodes take some times its text (about 5.8 times for a
  // file of small tables): a first block of that size holds them all. A
  // huge text's block is bounded; the arena grows past it as it fills.
  const std::size_t first = std::clamp<std::size_t>(kNodeBytesPerTextByte * text.size(), 1024, kMostFirstBlock);
  // A text of 100 bytes asks for 600 and is raised to 1024; one of 10,000 bytes gets 60,000. A
  // null `blocks` selects the default memory resource.
  auto arena = std::make_unique<TomlArena>(first, blocks ? *blocks : *std::pmr::get_default_resource());
  try {
    const TomlTable* root = Parser(text, arena->resource()).run();
    // The parser is gone by now, and the tree needs only the arena and the text. The arena moves
    // into the document, so the root pointer stays valid.
    return TomlDocumentBuilder::make(std::move(arena), root);
  } catch (Fail& f) {
    // Only Fail is turned into a result; other exceptions, such as a failed allocation, pass
    // through to the caller. The arena is released in either case.
    return TomlReadError{std::move(f.message), f.span};
  }
}

}  // namespace tessarin::parsing::config_extractors
