// Trigrams: every run of three consecutive bytes of a text. The index files
// each file under the trigrams of its ASCII-lower-cased content and text
// search extracts the needle's the same way, so both sides meet on one key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::live_index {

using Trigram = std::array<std::uint8_t, 3>;

// Packed form: the three bytes big-endian in the low 24 bits.
constexpr std::uint32_t pack_trigram(Trigram t) {
  return (std::uint32_t{t[0]} << 16) | (std::uint32_t{t[1]} << 8) | std::uint32_t{t[2]};
}
constexpr Trigram unpack_trigram(std::uint32_t key) {
  return {static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
          static_cast<std::uint8_t>(key)};
}

// The distinct trigrams of one text. Kept as a sorted list of packed keys:
// cheap to build in one pass, cheap to test and to merge into postings.
class TrigramSet {
 public:
  TrigramSet() = default;
  explicit TrigramSet(std::vector<std::uint32_t> sorted_keys) : keys_(std::move(sorted_keys)) {}

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(Trigram t) const;
  bool contains_key(std::uint32_t key) const;
  std::vector<Trigram> trigrams() const;
  const std::vector<std::uint32_t>& keys() const { return keys_; }
  std::vector<std::uint32_t> take_keys() && { return std::move(keys_); }

 private:
  std::vector<std::uint32_t> keys_;
};

// Changes no byte: callers lower-case first (ascii_lower_copy), or call
// the one below.
TrigramSet extract_trigrams(std::string_view text);
// extract_trigrams(ascii_lower_copy(text)), lowering byte by byte: no copy
// of a file's text while its keys are found.
TrigramSet extract_lowered_trigrams(std::string_view text);

// Extraction keeps the tables it worked in for the next text, one per
// extraction that ran at once (single-file changes and queries; a full
// build takes its runs through lowered_trigram_runs); this drops all but one.
void release_kept_trigram_tables();

// A copy with A-Z turned into a-z; every other byte kept.
std::string ascii_lower_copy(std::string_view text);

}  // namespace tessarin::live_index
