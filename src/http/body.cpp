/*
 * Judges the content type of JSON requests, words the plain-text replies for refused bodies, and
 * turns a body into a JSON value. Parsing checks the bytes for UTF-8 before the JSON reader sees
 * them, and both failures leave through the same 400 reply. Nothing here keeps state between
 * requests.
 */
#include "http/body.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/text.h"

namespace tessarin::http {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // With no ";" the find gives npos and the whole text is kept. "Application/JSON ; charset=utf-8"
  // is compared as "application/json".
  const std::string mime = ascii_lower(trim_ows(content_type.substr(0, content_type.find(';'))));
  const auto slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  const std::string_view sub = std::string_view(mime).substr(slash + 1);
  // The length test refuses a bare "+json" with nothing before the suffix; "problem+json" passes.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Reply unsupported_media_type() { return Reply::text(415, "Expected request with `Content-Type: application/json`"); }

Reply body_too_large() { return Reply::text(413, "Failed to buffer the request body: length limit exceeded"); }

Reply body_unreadable(std::string_view why) {
  return Reply::text(400, fmt::format("Failed to buffer the request body: {}", why));
}

Reply body_not_json(const record::json::ReadError& why) {
  return Reply::text(400, fmt::format("Failed to parse the request body as JSON: {}", why.full()));
}

Reply body_wrong_shape(const record::json::ReadError& why) {
  return Reply::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why.full()));
}

Result<record::json::Value, Reply> parse_json_body(const Request& request) {
  // JSON text is UTF-8. Bytes that are not would pass into the registry and
  // the answers, whose JSON writers refuse them later (a session's client
  // name once made its project's session listing fail for everyone).
  const std::string_view body = request.body;
  if (const std::size_t good = text::valid_utf8_prefix(body); good != body.size()) {
    const std::string_view before = body.substr(0, good);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const record::json::Pos at{static_cast<std::uint32_t>(1 + std::count(before.begin(), before.end(), '\n')),
                               static_cast<std::uint32_t>(good - line_start + 1)};
    return body_not_json(record::json::ReadError("invalid unicode code point", at));
  }
  auto value = record::json::parse_json_text(request.body);
  if (!value) return body_not_json(value.error());
  return std::move(*value);
}

}  // namespace tessarin::http
