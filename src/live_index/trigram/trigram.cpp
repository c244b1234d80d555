#include "live_index/trigram/trigram.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/radix_sort.h"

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

namespace {

// Past this many windows a table of them outgrows a bitmap of every key.
constexpr std::size_t kBitmapWindows = std::size_t{1} << 18;

template <bool kLower>
unsigned char byte_at(const unsigned char* p, std::size_t i) {
  if constexpr (kLower) return p[i] >= 'A' && p[i] <= 'Z' ? static_cast<unsigned char>(p[i] + 0x20) : p[i];
  return p[i];
}

// A large file's keys through one bit per possible key: its pages are
// touched only where the file's keys lie, and the keys come out in order at
// their exact count, instead of a table of twice the windows and a reserve
// of as many keys.
template <bool kLower>
TrigramSet extract_through_bitmap(const unsigned char* p, std::size_t size) {
  constexpr std::size_t kWords = (std::size_t{1} << 24) / 64;
  std::unique_ptr<std::uint64_t, void (*)(void*)> bits(static_cast<std::uint64_t*>(std::calloc(kWords, 8)), std::free);
  if (!bits) throw std::bad_alloc();
  std::array<bool, 256> leading{};  // the keys' top bytes seen
  std::size_t distinct = 0;
  std::uint32_t window = (std::uint32_t{byte_at<kLower>(p, 0)} << 8) | byte_at<kLower>(p, 1);
  for (std::size_t i = 2; i < size; ++i) {
    window = ((window << 8) | byte_at<kLower>(p, i)) & 0xFFFFFFu;
    std::uint64_t& word = bits.get()[window >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (window & 63);
    if ((word & bit) == 0) {
      word |= bit;
      ++distinct;
      leading[window >> 16] = true;
    }
  }
  std::vector<std::uint32_t> keys;
  keys.reserve(distinct);
  constexpr std::size_t kWordsPerLead = kWords / 256;
  for (std::size_t lead = 0; lead < 256; ++lead) {
    if (!leading[lead]) continue;
    for (std::size_t w = lead * kWordsPerLead; w < (lead + 1) * kWordsPerLead; ++w) {
      for (std::uint64_t word = bits.get()[w]; word != 0; word &= word - 1)
        keys.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
  return TrigramSet(std::move(keys));
}

// Tables of up to 2^kKeptBits slots kept between files: as many as
// extractions ran at once, until release_kept_trigram_tables() leaves one
// for the single-file changes.
constexpr unsigned kKeptBits = 16;

class TableShelf {
 public:
  std::vector<std::uint32_t> take() {
    std::lock_guard lock(mu_);
    if (tables_.empty()) return {};
    std::vector<std::uint32_t> t = std::move(tables_.back());
    tables_.pop_back();
    return t;
  }
  void give(std::vector<std::uint32_t> t) {
    std::lock_guard lock(mu_);
    tables_.push_back(std::move(t));
  }
  void keep_one() {
    std::vector<std::vector<std::uint32_t>> dropped;
    std::lock_guard lock(mu_);
    if (tables_.size() > 1) dropped.assign(std::make_move_iterator(tables_.begin() + 1),
                                           std::make_move_iterator(tables_.end()));
    tables_.resize(std::min<std::size_t>(tables_.size(), 1));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint32_t>> tables_;
};

TableShelf& shelf() {
  static TableShelf* s = new TableShelf();  // never destroyed: extractions may run at exit
  return *s;
}

// A table from the shelf when `kept`, handed back when done; else one of its own.
struct TableLease {
  explicit TableLease(bool kept) : kept(kept) {
    if (kept) table = shelf().take();
  }
  ~TableLease() {
    if (kept) shelf().give(std::move(table));
  }
  TableLease(const TableLease&) = delete;
  TableLease& operator=(const TableLease&) = delete;
  bool kept;
  std::vector<std::uint32_t> table;
};

// Distinct 24-bit keys in ascending order.
void sort_keys(std::vector<std::uint32_t>& keys) { common::sort_by_24_bit_key(keys, 0); }

template <bool kLower>
TrigramSet extract(std::string_view text) {
  if (text.size() < 3) return TrigramSet{};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t windows = text.size() - 2;
  if (windows > kBitmapWindows) return extract_through_bitmap<kLower>(p, text.size());
  // Repeats are dropped through a small open-addressing table first, so only
  // the distinct keys (a fraction of the windows in source text) are sorted.
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * windows && bits < 25) ++bits;  // 2^25 slots never fill up
  constexpr std::uint32_t kFree = 0xFFFFFFFFu;  // keys have 24 bits
  // A file's table is as large as the file's windows: a new one for every
  // file meant a fresh mapping and its page faults on each single-file
  // change. Tables of ordinary files go back to the shelf for the next one.
  TableLease lease(bits <= kKeptBits);
  std::vector<std::uint32_t>& table = lease.table;
  if (table.size() < (std::size_t{1} << bits)) table.resize(std::size_t{1} << bits);
  std::fill_n(table.begin(), std::size_t{1} << bits, kFree);
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  std::vector<std::uint32_t> keys;
  keys.reserve(std::min<std::size_t>(windows, (std::size_t{1} << bits) / 2));
  std::uint32_t window = (std::uint32_t{byte_at<kLower>(p, 0)} << 8) | byte_at<kLower>(p, 1);
  for (std::size_t i = 2; i < text.size(); ++i) {
    window = ((window << 8) | byte_at<kLower>(p, i)) & 0xFFFFFFu;
    std::uint32_t at = (window * 0x9E3779B1u) >> (32 - bits);
    while (table[at] != kFree && table[at] != window) at = (at + 1) & mask;
    if (table[at] == kFree) {
      table[at] = window;
      keys.push_back(window);
    }
  }
  sort_keys(keys);
  keys.shrink_to_fit();
  return TrigramSet(std::move(keys));
}

}  // namespace

TrigramSet extract_trigrams(std::string_view text) { return extract<false>(text); }

TrigramSet extract_lowered_trigrams(std::string_view text) { return extract<true>(text); }

void release_kept_trigram_tables() { shelf().keep_one(); }

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

}  // namespace tessarin::live_index
