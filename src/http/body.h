// Request bodies of JSON routes. The server reads a body whole, up to
// kBodyLimit bytes (declared or streamed; beyond it 413 and a lingering
// close), and on a BodyMode::json route first requires a JSON content type
// ("application/json" or "application/*+json", parameters allowed, any
// case; else 415). The readers here then judge the text: not JSON (bytes
// that are not UTF-8 included) is 400, JSON of the wrong shape for the
// record is 422, with the record reader's own message and position.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "http/reply.h"
#include "http/router.h"
#include "record/input_record.h"
#include "record/json_value.h"

namespace tessarin::http {

inline constexpr std::size_t kBodyLimit = 2'097'152;

bool is_json_content_type(std::string_view content_type);

// 415 "Expected request with `Content-Type: application/json`".
Reply unsupported_media_type();
// 413 "Failed to buffer the request body: length limit exceeded".
Reply body_too_large();
// 400 "Failed to buffer the request body: {why}".
Reply body_unreadable(std::string_view why);
// 400 "Failed to parse the request body as JSON: {why}".
Reply body_not_json(const record::json::ReadError& why);
// 422 "Failed to deserialize the JSON body into the target type: {why}".
Reply body_wrong_shape(const record::json::ReadError& why);

// The body as any JSON value (positions kept), or the 400 reply.
Result<record::json::Value, Reply> parse_json_body(const Request& request);

// The body as record R (declared with record::input::RecordSpec), or the
// 400 / 422 reply.
template <typename R>
Result<R, Reply> read_json_body(const Request& request) {
  auto value = parse_json_body(request);
  if (!value) return std::move(value).take_error();
  auto record = record::input::read_record<R>(*value);
  if (!record) return body_wrong_shape(record.error());
  return std::move(*record);
}

}  // namespace tessarin::http
