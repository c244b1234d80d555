// A stable sort of values by a 24-bit key at a fixed bit position of each:
// two counting passes of 12 bits, a fraction of a comparison sort's cost for
// the thousands of values a file's trigrams or a shard's name grams hold.
// Below kRadixFrom values a comparison sort of the whole values runs instead;
// callers hold values whose whole order is their key's order, ties kept as
// given (24-bit keys alone, or (key << 32 | place) pairs in place order).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tessarin::common {

template <typename T>
void sort_by_24_bit_key(std::vector<T>& values, unsigned shift) {
  constexpr std::size_t kRadixFrom = 512;
  if (values.size() < kRadixFrom) {
    std::sort(values.begin(), values.end());
    return;
  }
  constexpr unsigned kBits = 12;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::array<std::uint32_t, kBuckets> at;
  const auto spare = std::make_unique_for_overwrite<T[]>(values.size());
  const auto pass = [&](const T* from, T* to, unsigned at_bit) {
    at.fill(0);
    for (const T* p = from; p != from + values.size(); ++p) ++at[(*p >> at_bit) & (kBuckets - 1)];
    std::uint32_t sum = 0;
    for (std::uint32_t& a : at) sum += std::exchange(a, sum);
    for (const T* p = from; p != from + values.size(); ++p) to[at[(*p >> at_bit) & (kBuckets - 1)]++] = *p;
  };
  pass(values.data(), spare.get(), shift);
  pass(spare.get(), values.data(), shift + kBits);
}

}  // namespace tessarin::common
