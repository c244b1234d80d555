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

// Where one reference sits: a file's packed block and a row. Reads as a
// pointer to the record (`->`, `*`, null tests); each read decodes the row.
// Like a pointer into a vector's elements it stays valid while the block
// lives, also when the record holding the block moves.
class ReferencePointer {
 public:
  struct Arrow {
    parsing::ReferenceRecord record;
    const parsing::ReferenceRecord* operator->() const { return &record; }
  };

  ReferencePointer() = default;
  ReferencePointer(std::nullptr_t) {}  // NOLINT: reads like the pointer it replaces

  parsing::ReferenceRecord operator*() const;
  Arrow operator->() const { return Arrow{**this}; }
  explicit operator bool() const { return block_ != nullptr; }

  std::uint32_t index() const { return index_; }

  friend bool operator==(const ReferencePointer&, const ReferencePointer&) = default;
  friend bool operator==(const ReferencePointer& p, std::nullptr_t) { return p.block_ == nullptr; }
  friend std::strong_ordering operator<=>(const ReferencePointer& a, const ReferencePointer& b) {
    if (a.block_ != b.block_) return std::compare_three_way{}(a.block_, b.block_);
    return a.index_ <=> b.index_;
  }

 private:
  friend class PackedReferences;
  ReferencePointer(const unsigned char* block, std::uint32_t index) : block_(block), index_(index) {}

  const unsigned char* block_ = nullptr;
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
  PackedReferences(PackedReferences&& other) noexcept : block_(other.block_), count_(other.count_) {
    other.block_ = nullptr;
    other.count_ = 0;
  }
  PackedReferences& operator=(const PackedReferences& other);
  PackedReferences& operator=(PackedReferences&& other) noexcept;
  ~PackedReferences();

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  parsing::ReferenceRecord operator[](std::size_t i) const;
  // Row i's name, kind or whether it has a qualified name alone, for
  // scans that read nothing else.
  parsing::Name name(std::size_t i) const {
    return load_name(names_at(block_) + 4 * std::size_t{field(block_, i * header().stride, kName)});
  }
  parsing::ReferenceKind kind(std::size_t i) const {
    return static_cast<parsing::ReferenceKind>(field(block_, i * header().stride, kKind));
  }
  bool has_qualified(std::size_t i) const { return field(block_, i * header().stride, kQualified) != 0; }
  // The table of the rows' distinct names: its size, row i's place in it
  // and the name at a place. Rows with one place share one name.
  std::size_t distinct_names() const { return block_ == nullptr ? 0 : header().names; }
  std::uint32_t name_place(std::size_t i) const { return field(block_, i * header().stride, kName); }
  parsing::Name name_at_place(std::uint32_t place) const { return load_name(names_at(block_) + 4 * std::size_t{place}); }
  ReferencePointer pointer(std::size_t i) const { return ReferencePointer(block_, static_cast<std::uint32_t>(i)); }
  // Whether `p` names one of these rows.
  bool holds(ReferencePointer p) const { return p.block_ != nullptr && p.block_ == block_ && p.index_ < size(); }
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

  friend class ReferencePointer;

  const Header& header() const { return header_of(block_); }
  static const Header& header_of(const unsigned char* block) { return *reinterpret_cast<const Header*>(block); }
  static const unsigned char* names_at(const unsigned char* block) { return block + sizeof(Header); }
  static const unsigned char* qualified_rows_at(const unsigned char* block) {
    return names_at(block) + 4 * std::size_t{header_of(block).names};
  }
  static const unsigned char* qualified_names_at(const unsigned char* block) {
    return qualified_rows_at(block) + 4 * std::size_t{header_of(block).qualified};
  }
  static const unsigned char* rows_at(const unsigned char* block) {
    return qualified_names_at(block) + 4 * std::size_t{header_of(block).qualified};
  }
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
  static std::uint32_t field(const unsigned char* block, std::size_t row_bit, Field f) {
    const Header& h = header_of(block);
    const std::size_t at = row_bit + h.offset[f];
    std::uint64_t w;
    std::memcpy(&w, rows_at(block) + (at >> 3), 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return static_cast<std::uint32_t>((w >> (at & 7)) & ((std::uint64_t{1} << h.width[f]) - 1));
  }
  static parsing::Name qualified_name(const unsigned char* block, std::uint32_t row);
  static parsing::ReferenceRecord decode(const unsigned char* block, std::size_t i);

  unsigned char* block_ = nullptr;
  // The block's row count, kept beside it so that bounds checks over many
  // files touch no block.
  std::uint32_t count_ = 0;
};

inline parsing::ReferenceRecord PackedReferences::decode(const unsigned char* block, std::size_t i) {
  const std::size_t bit = i * header_of(block).stride;
  parsing::ReferenceRecord r;
  r.name = load_name(names_at(block) + 4 * std::size_t{field(block, bit, kName)});
  if (field(block, bit, kQualified) != 0) r.qualified_name = qualified_name(block, static_cast<std::uint32_t>(i));
  r.kind = static_cast<parsing::ReferenceKind>(field(block, bit, kKind));
  r.byte_start = field(block, bit, kByteStart);
  r.byte_end = r.byte_start + field(block, bit, kLength);
  r.line_start = field(block, bit, kLineStart);
  r.line_end = r.line_start + field(block, bit, kLineSpan);
  if (const std::uint32_t e = field(block, bit, kEnclosing); e != 0) r.enclosing_symbol = e - 1;
  return r;
}

inline parsing::ReferenceRecord PackedReferences::operator[](std::size_t i) const { return decode(block_, i); }

inline parsing::Name PackedReferences::qualified_name(const unsigned char* block, std::uint32_t row) {
  const unsigned char* rows = qualified_rows_at(block);
  std::size_t lo = 0;
  std::size_t hi = header_of(block).qualified;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (load_u32(rows + 4 * mid) < row) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return load_name(qualified_names_at(block) + 4 * lo);
}

inline parsing::ReferenceRecord ReferencePointer::operator*() const { return PackedReferences::decode(block_, index_); }

}  // namespace tessarin::live_index
