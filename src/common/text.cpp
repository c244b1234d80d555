/*
 * Checks, decodes, folds, trims, searches and quotes UTF-8 byte strings. decode_one holds the
 * rules for a well-formed sequence, and validation, lossy decoding, code-point stepping and
 * trimming go through it, so they agree on where a broken sequence ends. ASCII is handled on short
 * paths first, and ICU is called only for lower-casing or whitespace tests beyond ASCII. The
 * ascii_* prefix, suffix and substring tests compare bytes in place against text the caller has
 * already lower-cased.
 */
#include "common/text.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tessarin::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes at i
// do not start a valid sequence. `bad_len` receives the length of the maximal
// invalid subpart to skip in that case.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  char32_t value;
  // Bounds for the second byte, narrowed for four lead bytes: after E0 at least A0 and after F0 at
  // least 90 shut out overlong forms, after ED at most 9F shuts out surrogates, and after F4 at
  // most 8F stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char cc = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80;
    unsigned char h = (k == 1) ? hi : 0xBF;
    if (cc < l || cc > h) break;
    value = (value << 6) | (cc & 0x3F);
  }
  if (k <= need) {
    // k counts the lead byte and the continuation bytes accepted so far. For E2 82 41 the loop
    // breaks at k = 2, so two bytes are skipped and 41 is decoded afresh.
    bad_len = k;
    return 0;
  }
  cp = value;
  return need + 1;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII go 32 bytes, then eight, at a time.
    if (i + 32 <= s.size()) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // A byte is ASCII when its top bit is clear, so one mask tests them all whatever the byte
      // order, and memcpy permits any alignment. A block with a non-ASCII byte falls through to
      // the narrower steps.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = decode_one(s, i, cp, bad);
  // Failure also moves i, by at least one byte, so a loop over the string comes to an end.
  i += n != 0 ? n : std::max<std::size_t>(bad, 1);
  return n != 0 ? cp : 0xFFFD;
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Valid runs are copied whole; only a broken sequence is looked at alone.
    const std::size_t good = valid_utf8_prefix(s.substr(i));
    out.append(s.substr(i, good));
    i += good;
    if (i == s.size()) break;
    char32_t cp;
    std::size_t bad = 0;
    // The valid prefix ended here, so this call fails and is made only for the skip length, which
    // is at least 1. A single bad byte grows to three, so out may outgrow its reserve.
    decode_one(s, i, cp, bad);
    out += "\xEF\xBF\xBD";
    i += bad;
  }
  return out;
}

std::size_t count_byte(std::string_view s, char c) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each block's matches subtract one from bytewise counters (a match is
  // all ones), which are summed before any can pass 255.
  const __m128i want = _mm_set1_epi8(c);
  const __m128i zero = _mm_setzero_si128();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (s.size() - i >= 16) {
    const std::size_t blocks = std::min<std::size_t>((s.size() - i) / 16, 255);
    __m128i counts = zero;
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, want));
    }
    // Adds up the sixteen counters into two 64-bit halves of at most 8 * 255 = 2040 each, so
    // reading the low 32 bits of each half loses nothing.
    const __m128i sums = _mm_sad_epu8(counts, zero);
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Takes the tail of under 16 bytes, or the whole string without SSE2.
  for (; i < s.size(); ++i) n += s[i] == c ? 1 : 0;
  return n;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string valid = is_valid_utf8(s) ? std::string(s) : decode_utf8_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, std::string* why) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A lone "+" also ends up here, while a second plus fails as an invalid digit.
  if (s.empty()) {
    if (why) *why = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      if (why) *why = "invalid digit found in string";
      return std::nullopt;
    }
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a digit 5 passes and gives the maximum, while a 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) {
      if (why) *why = "number too large to fit in target type";
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

bool is_unicode_whitespace(char32_t cp) {
  // The ASCII members (tab to carriage return, space) are answered here: a
  // process that only ever trims ASCII never maps the property tables.
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_one(s, start, cp, bad);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_one(s, k, cp, bad);
    // The decoded sequence must end exactly at end. In 61 20 80 the step back lands on the space,
    // whose one byte falls short of end, so the stray 80 stops the trimming and is kept.
    if (n == 0 || k + n != end || !is_unicode_whitespace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

namespace {
// The caller makes sure that at + lowered.size() stays within s.
bool folded_equal_at(std::string_view s, std::size_t at, std::string_view lowered) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (ascii_lower(s[at + i]) != lowered[i]) return false;
  }
  return true;
}
}  // namespace

bool ascii_istarts_with(std::string_view s, std::string_view lowered) {
  return s.size() >= lowered.size() && folded_equal_at(s, 0, lowered);
}

bool ascii_iends_with(std::string_view s, std::string_view lowered) {
  return s.size() >= lowered.size() && folded_equal_at(s, s.size() - lowered.size(), lowered);
}

bool ascii_icontains(std::string_view s, std::string_view lowered) {
  if (lowered.empty()) return true;
  if (s.size() < lowered.size()) return false;
  const char first = lowered[0];
  const bool letter = first >= 'a' && first <= 'z';
  const char upper = letter ? static_cast<char>(first - 0x20) : first;
  // Cannot wrap, as a shorter s was turned away above. It is the last offset where lowered still
  // fits, which keeps folded_equal_at in bounds.
  const std::size_t last = s.size() - lowered.size();
  for (std::size_t i = 0; i <= last; ++i) {
    const char c = s[i];
    if ((c == first || c == upper) && folded_equal_at(s, i, lowered)) return true;
  }
  return false;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view s) {
  auto literal = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./+,:@%=-").find(c) != std::string_view::npos;
  };
  // An empty string has no byte to fail the test below, and bare it would vanish from the command
  // line, so it is written as ''.
  if (s.empty()) return shell_quote(s);
  for (char c : s) {
    if (!literal(c)) return shell_quote(s);
  }
  return std::string(s);
}

}  // namespace tessarin::text
