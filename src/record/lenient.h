// Lenient readers for tool-input fields. Agents send numbers as strings,
// lists as the JSON text of a list, booleans as "true"/"false", and null for
// "leave it out"; these readers accept those forms and report the same
// messages whether the value came from an MCP call or a forwarded body.
// A reader's message names no field; the record reader adds nothing to it
// except, for values read from text, the position.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/json_value.h"

namespace tessarin::record::lenient {

using record::json::ReadError;
using record::json::ReadResult;
using record::json::Value;

// NumOrStr, optional widths: number in range, decimal text ("" = absent), null.
ReadResult<std::optional<std::uint32_t>> deserialize_lenient_u32(const Value& v);
ReadResult<std::optional<std::uint64_t>> deserialize_num_or_str_u64(const Value& v);
ReadResult<std::optional<std::int64_t>> deserialize_number_or_string(const Value& v);
// NumOrStr, required width: no null form, the empty text is an error.
ReadResult<std::uint32_t> deserialize_required_lenient_u32(const Value& v);

// BoolOrStr: boolean, "true"/"1", "false"/"0", "" = absent, null = absent.
ReadResult<std::optional<bool>> deserialize_lenient_bool(const Value& v);

// VecOrStr before element conversion.
struct VecOrStrNull {};
using VecOrStr = std::variant<std::vector<Value>, std::string, VecOrStrNull>;
using RequiredVecOrStr = std::variant<std::vector<Value>, std::string>;

ReadResult<VecOrStr> deserialize_list_or_string(const Value& v);
// The required form (edit lists): null does not match.
ReadResult<RequiredVecOrStr> deserialize_required_list_or_string(const Value& v);
inline ReadResult<RequiredVecOrStr> deserialize_vec_or_str(const Value& v) {
  return deserialize_required_list_or_string(v);
}
// Optional list of strings: array of strings, or the JSON text of one;
// null, "" and "null" give absent; an empty array is a present empty list.
ReadResult<std::optional<std::vector<std::string>>> deserialize_optional_list_or_string(const Value& v);

// Reads `text` as the JSON text of a list: leading white space, then "[",
// then the list, then only white space. The result is the list's elements;
// errors are the reader's message with its position already in the text.
ReadResult<std::vector<Value>> parse_list_text(const std::string& text);

// "element {index}: {message}".
ReadError wrap_list_element_error(std::size_t index, const ReadError& e);

// Positional-form element readers: no element left gives nullopt (the
// array is unchanged); otherwise the front element is taken and read.
ReadResult<std::optional<std::optional<std::uint32_t>>> next_num_or_str_u32_element(std::deque<Value>& elements);
ReadResult<std::optional<std::optional<bool>>> next_bool_or_str_element(std::deque<Value>& elements);
ReadResult<std::optional<std::optional<std::uint64_t>>> next_num_or_str_u64_element(std::deque<Value>& elements);

// Plain decimal text to an integer of a width, as the lenient text forms
// and resource query values read it: optional "+" (and "-" when signed),
// digits only. Messages: "invalid digit found in string", "number too large
// to fit in target type", "number too small to fit in target type",
// "cannot parse integer from empty string".
ReadResult<std::uint64_t> parse_unsigned_text(const std::string& text, std::uint64_t max);
ReadResult<std::int64_t> parse_signed_text(const std::string& text);

}  // namespace tessarin::record::lenient
