#include "live_index/trigram.h"

#include <algorithm>

namespace tessarin::live_index {

bool TrigramSet::contains_key(std::uint32_t key) const {
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

bool TrigramSet::contains(Trigram t) const { return contains_key(pack_trigram(t)); }

std::vector<Trigram> TrigramSet::trigrams() const {
  std::vector<Trigram> out;
  out.reserve(keys_.size());
  for (std::uint32_t k : keys_) out.push_back(unpack_trigram(k));
  return out;
}

TrigramSet extract_trigrams(std::string_view text) {
  if (text.size() < 3) return TrigramSet{};
  // Repeats are dropped through a small open-addressing table first, so only
  // the distinct keys (a fraction of the windows in source text) are sorted.
  const std::size_t windows = text.size() - 2;
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * windows && bits < 25) ++bits;  // 2^25 slots never fill up
  constexpr std::uint32_t kFree = 0xFFFFFFFFu;  // keys have 24 bits
  // A file's table is as large as the file's windows: a new one for every
  // file meant a fresh mapping and its page faults on each single-file
  // change. Tables of ordinary files stay with the thread for the next one.
  constexpr unsigned kKeptBits = 16;
  thread_local std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> own;
  std::vector<std::uint32_t>& table = bits <= kKeptBits ? kept : own;
  if (table.size() < (std::size_t{1} << bits)) table.resize(std::size_t{1} << bits);
  std::fill_n(table.begin(), std::size_t{1} << bits, kFree);
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  std::vector<std::uint32_t> keys;
  keys.reserve(std::min<std::size_t>(windows, (std::size_t{1} << bits) / 2));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t window = (std::uint32_t{p[0]} << 8) | p[1];
  for (std::size_t i = 2; i < text.size(); ++i) {
    window = ((window << 8) | p[i]) & 0xFFFFFFu;
    std::uint32_t at = (window * 0x9E3779B1u) >> (32 - bits);
    while (table[at] != kFree && table[at] != window) at = (at + 1) & mask;
    if (table[at] == kFree) {
      table[at] = window;
      keys.push_back(window);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.shrink_to_fit();
  return TrigramSet(std::move(keys));
}

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

}  // namespace tessarin::live_index
