/*
 * Decides whether a request comes from this machine's own pages and tools, by its Host, Origin and
 * Sec-Fetch-Site fields. Each value is trimmed and split into host and port, and the host must be
 * "localhost" or a loopback address. The result is a status to refuse with, or none when no field
 * speaks against the request. Parsing works on views into the header text, and unclear shapes are
 * refused rather than interpreted.
 */
#include "http/local_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "common/text.h"

namespace tessarin::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A port of one to five digits and at most 65535.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  // At most five digits, so `n` stays within 99999 until the range test. Leading zeros are
  // accepted: "00080" is 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Both members are views into the text that was split and must not outlive it.
struct Authority {
  std::string_view host;
  std::optional<std::string_view> port;  // the digits after ":", when given
};

// "host", "host:port", "[v6]" or "[v6]:port"; none for any other shape.
std::optional<Authority> split_authority(std::string_view text) {
  Authority out;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on the host; is_loopback_authority_host tells an IPv6 address by them.
    out.host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return std::nullopt;
    out.port = rest.substr(1);
    return out;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    out.host = text;
    return out;
  }
  // A second colon means an IPv6 address without brackets, such as "::1", where host and port
  // cannot be told apart.
  if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  out.host = text.substr(0, colon);
  // A trailing colon gives an empty port, not a missing one, so "localhost:" is later refused by
  // port_number.
  out.port = text.substr(colon + 1);
  return out;
}

}  // namespace

bool is_loopback_authority_host(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  if (text::ascii_iequals(host, "localhost")) return true;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  const std::string h(host);
  unsigned char v4[4];
  return ::inet_pton(AF_INET, h.c_str(), v4) == 1 && v4[0] == 127;
}

bool is_local_host_field(std::string_view value, std::uint16_t port) {
  const auto authority = split_authority(trim(value));
  if (!authority || !is_loopback_authority_host(authority->host)) return false;
  if (!authority->port) return true;
  const auto given = port_number(*authority->port);
  return given && *given == port;
}

bool is_local_origin(std::string_view value) {
  value = trim(value);
  std::string_view rest;
  if (value.size() > 7 && text::ascii_iequals(value.substr(0, 7), "http://")) {
    rest = value.substr(7);
  } else if (value.size() > 8 && text::ascii_iequals(value.substr(0, 8), "https://")) {
    rest = value.substr(8);
  } else {
    return false;  // "null" (a sandboxed or file page) and other schemes included
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/@?#") != std::string_view::npos) return false;
  const auto authority = split_authority(rest);
  if (!authority || !is_loopback_authority_host(authority->host)) return false;
  // Any valid port will do here, unlike in the Host field, where a port given must be the server's
  // own.
  return !authority->port || port_number(*authority->port).has_value();
}

// Fields are judged in the order they came, so the first one at fault decides between 421 and 403.
std::optional<int> foreign_request_status(const Request& request, std::uint16_t port) {
  int hosts = 0;
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_iequals(name, "host")) {
      // A second Host field is refused even if it repeats the first, since two readers could each
      // go by a different one.
      if (++hosts > 1 || !is_local_host_field(value, port)) return 421;
    } else if (text::ascii_iequals(name, "origin")) {
      if (!is_local_origin(value)) return 403;
    } else if (text::ascii_iequals(name, "sec-fetch-site")) {
      if (text::ascii_iequals(trim(value), "cross-site")) return 403;
    }
  }
  return std::nullopt;
}

}  // namespace tessarin::http
