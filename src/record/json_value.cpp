/*
 * Turns JSON text into a tree of Value nodes that carry kind, content and source positions, and
 * converts between that tree and nlohmann values. The parse functions run a single-use Parser,
 * whose methods share one cursor and return an error or nullopt, so the first error ends the whole
 * read. Given a list to fill, the Parser records lone surrogates and out-of-range numbers there
 * with their path and reads on. A separate scan measures depth and size without building a tree.
 * The last functions word a value for error messages and attach its end position.
 */
#include "record/json_value.h"
#include "common/hex.h"
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tessarin::record::json {

// The position is appended only when it is known, so an error about a value without one reads as
// the bare message.
std::string ReadError::full() const {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// The positions keep their defaults, since the string does not come from parsed text.
Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

namespace {

// One template serves both nlohmann flavours, plain and ordered; members are copied in the
// iteration order of the source object. No text is involved, so start, end and key_end keep their
// defaults.
template <typename J>
Value buffer_any(const J& j) {
  Value v;
  switch (j.type()) {
    // Null, discarded and binary values all leave v as constructed, which is null.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::UInt;
      v.uint = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = j.template get<std::int64_t>();
      // Non-negative signed integers are stored as UInt, so Int means strictly negative here just
      // as it does in Parser::number. Code comparing kinds relies on one number having one kind: 5
      // is UInt whether nlohmann held it signed or unsigned.
      if (i >= 0) {
        v.kind = Value::Kind::UInt;
        v.uint = static_cast<std::uint64_t>(i);
      } else {
        v.kind = Value::Kind::Int;
        v.sint = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.number = j.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = j.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      v.items.reserve(j.size());
      for (const auto& e : j) v.items.push_back(buffer_any(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) v.members.push_back(Member{it.key(), {}, buffer_any(it.value())});
      break;
    case nlohmann::json::value_t::binary:
      break;
  }
  return v;
}

// Recursive-descent reader over UTF-8 text; tracks line and column the way
// the error messages report them (the column of the last byte read).
class Parser {
 public:
  // With `found`, unrepresentable values are listed there instead of failing.
  explicit Parser(std::string_view t, std::vector<Unrepresentable>* found = nullptr) : t_(t), found_(found) {}

  // Accepts exactly one value with optional whitespace around it. Empty or blank text fails inside
  // value() with the EOF error.
  ReadResult<Value> document() {
    skip_ws();
    Value v;
    if (auto e = value(v, 0)) return std::move(*e);
    skip_ws();
    if (i_ < t_.size()) {
      // The offending byte is consumed first so that here() points at it: for "1 x" the error
      // names column 3, not column 2.
      advance();
      return ReadError("trailing characters", here());
    }
    return v;
  }

 private:
  Pos here() const { return Pos{line_, col_}; }
  // Position used at the end of input: the last byte read.
  Pos eof_pos() const { return Pos{line_, col_}; }
  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  // Columns count bytes, not characters, and restart at 0 after a line feed because no byte of the
  // new line has been read yet. Callers must check at_end() first, as neither this nor peek()
  // does.
  void advance() {
    char c = t_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // Consumes the unexpected byte so the error points at it; at the end of input the position stays
  // on the last byte read.
  std::optional<ReadError> fail_next(std::string msg) {
    if (!at_end()) advance();
    return ReadError(std::move(msg), here());
  }
  // Copies the current path. May be called only when found_ is set.
  void note(std::string_view reason) { found_->push_back(Unrepresentable{path_, std::string(reason)}); }

  // Dispatches on the first byte, so callers skip whitespace beforehand. Each successful branch
  // sets out.end to the last byte of the value; after an error, out may be half filled.
  std::optional<ReadError> value(Value& out, int depth) {
    if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
    // col_ belongs to the byte already read, so the value's first byte is one further: at the
    // start of the text col_ is 0 and the value starts at column 1.
    out.start = Pos{line_, col_ + 1};
    char c = peek();
    switch (c) {
      case 'n': return literal("null", out, Value::Kind::Null, false);
      case 't': return literal("true", out, Value::Kind::Bool, true);
      case 'f': return literal("false", out, Value::Kind::Bool, false);
      case '"': {
        advance();
        out.kind = Value::Kind::String;
        bool lone = false;
        if (auto e = string_body(out.text, found_ != nullptr ? &lone : nullptr)) return e;
        out.end = here();
        // A string that cannot be represented becomes null as a whole, instead of keeping text
        // with U+FFFD in it; its start and end remain valid.
        if (lone) {
          note(kLoneSurrogate);
          out.kind = Value::Kind::Null;
          out.text.clear();
        }
        return std::nullopt;
      }
      case '[': return array(out, depth);
      case '{': return object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail_next("expected value");
    }
  }

  std::optional<ReadError> literal(std::string_view word, Value& out, Value::Kind kind, bool b) {
    advance();
    // value() has already matched the first letter, so comparison starts at the second. Nothing is
    // checked after the word: for "nullx" this succeeds and the caller rejects the x.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
      if (peek() != word[k]) return fail_next("expected ident");
      advance();
    }
    out.kind = kind;
    out.boolean = b;
    out.end = here();
    return std::nullopt;
  }

  // Checks the JSON grammar by hand before converting, because strtod accepts more than JSON does,
  // such as hex or "inf". Reading stops at the first byte that cannot continue the number, which
  // is left to the caller.
  std::optional<ReadError> number(Value& out) {
    std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      advance();
    }
    if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
    if (peek() == '0') {
      advance();
      // A zero may not be followed by another digit, so "01" fails at the 1 while "0", "0.5" and
      // "0e1" pass.
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail_next("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return fail_next("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
      if (!(peek() >= '0' && peek() <= '9')) return fail_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
      if (!(peek() >= '0' && peek() <= '9')) return fail_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view tok = t_.substr(start, i_ - start);
    out.end = here();
    // The token is all digits with an optional minus, so from_chars can fail only on range. In
    // that case control falls through to the floating-point path: 18446744073709551616, one above
    // the unsigned 64-bit maximum, becomes a Float rather than an error.
    if (!is_float) {
      if (!neg) {
        std::uint64_t u = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), u);
        if (r.ec == std::errc()) {
          out.kind = Value::Kind::UInt;
          out.uint = u;
          return std::nullopt;
        }
      } else {
        std::int64_t s = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), s);
        if (r.ec == std::errc()) {
          // "-0" is stored as UInt 0, which keeps Int strictly negative; "-0.0" goes the other way
          // and stays a Float.
          if (s == 0) {
            out.kind = Value::Kind::UInt;
            out.uint = 0;
          } else {
            out.kind = Value::Kind::Int;
            out.sint = s;
          }
          return std::nullopt;
        }
      }
    }
    // strtod needs a terminating NUL, which a view into the text does not provide.
    std::string copy(tok);
    double d = std::strtod(copy.c_str(), nullptr);
    // Reached by tokens such as 1e999, which strtod turns into infinity. Underflow to zero or a
    // tiny value is finite and is accepted.
    if (!std::isfinite(d)) {
      if (found_ == nullptr) return ReadError("number out of range", here());
      note("number out of range");
      return std::nullopt;  // stays null
    }
    out.kind = Value::Kind::Float;
    out.number = d;
    return std::nullopt;
  }

  std::optional<ReadError> hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return ReadError("EOF while parsing a string", eof_pos());
      char c = peek();
      advance();
      int d = common::hex_digit_value(c);
      if (d < 0) return ReadError("invalid escape", here());
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return std::nullopt;
  }

  // True when the escape of a trailing surrogate comes next.
  bool trailing_surrogate_follows() const {
    // Needs six bytes, a backslash, a u and four digits. i_ never exceeds the text size, so the
    // subtraction cannot wrap. Only looks ahead: the cursor stays put for string_body to read the
    // escape itself.
    if (t_.size() - i_ < 6 || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
    std::uint32_t cp = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int d = common::hex_digit_value(t_[i_ + k]);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return cp >= 0xDC00 && cp <= 0xDFFF;
  }

  // After the opening quote; consumes the closing one. With `lone`, a lone
  // surrogate escape sets it and reads as U+FFFD instead of failing.
  std::optional<ReadError> string_body(std::string& out, bool* lone = nullptr) {
    for (;;) {
      // A run of plain bytes at once; it holds no line break, so only the column moves.
      std::size_t j = i_;
      while (j < t_.size()) {
        const auto u = static_cast<unsigned char>(t_[j]);
        if (u == '"' || u == '\\' || u < 0x20) break;
        ++j;
      }
      out.append(t_.data() + i_, j - i_);
      // This bypasses advance(), so col_ and i_ must be moved together here. Bytes of 0x80 and
      // above pass through unchanged; UTF-8 is not validated.
      col_ += static_cast<std::uint32_t>(j - i_);
      i_ = j;
      if (at_end()) return ReadError("EOF while parsing a string", eof_pos());
      char c = peek();
      advance();
      if (c == '"') return std::nullopt;
      if (static_cast<unsigned char>(c) < 0x20) {
        return ReadError("control character (\\u0000-\\u001F) found while parsing a string", here());
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return ReadError("EOF while parsing a string", eof_pos());
      char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto err = hex4(cp)) return err;
          bool leading = cp >= 0xD800 && cp <= 0xDBFF;
          if (lone != nullptr && ((cp >= 0xDC00 && cp <= 0xDFFF) || (leading && !trailing_surrogate_follows()))) {
            *lone = true;
            text::append_utf8(out, 0xFFFD);
            break;
          }
          if (cp >= 0xDC00 && cp <= 0xDFFF) return ReadError("lone leading surrogate in hex escape", here());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return ReadError("EOF while parsing a string", eof_pos());
            if (peek() != '\\') return fail_next("unexpected end of hex escape");
            advance();
            if (at_end()) return ReadError("EOF while parsing a string", eof_pos());
            if (peek() != 'u') return fail_next("unexpected end of hex escape");
            advance();
            std::uint32_t lo = 0;
            if (auto err = hex4(lo)) return err;
            if (lo < 0xDC00 || lo > 0xDFFF) return ReadError("lone leading surrogate in hex escape", here());
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          return ReadError("invalid escape", here());
      }
    }
  }

  std::optional<ReadError> array(Value& out, int depth) {
    // The root has depth 0, so exactly kMaxNesting containers may be nested. The limit bounds the
    // recursion through value(), array() and object(), and with it the stack use.
    if (depth >= kMaxNesting) return fail_next("recursion limit exceeded");
    advance();  // [
    out.kind = Value::Kind::Array;
    skip_ws();
    if (at_end()) return ReadError("EOF while parsing a list", eof_pos());
    if (peek() == ']') {
      advance();
      out.end = here();
      return std::nullopt;
    }
    for (;;) {
      Value v;
      if (found_ != nullptr) path_.push_back(std::to_string(out.items.size()));
      // An error skips the pop below, which does no harm because it ends the whole parse and path_
      // is not used again.
      if (auto e = value(v, depth + 1)) return e;
      if (found_ != nullptr) path_.pop_back();
      out.items.push_back(std::move(v));
      skip_ws();
      if (at_end()) return ReadError("EOF while parsing a list", eof_pos());
      char c = peek();
      if (c == ']') {
        advance();
        out.end = here();
        return std::nullopt;
      }
      if (c != ',') return fail_next("expected `,` or `]`");
      advance();
      skip_ws();
      if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
      // Tested here because value() would report the bracket only as "expected value".
      if (peek() == ']') return fail_next("trailing comma");
    }
  }

  std::optional<ReadError> object(Value& out, int depth) {
    if (depth >= kMaxNesting) return fail_next("recursion limit exceeded");
    advance();  // {
    out.kind = Value::Kind::Object;
    skip_ws();
    if (at_end()) return ReadError("EOF while parsing an object", eof_pos());
    if (peek() == '}') {
      advance();
      out.end = here();
      return std::nullopt;
    }
    for (;;) {
      if (at_end()) return ReadError("EOF while parsing an object", eof_pos());
      if (peek() != '"') return fail_next("key must be a string");
      advance();
      Member m;
      bool lone = false;
      if (auto e = string_body(m.key, found_ != nullptr ? &lone : nullptr)) return e;
      m.key_end = here();
      skip_ws();
      if (at_end()) return ReadError("EOF while parsing an object", eof_pos());
      if (peek() != ':') return fail_next("expected `:`");
      advance();
      skip_ws();
      // The key goes on the path before it is noted, so the entry names the member itself. With a
      // lone surrogate the key stays in use, U+FFFD included, and the value is still read; a bad
      // value then adds a second entry under the same path.
      if (found_ != nullptr) path_.push_back(m.key);
      if (lone) note(kLoneSurrogate);
      if (auto e = value(m.value, depth + 1)) return e;
      if (found_ != nullptr) path_.pop_back();
      // Duplicate keys are all kept, in text order; nothing here rejects or merges them.
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return ReadError("EOF while parsing an object", eof_pos());
      char c = peek();
      if (c == '}') {
        advance();
        out.end = here();
        return std::nullopt;
      }
      if (c != ',') return fail_next("expected `,` or `}`");
      advance();
      skip_ws();
      if (at_end()) return ReadError("EOF while parsing a value", eof_pos());
      if (peek() == '}') return fail_next("trailing comma");
    }
  }

  static constexpr std::string_view kLoneSurrogate = "lone surrogate in string";

  // A view only: the text must outlive the parser. The resulting values own copies of their
  // strings.
  std::string_view t_;
  // Owned by the caller; null selects strict reading.
  std::vector<Unrepresentable>* found_;
  std::vector<std::string> path_;  // to the value being read, kept only with found_
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 0;
};

}  // namespace

Value buffer_json_value(const nlohmann::json& j) { return buffer_any(j); }
Value buffer_json_value(const nlohmann::ordered_json& j) { return buffer_any(j); }

// Drops the positions and recurses once per nesting level.
nlohmann::ordered_json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::UInt: return v.uint;
    case Value::Kind::Int: return v.sint;
    case Value::Kind::Float: return v.number;
    case Value::Kind::String: return v.text;
    case Value::Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.items) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::Object: {
      auto o = nlohmann::ordered_json::object();
      // Assignment by key merges duplicates: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}, with the
      // last value in the first one's place.
      for (const auto& m : v.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

ReadResult<Value> parse_json_text(std::string_view text) { return Parser(text).document(); }

// Syntax errors still fail the read. Entries are appended to found without clearing it, and those
// made before a failure remain.
ReadResult<Value> parse_json_text_tolerant(std::string_view text, std::vector<Unrepresentable>& found) {
  return Parser(text, &found).document();
}

// A single pass without recursion or allocation, so it can run ahead of a parse. It does not check
// syntax: brackets need not match in type, and Within does not mean the text is valid JSON.
JsonBound json_bounds(std::string_view text, int depth_limit, std::size_t value_limit) {
  int depth = 0;
  std::size_t values = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so an escaped quote does not end the string and brackets inside
      // strings are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Values are estimated as opening brackets plus commas. "[1,2,3]" gives 1 + 2 = 3, its
        // element count; an empty container adds 1 as well, and a lone scalar gives 0.
        ++values;
        // A depth equal to the limit still passes, as in the parser. Returning at once means
        // TooDeep wins over TooManyValues, which is decided only after the full scan.
        if (++depth > depth_limit) return JsonBound::TooDeep;
        break;
      case ']':
      case '}':
        // Surplus closing brackets must not push the depth below zero, or later nesting would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      case ',': ++values; break;
      default: break;
    }
  }
  return values > value_limit ? JsonBound::TooManyValues : JsonBound::Within;
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // fmt prints 1.0 as "1"; the suffix keeps it recognisable as a float. Text with a point or an
  // exponent, such as "1e+300", is left alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Scalars show their content, while containers are named by kind only, which keeps the message
// short however large they are.
std::string describe_unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.uint);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.sint);
    case Value::Kind::Float: return fmt::format("floating point `{}`", format_float(v.number));
    case Value::Kind::String: return "string " + quote_debug(v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  // Uses the end of the value, matching the parser's habit of reporting the last byte read: for
  // "abc" in quotes at the start of the text, that is column 5.
  return ReadError(fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected), found.end);
}

}  // namespace tessarin::record::json
