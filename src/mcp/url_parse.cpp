/*
 * Splits an absolute URL text into scheme, host, port, path and query, or gives the reason for
 * refusing it. parse_absolute_url cuts the text from the outside in: trimmed ends, scheme,
 * fragment, query, then authority, and what is left is the path. The scheme decides early whether
 * the special rules hold, and that flag steers the host and path helpers. Bracketed hosts go
 * through parse_ipv6 into eight numbers and back out through ipv6_text, so different spellings of
 * one address come out the same. The helpers share no state.
 */
#include "mcp/url_parse.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/text.h"

namespace tessarin::mcp {

namespace {

constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr std::size_t kMaxUrl = 0xFFFFFFFFull;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool scheme_char(char c, bool first) {
  if (first) return is_alpha(c);
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Compares in lower case, so the caller lower-cases the scheme before asking.
bool special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// The characters no host may hold (the parser's forbidden host code points).
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

void percent_encode_byte(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// C0 controls and everything past "~" are escaped in hosts and opaque paths.
std::string encode_c0(std::string_view s) {
  std::string out;
  // Reading bytes as unsigned makes those from 0x80 up land above 0x7E instead of turning
  // negative: the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) percent_encode_byte(out, c);
    else out += static_cast<char>(c);
  }
  return out;
}

// A path segment also escapes the blank and the characters a path may not hold.
std::string encode_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "%" is not in this list, so escapes already present in the path pass through instead of
    // being escaped twice.
    bool esc = c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
               c == '`' || c == '{' || c == '}';
    if (esc) percent_encode_byte(out, c);
    else out += static_cast<char>(c);
  }
  return out;
}

bool single_dot(std::string_view s) { return s == "." || text::to_lower(s) == "%2e"; }

// An escaped dot counts as a dot, in either case: ".%2E" climbs one level just as ".." does.
bool double_dot(std::string_view s) {
  std::string l = text::to_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path after the authority (or after the scheme when it starts with a
// slash): segments escaped, "." and ".." resolved. `sep_backslash` is the
// special schemes' rule that a backslash separates segments too.
std::string serialize_path(std::string_view rest, bool sep_backslash) {
  if (rest.empty()) return {};
  // Callers pass either an empty path or one that starts with a separator, so dropping one
  // character here loses nothing else.
  rest.remove_prefix(1);  // the slash that starts the path
  std::vector<std::string> segments;
  while (true) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && !(sep_backslash && rest[end] == '\\')) ++end;
    std::string_view seg = rest.substr(0, end);
    bool last = end == rest.size();
    if (double_dot(seg)) {
      // Climbing above the root is not an error, the extra ".." is ignored. "/a/./b/../c" pushes
      // a, skips ".", pushes b, pops it, pushes c and gives "/a/c".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment behind to keep the trailing slash: "/a/b/.."
      // gives "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode_path_segment(seg));
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // Reads past the end yield NUL, so the two-character look-ahead below needs no length checks.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const std::size_t n = in.size();
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading "::" counts as one zero piece, and compress marks the index just after it, where
    // the pieces to be moved to the end begin.
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      // A second "::" is refused, because the zeros could then be shared out in more than one way.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < n && common::hex_digit_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(common::hex_digit_value(in[p]));
      ++p;
      ++length;
    }
    if (p < n && in[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hex before the dot showed up, so step back and read them again as
      // decimal.
      p -= length;
      // The IPv4 part fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < n) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= n || !is_digit(in[p])) return std::nullopt;
        int v = -1;
        while (p < n && is_digit(in[p])) {
          int d = in[p] - '0';
          if (v < 0) v = d;
          else if (v == 0) return std::nullopt;
          else v = v * 10 + d;
          if (v > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 192.168 becomes 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and fourth part.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes: "1:" fails here, while "1::"
      // still has its second colon to read.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, swapping zeros into the gap.
    // For "1::2" the array starts as 1,0,2 with compress 2 and piece 3, so one swap exchanges a[7]
    // and a[2].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // lets the first of two equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Past index 0 the previous piece has already written its own colon, so one more completes
      // the "::": 1,0,0,0,0,0,0,2 gives "1:" + ":" + "2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The active alternative tells the outcome: a string is the serialised host, a const char* is one
// of the reasons above.
std::variant<std::string, const char*> parse_host(std::string_view h, bool special) {
  if (!h.empty() && h.front() == '[') {
    // The size test also keeps the subtraction below from wrapping when the host is a lone "[".
    if (h.size() < 2 || h.back() != ']') return kBadIpv6;
    auto a = parse_ipv6(h.substr(1, h.size() - 2));
    if (!a) return kBadIpv6;
    return ipv6_text(*a);
  }
  if (special) {
    // Domains are percent-decoded before their characters are checked.
    std::string decoded;
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (h[i] == '%' && i + 2 < h.size() && common::hex_digit_value(h[i + 1]) >= 0 &&
          common::hex_digit_value(h[i + 2]) >= 0) {
        decoded += static_cast<char>(common::hex_digit_value(h[i + 1]) * 16 + common::hex_digit_value(h[i + 2]));
        i += 2;
      } else {
        decoded += h[i];
      }
    }
    for (unsigned char c : decoded) {
      // Checking after decoding catches hidden separators: "%2F" has become "/" and is refused. A
      // "%" still present here was a broken escape or an encoded percent sign, and is refused too.
      if (forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F) return kBadDomainChar;
    }
    return text::to_lower(decoded);
  }
  // Opaque hosts are neither decoded nor lower-cased, and "%" is allowed in them.
  for (unsigned char c : h) {
    if (forbidden_host_char(c)) return kBadDomainChar;
  }
  return encode_c0(h);
}

}  // namespace

std::optional<std::string> serialize_ipv6(std::string_view address) {
  auto a = parse_ipv6(address);
  if (!a) return std::nullopt;
  return ipv6_text(*a);
}

std::variant<ParsedUrl, std::string> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and blanks are not part of a URL, and
  // tabs and line breaks anywhere in it are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.size() > kMaxUrl) return std::string("URLs more than 4 GB are not supported");
  // The views below point into this local buffer, so whatever goes into the result has to be
  // copied into strings.
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view in = input;
  std::size_t colon = 0;
  while (colon < in.size() && scheme_char(in[colon], colon == 0)) ++colon;
  // A first character that is not a letter leaves colon at 0, so "1a:b" is refused just like a
  // text with no colon.
  if (colon == 0 || colon >= in.size() || in[colon] != ':') return std::string(kRelative);
  ParsedUrl u;
  u.scheme = text::to_lower(in.substr(0, colon));
  const bool special = special_scheme(u.scheme);
  std::string_view rest = in.substr(colon + 1);
  // The fragment plays no part; the query starts at the first "?" before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A "?" with nothing after it gives an empty query, which differs from no query at all.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (u.scheme == "file") {
    // Only told apart from a refusal; a file URL names no resource of ours.
    u.path = std::string(rest);
    return u;
  }
  bool authority = false;
  if (special) {
    // Special schemes read an authority after any run of slashes.
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest = rest.substr(end);
    bool userinfo = false;
    // The last "@" ends the userinfo, so "a@b@host" has the host "host". The userinfo is dropped,
    // but its presence matters for the empty-host test.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      auth = auth.substr(at + 1);
      userinfo = true;
    }
    // The port starts at the first colon outside brackets.
    std::size_t port_at = std::string_view::npos;
    // Without this flag the colons of "[::1]:80" would be taken for the start of the port.
    bool inside = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') inside = true;
      else if (auth[i] == ']') inside = false;
      else if (auth[i] == ':' && !inside) {
        port_at = i;
        break;
      }
    }
    std::string_view host = auth.substr(0, port_at);
    if (host.empty() && (userinfo || port_at != std::string_view::npos || special)) return std::string(kEmptyHost);
    auto parsed = parse_host(host, special);
    if (auto* e = std::get_if<const char*>(&parsed)) return std::string(*e);
    u.host = std::move(std::get<std::string>(parsed));
    if (port_at != std::string_view::npos) {
      std::string_view digits = auth.substr(port_at + 1);
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_digit(c)) return std::string(kBadPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit bounds the value at 65535 * 10 + 9, so a long run of digits
        // cannot overflow.
        if (port > 65535) return std::string(kBadPort);
      }
      // "host:" is accepted and leaves the port unset.
      if (!digits.empty()) u.port = static_cast<std::uint16_t>(port);
    }
    u.path = serialize_path(rest, special);
  } else if (!rest.empty() && rest.front() == '/') {
    // No authority was read, so the host stays absent rather than empty: "foo:/a/../b" gives the
    // path "/b".
    u.path = serialize_path(rest, special);
  } else {
    u.path = encode_c0(rest);  // an opaque path is kept as written
  }
  return u;
}

}  // namespace tessarin::mcp
