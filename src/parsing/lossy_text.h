// Lossy UTF-8 decoding that remembers where each decoded byte came from, so
// offsets into the decoded text can be carried back to the raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::parsing {

class LossyText {
 public:
  // Replaces each maximal invalid subsequence of `raw` with U+FFFD.
  explicit LossyText(std::string_view raw);

  const std::string& decoded() const { return decoded_; }

  // The raw offset of decoded offset `pos`. A position inside a replacement
  // character maps to the end of the bytes it replaced.
  std::uint32_t to_raw(std::uint32_t pos) const;

 private:
  struct Segment {
    std::uint32_t decoded_start;
    std::uint32_t raw_start;
    std::uint32_t raw_length;  // replaced bytes; 0 for a copied run
  };
  std::string decoded_;
  std::vector<Segment> segments_;  // ascending decoded_start
  std::uint32_t raw_size_ = 0;
};

}  // namespace tessarin::parsing
