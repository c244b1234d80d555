/*
 * Parses one JSON document by hand with a state loop and an explicit stack, so that each string or
 * number can be compared with the way the writer would spell it. A token that would come back
 * different goes into the value as a marked hex string. After the dump, the second public function
 * finds those marks in the text and puts the tokens back. The two halves depend on the same
 * marker: a NUL at both ends, which the dump spells as an escape.
 */
#include "cli/init/client_json_reader.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/text.h"

namespace tessarin::cli::init {

using nlohmann::json;

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Hex keeps the dump from escaping or rejecting the token's bytes: 1e5 becomes NUL, 316535, NUL. A
// string's token includes its own quotes.
std::string stand_in(std::string_view token) {
  std::string out(1, '\0');
  for (unsigned char c : token) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out += '\0';
  return out;
}

// Holds only a view of the text, which must outlive the reader. Scanning moves pos_ forward, and
// faults report it as the byte offset, counting a skipped byte order mark.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Want says what may come next: a value, a member name, or what follows a finished value.
  // Containers live on the stack instead of the call stack, and a finished one is handed to its
  // parent by put.
  Result<json> document() {
    std::vector<Frame> stack;
    std::optional<json> root;
    // Hands a finished value to its container, or makes it the document.
    auto put = [&](json v) {
      if (stack.empty()) {
        root = std::move(v);
      } else if (stack.back().object) {
        // A repeated member name overwrites the earlier value, so the last one wins.
        stack.back().value[stack.back().key] = std::move(v);
      } else {
        stack.back().value.push_back(std::move(v));
      }
    };
    enum class Want { Value, Key, After } want = Want::Value;
    while (true) {
      skip_space();
      if (want == Want::Value) {
        if (at_end()) return fault("unexpected end of input");
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
          // The check comes before the push, so 512 open containers are accepted and the 513th is
          // refused.
          if (stack.size() >= kMaxClientJsonDepth)
            return fault(fmt::format("nesting deeper than {} levels", kMaxClientJsonDepth));
          ++pos_;
          stack.push_back(Frame{c == '{' ? json::object() : json::array(), {}, c == '{'});
          skip_space();
          // An empty container is closed here and nowhere else. After a comma the loop wants a
          // name or a value, so a trailing comma as in [1,] is a fault.
          if (!at_end() && s_[pos_] == (c == '{' ? '}' : ']')) {
            ++pos_;
            json done = std::move(stack.back().value);
            stack.pop_back();
            put(std::move(done));
            want = Want::After;
          } else {
            want = c == '{' ? Want::Key : Want::Value;
          }
          continue;
        }
        auto v = scalar();
        if (!v) return v.error();
        put(std::move(*v));
        want = Want::After;
        continue;
      }
      if (want == Want::Key) {
        if (at_end() || s_[pos_] != '"') return fault("expected a member name");
        auto key = string_token();
        if (!key) return key.error();
        skip_space();
        if (at_end() || s_[pos_] != ':') return fault("expected ':'");
        ++pos_;
        stack.back().key = key->get<std::string>();
        want = Want::Value;
        continue;
      }
      if (stack.empty()) {
        if (!at_end()) return fault("unexpected text after the document");
        // The stack is empty in this state only after put has set root.
        return std::move(*root);
      }
      if (at_end()) return fault("unexpected end of input");
      const char c = s_[pos_];
      const bool object = stack.back().object;
      if (c == ',') {
        ++pos_;
        want = object ? Want::Key : Want::Value;
      } else if (c == (object ? '}' : ']')) {
        ++pos_;
        // The value is moved out before the pop destroys its frame, and put runs after the pop so
        // that it sees the parent.
        json done = std::move(stack.back().value);
        stack.pop_back();
        put(std::move(done));
      } else {
        return fault(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  struct Frame {
    json value;
    std::string key;
    bool object = false;
  };

  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  Error fault(std::string_view what) const { return Error(fmt::format("{} at byte {}", what, pos_)); }

  // Needs pos_ to be inside the text. A literal is matched by prefix only; in truex the x is
  // refused by the next step of the loop.
  Result<json> scalar() {
    const char c = s_[pos_];
    if (c == '"') return string_token();
    if (c == '-' || (c >= '0' && c <= '9')) return number_token();
    for (auto [word, value] : {std::pair<std::string_view, json>{"true", true}, {"false", false}, {"null", nullptr}}) {
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return value;
      }
    }
    return fault("unexpected character");
  }

  std::size_t digits() {
    const std::size_t from = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - from;
  }

  Result<json> number_token() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (!at_end() && s_[pos_] == '0') {
      // A leading zero ends the integer part, so in 01 the 1 is left over and faults as unexpected
      // text.
      ++pos_;
    } else if (digits() == 0) {
      return fault("malformed number");
    }
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fault("malformed number");
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fault("malformed number");
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    // Parsed without exceptions: a number out of range comes back discarded and is kept as its
    // token. So is one that dumps differently: 1.50 would be written as 1.5, while 1.0 comes back
    // the same and stays a number.
    json value = json::parse(token, nullptr, false);
    if (!value.is_discarded() && value.dump() == token) return value;
    return json(stand_in(token));
  }

  // A string, decoded when the JSON value can hold it and the writer spells
  // it back the same; else the stand-in of its token.
  Result<json> string_token() {
    const std::size_t start = pos_++;
    std::string decoded;
    // Once false it stays false, but the scan goes on, since the whole token must still be checked
    // and its end found.
    bool holdable = true;
    while (true) {
      if (at_end()) return fault("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fault("control character in a string");
      if (c != '\\') {
        // Bytes above ASCII are copied unchecked here; the UTF-8 test after the loop covers them.
        decoded += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return fault("unterminated string");
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': decoded += '"'; break;
        case '\\': decoded += '\\'; break;
        case '/': decoded += '/'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return unit.error();
          std::uint32_t cp = *unit;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_).starts_with("\\u")) {
            pos_ += 2;
            auto low = hex4();
            if (!low) return low.error();
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              holdable = false;  // a lone high surrogate, then another unit
              cp = *low;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            holdable = false;
          } else if (holdable) {
            text::append_utf8(decoded, cp);
          }
          break;
        }
        default: return fault("invalid escape in a string");
      }
    }
    ++pos_;
    const std::string_view token = s_.substr(start, pos_ - start);
    // The order matters: dump throws on invalid UTF-8, so validity is tested first. A decoded NUL
    // is refused to keep the marker unique. The last test catches spellings such as \/, which the
    // writer would turn into a plain slash.
    if (holdable && text::is_valid_utf8(decoded) && decoded.find('\0') == std::string::npos &&
        json(decoded).dump() == token)
      return json(std::move(decoded));
    return json(stand_in(token));
  }

  // Moves pos_ only after all four digits are good, so a fault points at the first of them.
  Result<std::uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fault("malformed \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = common::hex_digit_value(s_[pos_ + i]);
      if (d < 0) return fault("malformed \\u escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<json> parse_client_json_text(std::string_view text) { return Reader(text).document(); }

std::string restore_kept_tokens(std::string_view dumped) {
  constexpr std::string_view kOpen = "\"\\u0000";
  constexpr std::string_view kClose = "\\u0000\"";
  std::string out;
  out.reserve(dumped.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = dumped.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t body = open + kOpen.size();
    const std::size_t close = dumped.find(kClose, body);
    if (close == std::string_view::npos) break;
    out.append(dumped.substr(pos, open - pos));
    // Two digits make one byte: 31, 65 and 35 give 1, e and 5.
    for (std::size_t i = body; i + 1 < close; i += 2)
      out += static_cast<char>(common::hex_digit_value(dumped[i]) * 16 + common::hex_digit_value(dumped[i + 1]));
    pos = close + kClose.size();
  }
  out.append(dumped.substr(pos));
  return out;
}

}  // namespace tessarin::cli::init
