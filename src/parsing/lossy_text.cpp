/*
 * Decodes raw bytes to valid UTF-8 in one pass and records segments, alternating between copied
 * runs and single replacements as needed. Offset lookups then binary-search those segments. For
 * raw bytes 'a', FF, 'b' the decoded text is 5 bytes long, with segments starting at decoded
 * offsets 0, 1 and 4.
 */
#include "parsing/lossy_text.h"

#include <algorithm>

namespace tessarin::parsing {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is not one; on 0,
// `subpart` is the length of the maximal subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& subpart) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte can have a narrower range: it rules out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (k == need + 1) return k;
  // E2 82 41 stops at k = 2, so E2 82 becomes one replacement and 41 is read afresh. Input that
  // ends mid-sequence is cut the same way.
  subpart = k;
  return 0;
}

}  // namespace

LossyText::LossyText(std::string_view raw) : raw_size_(static_cast<std::uint32_t>(raw.size())) {
  decoded_.reserve(raw.size() + raw.size() / 8);
  std::size_t i = 0;
  std::size_t run_start = 0;
  // Skips empty runs, so adjacent replacements get no zero-length segment between them and
  // decoded_start values stay distinct.
  auto flush_run = [&](std::size_t end) {
    if (end > run_start) {
      segments_.push_back({static_cast<std::uint32_t>(decoded_.size()),
                           static_cast<std::uint32_t>(run_start), 0});
      decoded_.append(raw.substr(run_start, end - run_start));
    }
  };
  while (i < raw.size()) {
    std::size_t subpart = 0;
    std::size_t len = sequence_at(raw, i, subpart);
    if (len > 0) {
      i += len;
      continue;
    }
    flush_run(i);
    segments_.push_back({static_cast<std::uint32_t>(decoded_.size()),
                         static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(subpart)});
    decoded_.append(kReplacement);
    i += subpart;
    run_start = i;
  }
  flush_run(raw.size());
}

std::uint32_t LossyText::to_raw(std::uint32_t pos) const {
  // The end of the text maps to the end of the raw bytes, which keeps exclusive range ends valid;
  // positions beyond it keep their distance.
  if (pos >= decoded_.size()) return raw_size_ + (pos - static_cast<std::uint32_t>(decoded_.size()));
  auto it = std::upper_bound(segments_.begin(), segments_.end(), pos,
                             [](std::uint32_t p, const Segment& s) { return p < s.decoded_start; });
  if (it == segments_.begin()) return pos;  // only before the first segment, which starts at 0
  --it;
  std::uint32_t offset = pos - it->decoded_start;
  if (it->raw_length == 0) return it->raw_start + offset;
  return offset == 0 ? it->raw_start : it->raw_start + it->raw_length;
}

}  // namespace tessarin::parsing
