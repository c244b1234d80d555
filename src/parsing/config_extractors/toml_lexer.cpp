#include "parsing/config_extractors/toml_lexer.h"
#include "common/text.h"

#include <array>

namespace tessarin::parsing::config_extractors {
namespace {

// Byte classes, looked up once per byte in the hot loops.
constexpr std::uint8_t kBareKey = 1;
constexpr std::uint8_t kAtom = 2;
constexpr auto kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (toml_detail::kBareKeyBytes[c]) t[c] |= kBareKey | kAtom;
    if (c == '+' || c == '.' || c == ':') t[c] |= kAtom;
  }
  return t;
}();
bool is_bare_key_char(char c) { return (kClasses[static_cast<unsigned char>(c)] & kBareKey) != 0; }
bool is_atom_char(char c) { return (kClasses[static_cast<unsigned char>(c)] & kAtom) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Control characters other than tab are not allowed in strings or comments.
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// A byte a string takes as it is: no quote of its kind, escape, line
// break or control character.
bool is_plain_string_char(unsigned char c, char quote) {
  return c != static_cast<unsigned char>(quote) && c != '\\' && !is_forbidden_control(c);
}

// A full date "YYYY-MM-DD" ends right before `end`.
bool ends_with_full_date(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (!is_digit(s[i])) {
      return false;
    }
  }
  return true;
}

// The contents of a string as it is lexed: a range of the text while
// every byte is taken as written, the buffer once an escape or a trimmed
// line break makes them differ.
class StringContents {
 public:
  StringContents(std::string_view text, std::string& buf, std::size_t at)
      : text_(text), buf_(buf), begin_(at), end_(at) {}

  // Bytes [from, to) of the text, as written.
  void take(std::size_t from, std::size_t to) {
    if (from == to) return;
    if (!decoding_ && from == end_) {
      end_ = to;
      return;
    }
    decoded().append(text_.data() + from, to - from);
  }
  // The buffer, to append decoded bytes to.
  std::string& decoded() {
    if (!decoding_) {
      buf_.assign(text_.data() + begin_, end_ - begin_);
      decoding_ = true;
    }
    return buf_;
  }
  void finish(TomlToken& t) const {
    t.decoded = decoding_;
    t.value = decoding_ ? std::string_view(buf_) : text_.substr(begin_, end_ - begin_);
  }

 private:
  std::string_view text_;
  std::string& buf_;
  std::size_t begin_;
  std::size_t end_;
  bool decoding_ = false;
};

// The end of the run of bytes from `at` that `in_run` takes; a local
// index, since the member one would be stored back on every byte.
template <class Pred>
std::size_t run_end(std::string_view text, std::size_t at, Pred in_run) {
  while (at < text.size() && in_run(text[at])) ++at;
  return at;
}

}  // namespace

void TomlLexer::make(TomlTokenKind kind, std::size_t start) {
  TomlToken& t = *out_;
  t.kind = kind;
  t.decoded = false;
  t.start = static_cast<std::uint32_t>(start);
  t.end = static_cast<std::uint32_t>(pos_);
  t.value = {};
}

void TomlLexer::error(std::size_t start, std::size_t end, std::string_view message) {
  TomlToken& t = *out_;
  t.kind = TomlTokenKind::Error;
  t.decoded = false;
  t.start = static_cast<std::uint32_t>(start);
  t.end = static_cast<std::uint32_t>(end);
  t.value = message;
  pos_ = end;
}

void TomlLexer::next(TomlLexMode mode, TomlToken& out) {
  out_ = &out;
  std::size_t start = pos_;
  if (pos_ >= text_.size()) return make(TomlTokenKind::Eof, start);
  char c = text_[pos_];
  if (c == ' ' || c == '\t') {
    pos_ = run_end(text_, pos_, [](char b) { return b == ' ' || b == '\t'; });
    return make(TomlTokenKind::Whitespace, start);
  }
  if (c == '\n') {
    ++pos_;
    return make(TomlTokenKind::Newline, start);
  }
  if (c == '\r') {
    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
      return make(TomlTokenKind::Newline, start);
    }
    return error(start, start + 1, "carriage return not followed by a line feed");
  }
  if (c == '#') {
    // Printable ASCII needs no further look.
    pos_ = run_end(text_, pos_, [](char b) {
      return static_cast<unsigned char>(b) >= 0x20 && static_cast<unsigned char>(b) < 0x7F;
    });
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      unsigned char b = static_cast<unsigned char>(text_[pos_]);
      if (b == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') break;
      if (is_forbidden_control(b)) return error(pos_, pos_ + 1, "control character in comment");
      ++pos_;
    }
    return make(TomlTokenKind::Comment, start);
  }
  if (c == '"') {
    bool multi = text_.substr(pos_, 3) == "\"\"\"";
    return basic_string(start, multi);
  }
  if (c == '\'') {
    bool multi = text_.substr(pos_, 3) == "'''";
    return literal_string(start, multi);
  }
  switch (c) {
    case '=': ++pos_; return make(TomlTokenKind::Equals, start);
    case ',': ++pos_; return make(TomlTokenKind::Comma, start);
    case '[': ++pos_; return make(TomlTokenKind::LBracket, start);
    case ']': ++pos_; return make(TomlTokenKind::RBracket, start);
    case '{': ++pos_; return make(TomlTokenKind::LBrace, start);
    case '}': ++pos_; return make(TomlTokenKind::RBrace, start);
    default: break;
  }
  if (mode == TomlLexMode::Key) {
    if (c == '.') {
      ++pos_;
      return make(TomlTokenKind::Dot, start);
    }
    if (is_bare_key_char(c)) {
      pos_ = run_end(text_, pos_, is_bare_key_char);
      return make(TomlTokenKind::BareKey, start);
    }
  } else if (is_atom_char(c)) {
    pos_ = run_end(text_, pos_, is_atom_char);
    // A date and a time may be separated by one space.
    if (ends_with_full_date(text_.substr(start, pos_ - start)) && pos_ + 3 < text_.size() && text_[pos_] == ' ' &&
        is_digit(text_[pos_ + 1]) && is_digit(text_[pos_ + 2]) && text_[pos_ + 3] == ':') {
      ++pos_;
      pos_ = run_end(text_, pos_, is_atom_char);
    }
    return make(TomlTokenKind::Atom, start);
  }
  // Step over one whole UTF-8 character so the span stays on a boundary.
  std::size_t end = pos_ + 1;
  while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
  return error(start, end, mode == TomlLexMode::Key ? "invalid character in key" : "invalid character in value");
}

bool TomlLexer::escape(std::string& out, std::size_t& err_start, std::string_view& err) {
  // pos_ is just after the backslash.
  err_start = pos_ - 1;
  if (pos_ >= text_.size()) {
    err = "unterminated escape";
    return false;
  }
  char e = text_[pos_++];
  switch (e) {
    case 'b': out += '\b'; return true;
    case 't': out += '\t'; return true;
    case 'n': out += '\n'; return true;
    case 'f': out += '\f'; return true;
    case 'r': out += '\r'; return true;
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case 'u':
    case 'U': {
      std::size_t n = e == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (pos_ >= text_.size()) {
          err = "unterminated unicode escape";
          return false;
        }
        char h = text_[pos_];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) {
          err = "invalid unicode escape";
          return false;
        }
        cp = cp * 16 + static_cast<std::uint32_t>(d);
        ++pos_;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        err = "unicode escape is not a scalar value";
        return false;
      }
      text::append_utf8(out, cp);
      return true;
    }
    default:
      err = "invalid escape sequence";
      return false;
  }
}

void TomlLexer::basic_string(std::size_t start, bool multiline) {
  pos_ += multiline ? 3 : 1;
  if (multiline) {
    // A line break right after the opening delimiter is trimmed.
    if (text_.substr(pos_, 1) == "\n") ++pos_;
    else if (text_.substr(pos_, 2) == "\r\n") pos_ += 2;
  }
  StringContents out(text_, decoded_, pos_);
  while (true) {
    if (pos_ >= text_.size()) return error(start, text_.size(), "unterminated string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (!multiline) {
        ++pos_;
        break;
      }
      std::size_t n = 0;
      while (pos_ + n < text_.size() && text_[pos_ + n] == '"') ++n;
      if (n >= 3) {
        if (n > 5) return error(pos_, pos_ + n, "too many quotes at the end of a string");
        out.take(pos_, pos_ + n - 3);
        pos_ += n;
        break;
      }
      out.take(pos_, pos_ + n);
      pos_ += n;
      continue;
    }
    if (c == '\\') {
      ++pos_;
      if (multiline) {
        // A backslash at the end of a line trims the break and following white space.
        std::size_t p = pos_;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
        if (p < text_.size() && (text_[p] == '\n' || (text_[p] == '\r' && text_.substr(p, 2) == "\r\n"))) {
          while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' ||
                                      (text_[p] == '\r' && text_.substr(p, 2) == "\r\n"))) {
            p += text_[p] == '\r' ? 2 : 1;
          }
          pos_ = p;
          continue;
        }
      }
      std::size_t err_start = 0;
      std::string_view err;
      if (!escape(out.decoded(), err_start, err)) return error(err_start, pos_, err);
      continue;
    }
    if (multiline && c == '\n') {
      out.take(pos_, pos_ + 1);
      ++pos_;
      continue;
    }
    if (multiline && c == '\r' && text_.substr(pos_, 2) == "\r\n") {
      // A line break reads the same in a CRLF file as in an LF one.
      out.decoded() += '\n';
      pos_ += 2;
      continue;
    }
    if (c == '\n' || c == '\r') return error(start, pos_, "unterminated string");
    if (is_forbidden_control(c)) return error(pos_, pos_ + 1, "control character in string");
    // A run of plain characters goes in at once.
    std::size_t run = pos_ + 1;
    while (run < text_.size() && is_plain_string_char(static_cast<unsigned char>(text_[run]), '"')) ++run;
    out.take(pos_, run);
    pos_ = run;
  }
  make(multiline ? TomlTokenKind::MultilineBasicString : TomlTokenKind::BasicString, start);
  out.finish(*out_);
}

void TomlLexer::literal_string(std::size_t start, bool multiline) {
  pos_ += multiline ? 3 : 1;
  if (multiline) {
    if (text_.substr(pos_, 1) == "\n") ++pos_;
    else if (text_.substr(pos_, 2) == "\r\n") pos_ += 2;
  }
  StringContents out(text_, decoded_, pos_);
  while (true) {
    if (pos_ >= text_.size()) return error(start, text_.size(), "unterminated string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '\'') {
      if (!multiline) {
        ++pos_;
        break;
      }
      std::size_t n = 0;
      while (pos_ + n < text_.size() && text_[pos_ + n] == '\'') ++n;
      if (n >= 3) {
        if (n > 5) return error(pos_, pos_ + n, "too many quotes at the end of a string");
        out.take(pos_, pos_ + n - 3);
        pos_ += n;
        break;
      }
      out.take(pos_, pos_ + n);
      pos_ += n;
      continue;
    }
    if (multiline && c == '\n') {
      out.take(pos_, pos_ + 1);
      ++pos_;
      continue;
    }
    if (multiline && c == '\r' && text_.substr(pos_, 2) == "\r\n") {
      // A line break reads the same in a CRLF file as in an LF one.
      out.decoded() += '\n';
      pos_ += 2;
      continue;
    }
    if (c == '\n' || c == '\r') return error(start, pos_, "unterminated string");
    if (is_forbidden_control(c)) return error(pos_, pos_ + 1, "control character in string");
    std::size_t run = pos_ + 1;
    while (run < text_.size() && is_plain_string_char(static_cast<unsigned char>(text_[run]), '\'')) ++run;
    out.take(pos_, run);
    pos_ = run;
  }
  make(multiline ? TomlTokenKind::MultilineLiteralString : TomlTokenKind::LiteralString, start);
  out.finish(*out_);
}

}  // namespace tessarin::parsing::config_extractors
