// What a sidecar endpoint answers: text, compact JSON, or a bare status
// with no body and no content type. The router turns it into the reply.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::sidecar {

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

struct SidecarAnswer {
  int status = 200;
  std::string_view content_type;  // empty for a bare status
  std::string body;

  static SidecarAnswer text(int status, std::string body) { return {status, kTextType, std::move(body)}; }
  static SidecarAnswer json(std::string body) { return {200, kJsonType, std::move(body)}; }
  static SidecarAnswer bare(int status) { return {status, {}, {}}; }
};

}  // namespace tessarin::sidecar
