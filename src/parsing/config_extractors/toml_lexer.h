// Tokenizer for TOML. Every token carries its exact byte span, and white
// space, comments and line breaks are tokens too, so a reader and a
// layout-keeping writer can share it. Keys and values lex differently
// ("1.5" is one number but the dotted key 1 . 5), so the caller says which
// it expects.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::parsing::config_extractors {

enum class TomlTokenKind : std::uint8_t {
  Whitespace,  // spaces and tabs
  Newline,     // "\n" or "\r\n"
  Comment,     // from '#' to the end of the line, line break excluded
  BareKey,
  BasicString,
  LiteralString,
  MultilineBasicString,
  MultilineLiteralString,
  Atom,  // a number, boolean or date-time, not yet checked
  Equals,
  Dot,
  Comma,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Eof,
  Error,
};

enum class TomlLexMode : std::uint8_t { Key, Value };

struct TomlToken {
  TomlTokenKind kind = TomlTokenKind::Eof;
  bool decoded = false;  // `value` is in the lexer's buffer
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Decoded contents of strings: a view into the text unless an escape
  // changed them, then into the lexer's buffer, valid until its next
  // token. The error text for Error.
  std::string_view value;
};

class TomlLexer {
 public:
  explicit TomlLexer(std::string_view text) : text_(text) {}

  // Fills `out` in place: a token returned and then assigned would be
  // copied whole from the fields just written, a stall per token.
  void next(TomlLexMode mode, TomlToken& out);
  TomlToken next(TomlLexMode mode) {
    TomlToken t;
    next(mode, t);
    return t;
  }
  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  std::string_view text() const { return text_; }

 private:
  void make(TomlTokenKind kind, std::size_t start);
  void error(std::size_t start, std::size_t end, std::string_view message);
  void basic_string(std::size_t start, bool multiline);
  void literal_string(std::size_t start, bool multiline);
  bool escape(std::string& out, std::size_t& err_start, std::string_view& err);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string decoded_;  // contents of the last string an escape changed
  TomlToken* out_ = nullptr;  // the token being filled
};

namespace toml_detail {
inline constexpr auto kBareKeyBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return t;
}();
}  // namespace toml_detail

// A byte of a bare key (A-Z a-z 0-9 _ -).
inline bool is_toml_bare_key_char(char c) { return toml_detail::kBareKeyBytes[static_cast<unsigned char>(c)]; }

inline bool is_string_token(TomlTokenKind kind) {
  return kind == TomlTokenKind::BasicString || kind == TomlTokenKind::LiteralString ||
         kind == TomlTokenKind::MultilineBasicString || kind == TomlTokenKind::MultilineLiteralString;
}

}  // namespace tessarin::parsing::config_extractors
