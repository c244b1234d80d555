// The URL query as form-encoded pairs, and the reader that fills a query
// record from them field by field. A record reader stops at the first
// problem and gives its reason text, which the caller answers 400 with
// "Failed to deserialize query string: {reason}". Reading is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::http {

struct QueryPair {
  std::string key;
  std::string value;
};

// One form component: "+" a blank, "%XY" the byte XY; a broken escape is
// kept as written; bytes that are no UTF-8 read as U+FFFD.
std::string decode_form_component(std::string_view text);

// Pairs split at "&" (empty pieces skipped), key and value at the first "="
// (none: an empty value), both decoded. In query order.
std::vector<QueryPair> parse_query_pairs(std::string_view query);

// "Failed to deserialize query string: {reason}".
std::string query_rejection_text(std::string_view reason);

// Reads the pairs of one query into a record. Each `take_*` call names a
// field the record declares; `read` then walks the pairs in order, fills
// the fields whose key matches exactly, skips every other key, refuses a
// key's second occurrence before reading its value, and at the end refuses
// the first required field (in declaration order) that no pair gave.
class QueryRecordReader {
 public:
  void take_text(std::string_view key, std::optional<std::string>* out, bool required = false);
  // Text that names a file: a NUL byte in it is refused.
  void take_path(std::string_view key, std::optional<std::string>* out, bool required = false);
  void take_u64(std::string_view key, std::optional<std::uint64_t>* out, bool required = false);
  void take_u32(std::string_view key, std::optional<std::uint32_t>* out, bool required = false);
  void take_bool(std::string_view key, std::optional<bool>* out, bool required = false);
  // A list field: the form carries none, so any value is refused.
  void take_sequence(std::string_view key, bool* seen);

  // The reason of the first problem, or nothing when the record is filled.
  std::optional<std::string> read(std::string_view query);

 private:
  enum class Kind : std::uint8_t { Text, Path, U64, U32, Bool, Sequence };
  struct Field {
    std::string key;
    Kind kind;
    bool required;
    void* out;
    bool seen = false;
  };
  std::optional<std::string> fill(Field& field, const std::string& value);
  std::vector<Field> fields_;
};

// An unsigned decimal within `max`: an optional leading "+", then digits
// only, read left to right as the standard parser does. The reason on
// failure: "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, std::string* why);

}  // namespace tessarin::http
