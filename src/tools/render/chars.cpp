/*
 * Steps through, measures, pads and splits text that may contain malformed UTF-8. The length of
 * the character at an offset is the base: decoding, counting and padding build on it, and a bad
 * byte advances by one, so a walk over broken input still ends. The case helpers touch ASCII only
 * and work bytewise.
 */
#include "tools/render/chars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace tessarin::tools::render {

std::size_t char_length_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // The lead byte only suggests a length; a stray continuation byte also lands on 2. The check
  // below decides, and a sequence cut off by the end of the text gives a shorter piece and so 1.
  std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  std::string_view piece = s.substr(i, n);
  return piece.size() == n && text::valid_utf8_prefix(piece) == n ? n : 1;
}

std::optional<char32_t> scalar_at(std::string_view s, std::size_t i, std::size_t& length) {
  // `length` is set even when no value is returned, so a caller can step past the bad byte.
  length = char_length_at(s, i);
  auto c = static_cast<unsigned char>(s[i]);
  if (length == 1) {
    if (c >= 0x80) return std::nullopt;
    return c;
  }
  UChar32 cp = 0;
  std::int32_t off = 0;
  // The sequence was validated above, so the macro decodes exactly `length` bytes and cannot yield
  // its negative error value.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data() + i), off, static_cast<std::int32_t>(length), cp);
  return static_cast<char32_t>(cp);
}

bool is_unicode_alphanumeric(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_length_at(s, i)) ++n;
  return n;
}

void append_padded(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  // Counted in characters, not bytes: a single two-byte character padded to 3 gets two blanks.
  // Text already wider is appended uncut.
  std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 32 + 1);  // a guess; counting first costs a pass
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // The carriage return goes only when a line feed follows: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

void append_number(std::string& out, unsigned long long n) {
  // A 64-bit number has at most 20 digits, so the conversion cannot run out of room and its error
  // code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

std::string join_lines(const std::vector<std::string>& lines) {
  // One pass for the size, one for the text, so the string is allocated once; the sum is one byte
  // more than needed.
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

namespace {
// Independent of the locale, and bytes from 0x80 up pass unchanged, so multi-byte characters
// survive.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_contains_folded(std::string_view hay, std::string_view lowered) {
  if (lowered.empty()) return true;
  // Written as a sum because hay.size() - lowered.size() would wrap for a needle longer than the
  // text. It also keeps hay[i + k] in range.
  for (std::size_t i = 0; i + lowered.size() <= hay.size(); ++i) {
    if (ascii_lower(hay[i]) != lowered[0]) continue;
    std::size_t k = 1;
    while (k < lowered.size() && ascii_lower(hay[i + k]) == lowered[k]) ++k;
    if (k == lowered.size()) return true;
  }
  return false;
}

}  // namespace tessarin::tools::render
