// A small strict JSON reader that builds a value tree. Objects keep each key
// once (the last value wins) and hand their members out in ascending byte
// order of the key. The reader is iterative and bounds nesting, so hostile
// input gives an error rather than exhausting the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin::parsing::config_extractors {

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string contents (decoded) or the number as written
  std::vector<JsonValue> elements;                       // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, sorted by key, unique

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

struct JsonReadError {
  std::string message;
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 1-based bytes; 0 when at the very start of an empty line at the end
};

inline constexpr std::size_t kJsonMaxNesting = 127;

// Reads exactly one JSON value surrounded only by spaces, tabs, '\n' and '\r'.
std::variant<JsonValue, JsonReadError> read_json(std::string_view text);

}  // namespace tessarin::parsing::config_extractors
