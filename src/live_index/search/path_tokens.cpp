/*
 * Cuts a path query into lower-cased tokens, decoding UTF-8 only to recognise white space.
 * lowercase_path_tokens calls next_lowercase_path_token until it yields nothing, each call
 * consuming the front of the view; "/Src//Main.cpp" gives "src" and "main.cpp".
 */
#include "live_index/search/path_tokens.h"

#include "common/text.h"

namespace tessarin::live_index::search {
namespace {

// Length of the separator at s[i] (a "/" or a white-space code point), 0 when none.
std::size_t separator_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '/') return 1;
  if (c < 0x80) return text::is_unicode_whitespace(c) ? 1 : 0;
  // The lead byte gives the sequence length. A continuation byte, a cut-off sequence or invalid
  // UTF-8 is no separator and so stays in the token.
  std::size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 0;
  const std::string_view seq = s.substr(i, n);
  if (!text::is_valid_utf8(seq)) return 0;
  // Keeps the payload bits of the lead byte: for three bytes 0x7F >> 3 is 0x0F, so E2 80 83
  // becomes U+2003.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return text::is_unicode_whitespace(cp) ? n : 0;
}

}  // namespace

std::optional<std::string> next_lowercase_path_token(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t sep = separator_len(rest, i);
    if (sep == 0) break;
    i += sep;
  }
  if (i == rest.size()) {
    rest = {};
    return std::nullopt;
  }
  std::string token;
  while (i < rest.size()) {
    if (separator_len(rest, i) != 0) break;
    token.push_back(text::ascii_lower(rest[i]));
    ++i;
  }
  rest.remove_prefix(i);
  return token;
}

std::vector<std::string> lowercase_path_tokens(std::string_view query) {
  std::vector<std::string> out;
  while (auto t = next_lowercase_path_token(query)) out.push_back(std::move(*t));
  return out;
}

}  // namespace tessarin::live_index::search
