// A file's trigram keys as a full build holds them for every file until
// the postings are merged: split by the key's leading byte, each key kept
// as its low 16 bits, half the bytes of the packed keys.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "live_index/trigram/trigram_index.h"

namespace tessarin::live_index {

struct FileTrigramRuns {
  static constexpr std::size_t kRanges = 256;
  std::vector<std::uint16_t> lows;    // ascending within each range
  std::vector<std::uint32_t> starts;  // kRanges + 1 offsets into lows, or none when empty

  // From sorted packed keys (TrigramSet order).
  static FileTrigramRuns of(const std::vector<std::uint32_t>& keys);
  std::uint32_t begin(std::size_t range) const { return starts.empty() ? 0 : starts[range]; }
  std::uint32_t end(std::size_t range) const { return starts.empty() ? 0 : starts[range + 1]; }
};

// The runs of the ASCII-lower-cased text's distinct trigrams, as
// FileTrigramRuns::of(extract_lowered_trigrams(text).keys()) gives them,
// through marks kept between calls for the build's next file.
FileTrigramRuns lowered_trigram_runs(std::string_view text);
// Drops the marks kept by lowered_trigram_runs once a build is done with them.
void release_trigram_marks();

class IndexingPool;
// build_trigram_index over runs instead of packed keys.
TrigramIndex build_trigram_index(const std::vector<std::string_view>& paths, std::vector<FileTrigramRuns> runs,
                                 IndexingPool& pool);

}  // namespace tessarin::live_index
