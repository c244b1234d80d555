#include "http/query.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "http/router.h"

namespace tessarin::http {

std::string decode_form_component(std::string_view text) {
  // Pluses first: an escaped "%2B" stays a plus.
  std::string plain(text);
  std::replace(plain.begin(), plain.end(), '+', ' ');
  std::string bytes = percent_decode(plain);
  if (text::is_valid_utf8(bytes)) return bytes;
  return text::decode_utf8_lossy(bytes);
}

std::vector<QueryPair> parse_query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      QueryPair p;
      p.key = decode_form_component(piece.substr(0, eq));
      if (eq != std::string_view::npos) p.value = decode_form_component(piece.substr(eq + 1));
      pairs.push_back(std::move(p));
    }
    start = end + 1;
  }
  return pairs;
}

std::string query_rejection_text(std::string_view reason) {
  return fmt::format("Failed to deserialize query string: {}", reason);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<std::uint64_t> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (s.empty()) return fail("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");  // a sign alone
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return fail("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

void QueryRecordReader::take_text(std::string_view key, std::optional<std::string>* out, bool required) {
  fields_.push_back({std::string(key), Kind::Text, required, out});
}
void QueryRecordReader::take_path(std::string_view key, std::optional<std::string>* out, bool required) {
  fields_.push_back({std::string(key), Kind::Path, required, out});
}
void QueryRecordReader::take_u64(std::string_view key, std::optional<std::uint64_t>* out, bool required) {
  fields_.push_back({std::string(key), Kind::U64, required, out});
}
void QueryRecordReader::take_u32(std::string_view key, std::optional<std::uint32_t>* out, bool required) {
  fields_.push_back({std::string(key), Kind::U32, required, out});
}
void QueryRecordReader::take_bool(std::string_view key, std::optional<bool>* out, bool required) {
  fields_.push_back({std::string(key), Kind::Bool, required, out});
}
void QueryRecordReader::take_sequence(std::string_view key, bool* seen) {
  fields_.push_back({std::string(key), Kind::Sequence, false, seen});
}

std::optional<std::string> QueryRecordReader::fill(Field& field, const std::string& value) {
  std::string why;
  switch (field.kind) {
    case Kind::Path:
      // The file-system calls would end the path at the NUL.
      if (value.find('\0') != std::string::npos)
        return fmt::format("invalid value: field `{}` holds a NUL byte, expected a path", field.key);
      [[fallthrough]];
    case Kind::Text:
      *static_cast<std::optional<std::string>*>(field.out) = value;
      return std::nullopt;
    case Kind::U64: {
      auto n = parse_unsigned(value, UINT64_MAX, &why);
      if (!n) return why;
      *static_cast<std::optional<std::uint64_t>*>(field.out) = *n;
      return std::nullopt;
    }
    case Kind::U32: {
      auto n = parse_unsigned(value, UINT32_MAX, &why);
      if (!n) return why;
      *static_cast<std::optional<std::uint32_t>*>(field.out) = static_cast<std::uint32_t>(*n);
      return std::nullopt;
    }
    case Kind::Bool:
      if (value != "true" && value != "false") return std::string("provided string was not `true` or `false`");
      *static_cast<std::optional<bool>*>(field.out) = value == "true";
      return std::nullopt;
    case Kind::Sequence:
      *static_cast<bool*>(field.out) = true;
      return fmt::format("invalid type: string \"{}\", expected a sequence", value);
  }
  return std::nullopt;
}

std::optional<std::string> QueryRecordReader::read(std::string_view query) {
  for (const QueryPair& pair : parse_query_pairs(query)) {
    for (Field& field : fields_) {
      if (field.key != pair.key) continue;
      if (field.seen) return fmt::format("duplicate field `{}`", field.key);
      field.seen = true;
      if (auto why = fill(field, pair.value)) return why;
      break;
    }
  }
  for (const Field& field : fields_)
    if (field.required && !field.seen) return fmt::format("missing field `{}`", field.key);
  return std::nullopt;
}

}  // namespace tessarin::http
