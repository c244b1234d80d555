// The buffered JSON value that every tool-input reader works on. A value
// read from JSON text keeps the text position where it ended and every
// object member as given (duplicates included), so a record reader can name
// a key given twice and report " at line L column C"; a value converted
// from an already parsed document has no positions and unique keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessarin::record::json {

// 1-based line and column; line 0 means "not from text".
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

// A reader's failure: the message and, for text input, where it stopped.
struct ReadError {
  std::string message;
  Pos pos;

  ReadError() = default;
  explicit ReadError(std::string m, Pos p = {}) : message(std::move(m)), pos(p) {}
  // The message with " at line L column C" when the position is known.
  std::string full() const;
  // Gives the error a position unless it has one.
  ReadError at(Pos p) && {
    if (!pos.known()) pos = p;
    return std::move(*this);
  }
};

template <typename T>
using ReadResult = Result<T, ReadError>;

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;   // Kind::UInt: 0 and above
  std::int64_t sint = 0;    // Kind::Int: below 0
  double number = 0;        // Kind::Float
  std::string text;         // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in the order given
  Pos end;                  // where the value ended in its text
  Pos start;                // where it began (its first byte)

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  static Value string(std::string s);
};

struct Member {
  std::string key;
  Pos key_end;
  Value value;
};

// A parsed document as a buffered value (no positions; keys once each).
Value buffer_json_value(const nlohmann::json& j);
Value buffer_json_value(const nlohmann::ordered_json& j);
// The buffered value back as a document; a later duplicate key wins.
nlohmann::ordered_json to_json(const Value& v);

// The deepest nesting of arrays and objects that a reader accepts.
inline constexpr int kMaxNesting = 128;

// What one pass over `text` finds, brackets and commas inside strings not
// counted: TooDeep when arrays and objects open more than `depth_limit`
// levels anywhere; else TooManyValues when more than `value_limit` commas
// and opening brackets stand in it (a few more than it has values). Meant
// as a cheap check before a recursive reader or a document tree sees the
// text.
enum class JsonBound { Within, TooDeep, TooManyValues };
JsonBound json_bounds(std::string_view text, int depth_limit, std::size_t value_limit);

// Reads one JSON document from `text`: white space may stand before and
// after it, anything else after it is "trailing characters". Messages and
// positions follow the usual JSON reader wording ("EOF while parsing a
// value", "expected value", "key must be a string", ...).
ReadResult<Value> parse_json_text(std::string_view text);

// A value that is well-formed JSON text but that no document can hold.
struct Unrepresentable {
  std::vector<std::string> path;  // member keys and array positions (in decimal) from the root
  std::string reason;             // "number out of range" or "lone surrogate in string"
};

// As parse_json_text, except that a number beyond the range of a double and
// a string with a lone surrogate escape read as null and are listed in
// `found`, in text order. A key with one keeps U+FFFD in its place and is
// listed under its member. Lets a caller tell text that is not JSON from
// JSON it cannot take in, and find where the latter stands. On failure
// `found` means nothing.
ReadResult<Value> parse_json_text_tolerant(std::string_view text, std::vector<Unrepresentable>& found);

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Value& v);
// "invalid type: {found}, expected {expected}".
ReadError invalid_type(const Value& found, std::string_view expected);
// The quoted, escaped form of a text ("string \"x\"" uses it).
std::string quote_debug(std::string_view s);
// The shortest decimal form of a float that reads back exactly, with ".0"
// added to whole numbers.
std::string format_float(double d);

}  // namespace tessarin::record::json
