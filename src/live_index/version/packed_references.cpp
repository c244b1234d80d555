#include "live_index/version/packed_references.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

namespace tessarin::live_index {

using parsing::Name;
using parsing::ReferenceRecord;

namespace {

std::size_t row_bytes(std::size_t count, std::size_t stride) {
  // Eight spare bytes let every field be read with one 8-byte load.
  return (count * stride + 7) / 8 + 8;
}

void store_u32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// One 8-byte read and write: the field's 39 bits at most lie within the
// eight bytes from its first, and the rows' spare bytes cover the last.
void put_bits(unsigned char* rows, std::size_t at, std::uint32_t v) {
  unsigned char* p = rows + (at >> 3);
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  w |= std::uint64_t{v} << (at & 7);
  std::memcpy(p, &w, 8);
}

// Open addressing over the name ids of one file's rows, each with its
// place among the distinct ids in order once that is known.
class LocalNames {
 public:
  explicit LocalNames(std::size_t rows) {
    std::size_t size = 16;
    while (size < 2 * rows) size <<= 1;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(size));
  }
  // Whether `id` was not held before.
  bool add(std::uint32_t id) {
    Slot& s = find(id);
    if (s.held) return false;
    s = Slot{id, 0, true};
    return true;
  }
  void set_place(std::uint32_t id, std::uint32_t place) { find(id).place = place; }
  std::uint32_t place(std::uint32_t id) { return find(id).place; }

 private:
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t place = 0;
    bool held = false;
  };
  Slot& find(std::uint32_t id) {
    // The product's high bits: its low ones are the id's own.
    for (std::size_t i = static_cast<std::uint32_t>(id * 0x9E3779B1u) >> shift_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.held || s.id == id) return s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 28;
};

}  // namespace

std::size_t PackedReferences::block_bytes(const Header& h) {
  return sizeof(Header) + 4 * (std::size_t{h.names} + 2 * std::size_t{h.qualified}) + row_bytes(h.count, h.stride);
}

PackedReferences::PackedReferences(const std::vector<ReferenceRecord>& records) {
  if (records.empty()) return;
  // The distinct ids through a table of them, each sorted once, and each
  // row's place among them looked up there: a file names a few names many
  // times, and a sort of every row's id and a search per row cost more.
  LocalNames local_names(records.size());
  std::vector<std::uint32_t> ids;
  for (const ReferenceRecord& r : records)
    if (local_names.add(r.name.id())) ids.push_back(r.name.id());
  std::sort(ids.begin(), ids.end());
  for (std::size_t k = 0; k < ids.size(); ++k) local_names.set_place(ids[k], static_cast<std::uint32_t>(k));

  std::array<std::uint32_t, kFields> most{};
  most[kName] = static_cast<std::uint32_t>(ids.size() - 1);
  std::uint32_t qualified = 0;
  for (const ReferenceRecord& r : records) {
    most[kByteStart] = std::max(most[kByteStart], r.byte_start);
    most[kLineStart] = std::max(most[kLineStart], r.line_start);
    most[kLength] = std::max(most[kLength], r.byte_end - r.byte_start);
    most[kLineSpan] = std::max(most[kLineSpan], r.line_end - r.line_start);
    most[kEnclosing] = std::max(most[kEnclosing], r.enclosing_symbol ? *r.enclosing_symbol + 1 : 0u);
    most[kKind] = std::max(most[kKind], static_cast<std::uint32_t>(r.kind));
    if (r.qualified_name) ++qualified;
  }
  most[kQualified] = qualified != 0 ? 1 : 0;

  Header h{};
  h.count = static_cast<std::uint32_t>(records.size());
  h.names = static_cast<std::uint32_t>(ids.size());
  h.qualified = qualified;
  for (int f = 0; f < kFields; ++f) {
    h.offset[f] = static_cast<std::uint8_t>(h.stride);
    h.width[f] = static_cast<std::uint8_t>(std::bit_width(most[f]));
    h.stride += h.width[f];
  }
  const std::size_t bytes = block_bytes(h);
  block_ = static_cast<unsigned char*>(::operator new(bytes));
  std::memset(block_, 0, bytes);
  std::memcpy(block_, &h, sizeof h);
  count_ = h.count;

  // The header is in: the readers' accessors give each part's place in
  // this block, which is ours to fill.
  const auto at = [](const unsigned char* part) { return const_cast<unsigned char*>(part); };
  unsigned char* names = at(names_at(block_));
  for (std::size_t k = 0; k < ids.size(); ++k) store_u32(names + 4 * k, ids[k]);
  unsigned char* qrows = at(qualified_rows_at(block_));
  unsigned char* qnames = at(qualified_names_at(block_));
  unsigned char* rows = at(rows_at(block_));
  std::size_t q = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ReferenceRecord& r = records[i];
    const std::uint32_t local = local_names.place(r.name.id());
    const std::array<std::uint32_t, kFields> value = {local,
                                                      r.byte_start,
                                                      r.line_start,
                                                      r.byte_end - r.byte_start,
                                                      r.line_end - r.line_start,
                                                      r.enclosing_symbol ? *r.enclosing_symbol + 1 : 0u,
                                                      static_cast<std::uint32_t>(r.kind),
                                                      r.qualified_name ? 1u : 0u};
    const std::size_t bit = i * h.stride;
    for (int f = 0; f < kFields; ++f) {
      if (h.width[f] != 0) put_bits(rows, bit + h.offset[f], value[f]);
    }
    if (r.qualified_name) {
      store_u32(qrows + 4 * q, static_cast<std::uint32_t>(i));
      store_u32(qnames + 4 * q, r.qualified_name->id());
      ++q;
    }
  }
}

PackedReferences::PackedReferences(const PackedReferences& other) {
  if (other.block_ == nullptr) return;
  const std::size_t bytes = block_bytes(other.header());
  block_ = static_cast<unsigned char*>(::operator new(bytes));
  std::memcpy(block_, other.block_, bytes);
  count_ = other.count_;
}

PackedReferences& PackedReferences::operator=(const PackedReferences& other) {
  if (this != &other) *this = PackedReferences(other);
  return *this;
}

PackedReferences& PackedReferences::operator=(PackedReferences&& other) noexcept {
  if (this != &other) {
    ::operator delete(block_);
    block_ = other.block_;
    count_ = other.count_;
    other.block_ = nullptr;
    other.count_ = 0;
  }
  return *this;
}

PackedReferences::~PackedReferences() { ::operator delete(block_); }

std::vector<ReferenceRecord> PackedReferences::to_vector() const {
  std::vector<ReferenceRecord> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::size_t PackedReferences::memory_bytes() const { return block_ == nullptr ? 0 : block_bytes(header()); }

bool operator==(const PackedReferences& a, const PackedReferences& b) {
  const std::size_t n = a.memory_bytes();
  return n == b.memory_bytes() && (n == 0 || std::memcmp(a.block_, b.block_, n) == 0);
}

}  // namespace tessarin::live_index
