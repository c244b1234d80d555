/*
 * Reads a whole JSON text into a JsonValue tree, or stops at the first error with its line and
 * column. run() is a state machine in which the state names what may come next and stack_ holds
 * the containers still open, so deep input doesn't deepen the call stack. scalar(), number() and
 * string() consume text at the shared pos_ and leave it just past what they read. A finished value
 * goes to the innermost open container, or becomes the root and ends the loop.
 */
#include "parsing/config_extractors/json_reader.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "common/hex.h"
#include "common/text.h"

namespace tessarin::parsing::config_extractors {
namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sorts members by key and keeps only the last value of a repeated key.
void finish_object(JsonValue& obj) {
  auto& m = obj.members;
  // The sort has to be stable: equal keys stay in document order, so the last of each run is the
  // last one written. Members b:1, a:2, a:3 sort to a:2, a:3, b:1 and end as a:3, b:1.
  std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, JsonValue>> unique;
  unique.reserve(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Skipping a member while its successor has the same key leaves only the last of the run. Each
    // key is compared before its own member is moved out.
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    unique.push_back(std::move(m[i]));
  }
  m = std::move(unique);
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::variant<JsonValue, JsonReadError> run() {
    // Checking the whole text first lets string() copy non-ASCII bytes without decoding them.
    std::size_t valid = text::valid_utf8_prefix(s_);
    if (valid != s_.size()) return error_at(valid, "invalid UTF-8 byte");

    enum class State { Value, ArrayFirst, ObjectFirst, Key, Colon, CommaOrClose };
    State state = State::Value;
    JsonValue root;
    bool have_root = false;

    // Hands over a finished value. The state changes only when a container is open; for the root,
    // have_root ends the loop instead.
    auto deliver = [&](JsonValue v) {
      if (stack_.empty()) {
        root = std::move(v);
        have_root = true;
        return;
      }
      Frame& top = stack_.back();
      if (top.value.is_array()) {
        top.value.elements.push_back(std::move(v));
      } else {
        top.value.members.emplace_back(std::move(top.key), std::move(v));
      }
      state = State::CommaOrClose;
    };
    auto close = [&]() {
      // The value is moved out before the pop destroys its frame; after the pop, deliver() sees
      // the parent on top. Members are sorted here because no more can arrive once the object
      // closes.
      JsonValue v = std::move(stack_.back().value);
      stack_.pop_back();
      if (v.is_object()) finish_object(v);
      ++pos_;
      deliver(std::move(v));
    };

    while (!have_root) {
      skip_blanks();
      if (pos_ >= s_.size()) {
        return error_at(pos_, state == State::Value || state == State::ArrayFirst
                                  ? "unexpected end of input; expected a value"
                                  : "unexpected end of input");
      }
      char c = s_[pos_];
      switch (state) {
        // An empty array is allowed only directly after '['. After a comma the state is Value, so
        // in `[1,]` the bracket reaches scalar() and is rejected. ObjectFirst and Key divide the
        // work in the same way for objects.
        case State::ArrayFirst:
          if (c == ']') {
            close();
            break;
          }
          [[fallthrough]];
        case State::Value: {
          if (c == '[' || c == '{') {
            // Tested before the push, so stack_ never holds more than kJsonMaxNesting frames.
            if (stack_.size() >= kJsonMaxNesting) {
              return error_at(pos_, "nesting deeper than 127 levels");
            }
            Frame f;
            f.value.kind = c == '[' ? JsonValue::Kind::Array : JsonValue::Kind::Object;
            stack_.push_back(std::move(f));
            ++pos_;
            state = c == '[' ? State::ArrayFirst : State::ObjectFirst;
            break;
          }
          JsonValue v;
          // scalar() fills `v` and returns an error only on failure; an empty result means
          // success.
          if (auto err = scalar(v)) return std::move(*err);
          deliver(std::move(v));
          break;
        }
        case State::ObjectFirst:
          if (c == '}') {
            close();
            break;
          }
          [[fallthrough]];
        case State::Key: {
          if (c != '"') return error_at(pos_, "expected a string as object key");
          std::string key;
          if (auto err = string(key)) return std::move(*err);
          stack_.back().key = std::move(key);
          state = State::Colon;
          break;
        }
        case State::Colon:
          if (c != ':') return error_at(pos_, "expected ':' after object key");
          ++pos_;
          state = State::Value;
          break;
        case State::CommaOrClose: {
          bool array = stack_.back().value.is_array();
          if (c == ',') {
            ++pos_;
            state = array ? State::Value : State::Key;
          } else if ((array && c == ']') || (!array && c == '}')) {
            close();
          } else {
            return error_at(pos_, array ? "expected ',' or ']'" : "expected ',' or '}'");
          }
          break;
        }
      }
    }
    skip_blanks();
    if (pos_ < s_.size()) return error_at(pos_, "unexpected content after the JSON value");
    return root;
  }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };

  void skip_blanks() {
    while (pos_ < s_.size() && is_json_blank(s_[pos_])) ++pos_;
  }

  JsonReadError error_at(std::size_t p, std::string message) {
    JsonReadError e;
    e.message = std::move(message);
    std::size_t line_start = 0;
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < p && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    e.line = line;
    // At the end of the text the column counts the bytes read on the last line.
    e.column = p >= s_.size() ? p - line_start : p - line_start + 1;
    return e;
  }

  std::optional<JsonReadError> scalar(JsonValue& v) {
    char c = s_[pos_];
    if (c == '"') {
      v.kind = JsonValue::Kind::String;
      return string(v.text);
    }
    if (c == '-' || is_digit(c)) {
      v.kind = JsonValue::Kind::Number;
      return number(v.text);
    }
    for (auto [word, kind, value] : {std::tuple{std::string_view("true"), JsonValue::Kind::Boolean, true},
                                     std::tuple{std::string_view("false"), JsonValue::Kind::Boolean, false},
                                     std::tuple{std::string_view("null"), JsonValue::Kind::Null, false}}) {
      // Only the word itself is compared. In `truex` the `x` is left over and refused by the next
      // state, or by the check for trailing content.
      if (s_.substr(pos_, word.size()) == word) {
        v.kind = kind;
        v.boolean = value;
        pos_ += word.size();
        return std::nullopt;
      }
    }
    return error_at(pos_, "invalid literal; expected a value");
  }

  // Checks the grammar and keeps the number as written, so no precision is lost by conversion.
  std::optional<JsonReadError> number(std::string& out) {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !is_digit(s_[pos_])) return error_at(pos_, "invalid number");
    // A leading zero stands alone: `012` is read as 0, and the `1` then fails as unexpected text
    // after the value.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return error_at(pos_, "invalid number; expected a digit after '.'");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return error_at(pos_, "invalid number; expected an exponent");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return std::nullopt;
  }

  // Makes sure four characters remain before reading them, so the loop needs no bounds check. For
  // 00e9, cp goes 0, 0, 14, 233.
  std::optional<JsonReadError> hex4(std::uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return error_at(s_.size(), "unterminated \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int d = common::hex_digit_value(s_[pos_]);
      if (d < 0) return error_at(pos_, "invalid \\u escape; expected four hex digits");
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<JsonReadError> string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return error_at(pos_, "unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      // Raw control characters, line breaks included, are refused; they may appear only as
      // escapes.
      if (c < 0x20) return error_at(pos_, "control character in string; it must be escaped");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return error_at(pos_, "unterminated string");
      char e = s_[pos_++];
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
          // hex4() has already moved past the digits, so going back 4 points the error at the
          // first of them.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(pos_ - 4, "lone low surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error_at(pos_, "high surrogate not followed by a low surrogate");
            pos_ += 2;
            std::uint32_t lo = 0;
            if (auto err = hex4(lo)) return err;
            if (lo < 0xDC00 || lo > 0xDFFF) return error_at(pos_ - 4, "high surrogate not followed by a low surrogate");
            // Each half carries ten bits, offset by 0x10000. For D83D DE00 this adds 0x10000,
            // 0xF400 and 0x200 to give 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          return error_at(pos_ - 1, "invalid escape in string");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Only State::Value can occur with this empty; the other states use back() without a check.
  std::vector<Frame> stack_;
};

}  // namespace

// The tree owns its strings, so the result doesn't depend on `text` afterwards.
std::variant<JsonValue, JsonReadError> read_json(std::string_view text) { return Reader(text).run(); }

}  // namespace tessarin::parsing::config_extractors
