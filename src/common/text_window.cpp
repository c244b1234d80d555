/*
 * Cuts a long line to the surroundings of a match, and an echoed input to its leading code points,
 * marking cuts with an ellipsis. Both find boundaries by looking for UTF-8 continuation bytes and
 * do not validate the text.
 */
#include "common/text_window.h"

#include <algorithm>

namespace tessarin::text {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// The nearest code-point start at or before i (at most 3 bytes back).
std::size_t floor_boundary(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  for (int k = 0; k < 3 && i > 0 && continuation(s, i); ++k) --i;
  return i;
}

}  // namespace

std::string line_window(std::string_view line, std::size_t begin, std::size_t end) {
  if (!line_needs_window(line.size())) return std::string(line);
  begin = std::min(begin, line.size());
  end = std::clamp(end, begin, line.size());
  // In a line of 5000 bytes with a match from 1000 to 1500, end becomes 1200 and the window runs
  // from 800 to 1400.
  if (end - begin > kLineWindowSide) end = begin + kLineWindowSide;
  const std::size_t from = floor_boundary(line, begin > kLineWindowSide ? begin - kLineWindowSide : 0);
  const std::size_t to = floor_boundary(line, std::min(line.size(), end + kLineWindowSide));
  std::string out;
  out.reserve(to - from + 2 * kEllipsis.size());
  if (from > 0) out += kEllipsis;
  out.append(line.substr(from, to - from));
  if (to < line.size()) out += kEllipsis;
  return out;
}

std::string clip_echo(std::string_view input) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < kEchoChars && at < input.size(); ++n) {
    ++at;
    while (continuation(input, at)) ++at;
  }
  // Reaching the end means nothing was dropped, so no ellipsis is added.
  if (at >= input.size()) return std::string(input);
  std::string out(input.substr(0, at));
  out += kEllipsis;
  return out;
}

}  // namespace tessarin::text
