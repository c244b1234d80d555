// What a handler answers, in one of three forms: a bare status (no body, no
// content type), a status with UTF-8 text ("text/plain; charset=utf-8"), or
// a record as compact JSON in its declared member order (status 200,
// "application/json"). The server always sends Content-Length, never chunks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarin::http {

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: none sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields (Allow, ...)

  // Form 1: the status alone, Content-Length 0.
  static Reply status_only(unsigned status);
  // Form 2: "text/plain; charset=utf-8".
  static Reply text(unsigned status, std::string body);
  // Form 3: compact JSON; a record that cannot be written (invalid UTF-8 in
  // a string, say) becomes 500 in form 2 with the writer's message.
  static Reply json(const nlohmann::ordered_json& record);
  // Form 3 from a compact JSON text the caller wrote itself.
  static Reply json_text(std::string body);
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

}  // namespace tessarin::http
