// An absolute URL split the way the WHATWG URL parser splits it, for the
// parts a resource read looks at: the lower-cased scheme, the host as the
// parser serialises it (absent when no "//" follows the scheme's colon), the
// serialised path with its dot segments resolved, and the raw query. A text
// the parser refuses yields the parser's reason instead.
//
// Schemes without special rules (ours) are split exactly: bracketed IPv6
// hosts, opaque hosts, userinfo, the port range, empty hosts, and the
// percent-encoding of host and path. The special schemes (http, file, ...)
// are only split far enough to tell a refusal from a foreign scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessarin::mcp {

struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
};

std::variant<ParsedUrl, std::string> parse_absolute_url(std::string_view text);

// The bracketed, compressed form of an IPv6 address written without its
// brackets, or nothing when it is not one.
std::optional<std::string> serialize_ipv6(std::string_view address);

}  // namespace tessarin::mcp
