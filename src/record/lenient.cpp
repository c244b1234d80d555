/*
 * Turns buffered JSON values into integers, booleans and lists, choosing a branch by the value's
 * kind and, for integers, its range. Text goes on to the decimal parsers here or, for lists, to
 * the JSON text parser, and a failure there is reported at the end of the value that held the
 * text. The reader for lists of strings builds on the one that sorts a value into list, text or
 * null. The positional readers take elements off the front of the caller's queue, so they must be
 * called in the order of the positions.
 */
#include "record/lenient.h"

#include <limits>

#include <fmt/format.h>

namespace tessarin::record::lenient {

namespace {

constexpr const char* kNoNumOrStr = "data did not match any variant of untagged enum NumOrStr";
constexpr const char* kNoVecOrStr = "data did not match any variant of untagged enum VecOrStr";
constexpr const char* kNoBoolOrStr = "data did not match any variant of untagged enum BoolOrStr";

ReadError at_value(std::string msg, const Value& v) { return ReadError(std::move(msg), v.end); }

// T must be able to hold `max`, since both casts rely on the range check made against it.
template <typename T>
ReadResult<std::optional<T>> optional_unsigned(const Value& v, std::uint64_t max) {
  // A number above `max` falls through to the untagged message, while the same digits as text
  // report an overflow. For 32 bits, 4294967296 gives "did not match any variant" and "4294967296"
  // gives "number too large to fit in target type".
  if (v.kind == Value::Kind::UInt && v.uint <= max) return std::optional<T>(static_cast<T>(v.uint));
  if (v.kind == Value::Kind::String) {
    if (v.text.empty()) return std::optional<T>();
    auto r = parse_unsigned_text(v.text, max);
    if (!r) return ReadError(r.error().message, v.end);
    return std::optional<T>(static_cast<T>(*r));
  }
  if (v.kind == Value::Kind::Null) return std::optional<T>();
  return at_value(kNoNumOrStr, v);
}

}  // namespace

// `max` must be at least 9, or `max - d` below could wrap around.
ReadResult<std::uint64_t> parse_unsigned_text(const std::string& text, std::uint64_t max) {
  if (text.empty()) return ReadError("cannot parse integer from empty string");
  std::size_t i = 0;
  if (text[0] == '+') {
    i = 1;
    // A sign alone is not a number.
    if (text.size() == 1) return ReadError("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return ReadError("invalid digit found in string");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot overflow even when `max` is the largest 64-bit
    // number. With max 4294967295 and value 429496729, digit 5 passes because 4294967290 / 10 is
    // 429496729; digit 6 fails because the limit drops to 429496728.
    if (value > (max - d) / 10) return ReadError("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

ReadResult<std::int64_t> parse_signed_text(const std::string& text) {
  if (text.empty()) return ReadError("cannot parse integer from empty string");
  std::size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
    if (text.size() == 1) return ReadError("invalid digit found in string");
  }
  // Accumulate the magnitude toward the sign so the minimum fits.
  std::int64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return ReadError("invalid digit found in string");
    int d = c - '0';
    if (neg) {
      // Division truncates toward zero, which keeps the limit exact. At value -922337203685477580,
      // digit 8 passes and gives the minimum; digit 9 moves the limit to -922337203685477579 and
      // is refused.
      if (value < (kMin + d) / 10) return ReadError("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (kMax - d) / 10) return ReadError("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  return value;
}

ReadResult<std::optional<std::uint32_t>> deserialize_lenient_u32(const Value& v) {
  return optional_unsigned<std::uint32_t>(v, std::numeric_limits<std::uint32_t>::max());
}

ReadResult<std::optional<std::uint64_t>> deserialize_num_or_str_u64(const Value& v) {
  return optional_unsigned<std::uint64_t>(v, std::numeric_limits<std::uint64_t>::max());
}

ReadResult<std::optional<std::int64_t>> deserialize_number_or_string(const Value& v) {
  // The bound is checked before the cast, so a number above the signed maximum ends in the
  // untagged message instead of turning negative.
  if (v.kind == Value::Kind::UInt && v.uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v.uint));
  }
  if (v.kind == Value::Kind::Int) return std::optional<std::int64_t>(v.sint);
  if (v.kind == Value::Kind::String) {
    if (v.text.empty()) return std::optional<std::int64_t>();
    auto r = parse_signed_text(v.text);
    if (!r) return ReadError(r.error().message, v.end);
    return std::optional<std::int64_t>(*r);
  }
  if (v.kind == Value::Kind::Null) return std::optional<std::int64_t>();
  return at_value(kNoNumOrStr, v);
}

ReadResult<std::uint32_t> deserialize_required_lenient_u32(const Value& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.kind == Value::Kind::UInt && v.uint <= kMax) return static_cast<std::uint32_t>(v.uint);
  if (v.kind == Value::Kind::String) {
    // Empty text is not caught beforehand as in the optional readers, so the parser's "cannot
    // parse integer from empty string" comes back.
    auto r = parse_unsigned_text(v.text, kMax);
    if (!r) return ReadError(r.error().message, v.end);
    return static_cast<std::uint32_t>(*r);
  }
  return at_value(kNoNumOrStr, v);
}

ReadResult<std::optional<bool>> deserialize_lenient_bool(const Value& v) {
  if (v.kind == Value::Kind::Bool) return std::optional<bool>(v.boolean);
  if (v.kind == Value::Kind::String) {
    if (v.text.empty()) return std::optional<bool>();
    // The match is exact: "True" or " true" is an error, and so is the bare number 1, which is not
    // of the string kind.
    if (v.text == "true" || v.text == "1") return std::optional<bool>(true);
    if (v.text == "false" || v.text == "0") return std::optional<bool>(false);
    return at_value(fmt::format("expected boolean or \"true\"/\"false\", got \"{}\"", v.text), v);
  }
  if (v.kind == Value::Kind::Null) return std::optional<bool>();
  return at_value(kNoBoolOrStr, v);
}

ReadResult<VecOrStr> deserialize_list_or_string(const Value& v) {
  if (v.kind == Value::Kind::Array) return VecOrStr(v.items);
  if (v.kind == Value::Kind::String) return VecOrStr(v.text);
  if (v.kind == Value::Kind::Null) {
    // Starts as an empty list and is then switched to alternative 2, VecOrStrNull, so that callers
    // can tell null from a list with no elements.
    ReadResult<VecOrStr> out{VecOrStr(std::in_place_index<0>)};
    out.value().emplace<2>();
    return out;
  }
  return at_value(kNoVecOrStr, v);
}

ReadResult<RequiredVecOrStr> deserialize_required_list_or_string(const Value& v) {
  if (v.kind == Value::Kind::Array) return RequiredVecOrStr(v.items);
  if (v.kind == Value::Kind::String) return RequiredVecOrStr(v.text);
  return at_value(kNoVecOrStr, v);
}

// The position of `e` becomes part of the message and the result has none of its own, so a caller
// can still add an outer one through at().
ReadError wrap_list_element_error(std::size_t index, const ReadError& e) {
  return ReadError(fmt::format("element {}: {}", index, e.full()));
}

ReadResult<std::vector<Value>> parse_list_text(const std::string& text) {
  auto parsed = record::json::parse_json_text(text);
  // Folding the position into the message keeps a place inside `text` from being taken for a place
  // in the document around it.
  if (!parsed) return ReadError(parsed.error().full());
  Value& v = *parsed;
  if (v.kind != Value::Kind::Array) return ReadError(record::json::invalid_type(v, "a sequence").full());
  return std::move(v.items);
}

ReadResult<std::optional<std::vector<std::string>>> deserialize_optional_list_or_string(const Value& v) {
  using Out = std::optional<std::vector<std::string>>;
  auto r = deserialize_list_or_string(v);
  if (!r) return std::move(r).take_error();
  if (std::holds_alternative<VecOrStrNull>(*r)) return Out();
  // `r` owns a copy of the elements, so their texts can be moved out below without touching `v`.
  if (auto* items = std::get_if<std::vector<Value>>(&*r)) {
    std::vector<std::string> out;
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto& e = (*items)[i];
      if (e.kind != Value::Kind::String) {
        // An element's message carries no position of its own here.
        record::json::ReadError inner = record::json::invalid_type(e, "a string");
        // Indexes count from 0: ["a", 5] reports "element 1: invalid type: integer `5`, expected a
        // string", placed at the end of the whole array.
        return ReadError(fmt::format("element {}: {}", i, inner.message), v.end);
      }
      out.push_back(std::move(e.text));
    }
    return Out(std::move(out));
  }
  const auto& text = std::get<std::string>(*r);
  // Just the exact text "null" means absent; " null" is parsed as JSON and refused as not being a
  // sequence.
  if (text.empty() || text == "null") return Out();
  auto parsed = record::json::parse_json_text(text);
  // Two positions can appear here: the one inside the text, now in the message, and the end of the
  // string value that held it.
  if (!parsed) return ReadError(parsed.error().full(), v.end);
  Value& list = *parsed;
  if (list.kind != Value::Kind::Array) return ReadError(record::json::invalid_type(list, "a sequence").full(), v.end);
  std::vector<std::string> out;
  for (auto& e : list.items) {
    if (e.kind != Value::Kind::String) return ReadError(record::json::invalid_type(e, "a string").full(), v.end);
    out.push_back(std::move(e.text));
  }
  return Out(std::move(out));
}

namespace {
// The outer optional says whether an element was there, the inner one whether it held a value. A
// null element thus gives a present outer and an empty inner optional.
template <typename T, typename F>
ReadResult<std::optional<T>> next_element(std::deque<Value>& elements, F read) {
  if (elements.empty()) return std::optional<T>();
  Value e = std::move(elements.front());
  // Removed before it is read, so an element that fails to read is used up too.
  elements.pop_front();
  auto r = read(e);
  if (!r) return std::move(r).take_error();
  return std::optional<T>(std::move(*r));
}
}  // namespace

ReadResult<std::optional<std::optional<std::uint32_t>>> next_num_or_str_u32_element(std::deque<Value>& elements) {
  return next_element<std::optional<std::uint32_t>>(elements, deserialize_lenient_u32);
}
ReadResult<std::optional<std::optional<bool>>> next_bool_or_str_element(std::deque<Value>& elements) {
  return next_element<std::optional<bool>>(elements, deserialize_lenient_bool);
}
ReadResult<std::optional<std::optional<std::uint64_t>>> next_num_or_str_u64_element(std::deque<Value>& elements) {
  return next_element<std::optional<std::uint64_t>>(elements, deserialize_num_or_str_u64);
}

}  // namespace tessarin::record::lenient
