// A file's references packed into one immutable heap block and decoded on
// read. Rows are fixed-width bit strings, so row i is found in O(1): each
// field takes as many bits as the file's largest value of it needs (the
// name as an index into the file's sorted table of distinct names, the end
// as a length past the start, the last line as a span past the first, the
// enclosing symbol as index + 1, 0 for none). The few qualified names sit in
// a side table of (row, name) sorted by row. Every record round-trips
// exactly: differences wrap modulo 2^32 and a field is at most 32 bits wide.
// The encoding is a function of the records alone, so equal record lists
// give equal blocks.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

#include "parsing/model.h"

namespace tessarin::live_index {

class PackedReferences;

// Where one reference sits: a file's packed references and a row. Reads as
// a pointer to the record (`->`, `*`, null tests); each read decodes the row.
class ReferencePointer {
 public:
  struct Arrow {
    parsing::ReferenceRecord record;
    const parsing::ReferenceRecord* operator->() const { return &record; }
  };

  ReferencePointer() = default;
  ReferencePointer(std::nullptr_t) {}  // NOLINT: reads like the pointer it replaces
  ReferencePointer(const PackedReferences* refs, std::uint32_t index) : refs_(refs), index_(index) {}

  parsing::ReferenceRecord operator*() const;
  Arrow operator->() const { return Arrow{**this}; }
  explicit operator bool() const { return refs_ != nullptr; }

  const PackedReferences* container() const { return refs_; }
  std::uint32_t index() const { return index_; }

  friend bool operator==(const ReferencePointer&, const ReferencePointer&) = default;
  friend bool operator==(const ReferencePointer& p, std::nullptr_t) { return p.refs_ == nullptr; }
  friend std::strong_ordering operator<=>(const ReferencePointer& a, const ReferencePointer& b) {
    if (a.refs_ != b.refs_) return std::compare_three_way{}(a.refs_, b.refs_);
    return a.index_ <=> b.index_;
  }

 private:
  const PackedReferences* refs_ = nullptr;
  std::uint32_t index_ = 0;
};

class PackedReferences {
 public:
  class Iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = parsing::ReferenceRecord;
    using reference = parsing::ReferenceRecord;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const PackedReferences* refs, std::size_t i) : refs_(refs), i_(i) {}

    parsing::ReferenceRecord operator*() const { return (*refs_)[i_]; }
    parsing::ReferenceRecord operator[](difference_type n) const { return (*refs_)[i_ + n]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    Iterator& operator--() {
      --i_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator old = *this;
      --i_;
      return old;
    }
    Iterator& operator+=(difference_type n) {
      i_ += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      i_ -= n;
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    const PackedReferences* refs_ = nullptr;
    std::size_t i_ = 0;
  };

  PackedReferences() = default;
  PackedReferences(const std::vector<parsing::ReferenceRecord>& records);  // NOLINT: builders assign vectors
  PackedReferences(std::initializer_list<parsing::ReferenceRecord> records)
      : PackedReferences(std::vector<parsing::ReferenceRecord>(records)) {}
  PackedReferences(const PackedReferences& other);
  PackedReferences(PackedReferences&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PackedReferences& operator=(const PackedReferences& other);
  PackedReferences& operator=(PackedReferences&& other) noexcept;
  ~PackedReferences();

  std::size_t size() const { return block_ == nullptr ? 0 : header().count; }
  bool empty() const { return size() == 0; }
  parsing::ReferenceRecord operator[](std::size_t i) const;
  ReferencePointer pointer(std::size_t i) const { return ReferencePointer(this, static_cast<std::uint32_t>(i)); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }
  std::vector<parsing::ReferenceRecord> to_vector() const;
  // Heap bytes of the block.
  std::size_t memory_bytes() const;

  friend bool operator==(const PackedReferences& a, const PackedReferences& b);

 private:
  enum Field : std::uint8_t { kName, kByteStart, kLineStart, kLength, kLineSpan, kEnclosing, kKind, kQualified };
  static constexpr int kFields = 8;

  struct Header {
    std::uint32_t count;      // rows
    std::uint32_t names;      // distinct names, ascending by id
    std::uint32_t qualified;  // rows with a qualified name
    std::uint32_t stride;     // bits a row
    std::uint8_t offset[kFields];
    std::uint8_t width[kFields];
  };
  static_assert(sizeof(Header) == 32);
  static_assert(sizeof(parsing::Name) == 4 && std::is_trivially_copyable_v<parsing::Name>);

  const Header& header() const { return *reinterpret_cast<const Header*>(block_); }
  const unsigned char* names_at() const { return block_ + sizeof(Header); }
  const unsigned char* qualified_rows_at() const { return names_at() + 4 * std::size_t{header().names}; }
  const unsigned char* qualified_names_at() const {
    return qualified_rows_at() + 4 * std::size_t{header().qualified};
  }
  const unsigned char* rows_at() const { return qualified_names_at() + 4 * std::size_t{header().qualified}; }
  static std::size_t block_bytes(const Header& h);

  static std::uint32_t load_u32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static parsing::Name load_name(const unsigned char* p) {
    parsing::Name n;
    std::memcpy(&n, p, 4);
    return n;
  }
  std::uint32_t field(std::size_t row_bit, Field f) const {
    const Header& h = header();
    const std::size_t at = row_bit + h.offset[f];
    std::uint64_t w;
    std::memcpy(&w, rows_at() + (at >> 3), 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return static_cast<std::uint32_t>((w >> (at & 7)) & ((std::uint64_t{1} << h.width[f]) - 1));
  }
  parsing::Name qualified_name(std::uint32_t row) const;

  unsigned char* block_ = nullptr;
};

inline parsing::ReferenceRecord PackedReferences::operator[](std::size_t i) const {
  const std::size_t bit = i * header().stride;
  parsing::ReferenceRecord r;
  r.name = load_name(names_at() + 4 * std::size_t{field(bit, kName)});
  if (field(bit, kQualified) != 0) r.qualified_name = qualified_name(static_cast<std::uint32_t>(i));
  r.kind = static_cast<parsing::ReferenceKind>(field(bit, kKind));
  r.byte_start = field(bit, kByteStart);
  r.byte_end = r.byte_start + field(bit, kLength);
  r.line_start = field(bit, kLineStart);
  r.line_end = r.line_start + field(bit, kLineSpan);
  if (const std::uint32_t e = field(bit, kEnclosing); e != 0) r.enclosing_symbol = e - 1;
  return r;
}

inline parsing::Name PackedReferences::qualified_name(std::uint32_t row) const {
  const unsigned char* rows = qualified_rows_at();
  std::size_t lo = 0;
  std::size_t hi = header().qualified;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (load_u32(rows + 4 * mid) < row) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return load_name(qualified_names_at() + 4 * lo);
}

inline parsing::ReferenceRecord ReferencePointer::operator*() const { return (*refs_)[index_]; }

}  // namespace tessarin::live_index
