// The indices of one name's entries in one file, as the reference maps hold
// them: a list of 32-bit values in 16 bytes. Most names occur one to three
// times in a file, and hundreds of thousands of such lists live in a
// version; up to three values sit inline, with no block of their own, and
// longer lists hold their values on the heap. A list is on the heap exactly
// when it holds more than three values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace tessarin::live_index {

class IndexList {
 public:
  using value_type = std::uint32_t;
  using iterator = std::uint32_t*;
  using const_iterator = const std::uint32_t*;

  IndexList() = default;
  // `n` zeros.
  explicit IndexList(std::size_t n) { std::fill_n(assign_room(n), n, 0u); }
  IndexList(std::initializer_list<std::uint32_t> values) {
    std::copy(values.begin(), values.end(), assign_room(values.size()));
  }
  IndexList(const IndexList& o) { std::copy(o.begin(), o.end(), assign_room(o.size_)); }
  IndexList(IndexList&& o) noexcept : size_(std::exchange(o.size_, 0)) { std::memcpy(words_, o.words_, sizeof words_); }
  IndexList& operator=(const IndexList& o) {
    if (this != &o) *this = IndexList(o);
    return *this;
  }
  IndexList& operator=(IndexList&& o) noexcept {
    if (this != &o) {
      release();
      size_ = std::exchange(o.size_, 0);
      std::memcpy(words_, o.words_, sizeof words_);
    }
    return *this;
  }
  ~IndexList() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return on_heap() ? words_[0] : kInline; }
  std::uint32_t* data() { return on_heap() ? heap() : words_; }
  const std::uint32_t* data() const { return on_heap() ? heap() : words_; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  std::uint32_t& operator[](std::size_t i) { return data()[i]; }
  std::uint32_t operator[](std::size_t i) const { return data()[i]; }

  void push_back(std::uint32_t v) {
    if (size_ < kInline) {
      words_[size_++] = v;
      return;
    }
    if (size_ == kInline) {
      // The inline values and the new one move out together, so that the
      // size tells the form at every step.
      std::uint32_t* block = allocate(2 * kInline);
      std::copy(words_, words_ + kInline, block);
      block[kInline] = v;
      set_heap(block, 2 * kInline);
      size_ = kInline + 1;
      return;
    }
    if (size_ == words_[0]) regrow(std::size_t{size_} * 2);
    heap()[size_++] = v;
  }
  // Room for `n` values; an inline list moves out only at its fourth value.
  void reserve(std::size_t n) {
    if (on_heap() && n > words_[0]) regrow(n);
  }
  // Frees the room past the values.
  void shrink_to_fit() {
    if (on_heap() && words_[0] != size_) regrow(size_);
  }

  friend bool operator==(const IndexList& a, const IndexList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::uint32_t kInline = 3;

  bool on_heap() const { return size_ > kInline; }
  // On the heap, words_[0] is the capacity and words_[1..2] the block's address.
  std::uint32_t* heap() const {
    std::uint32_t* p = nullptr;
    std::memcpy(&p, &words_[1], sizeof p);
    return p;
  }
  void set_heap(std::uint32_t* block, std::size_t cap) {
    words_[0] = static_cast<std::uint32_t>(cap);
    std::memcpy(&words_[1], &block, sizeof block);
  }
  static std::uint32_t* allocate(std::size_t n) {
    return static_cast<std::uint32_t*>(::operator new(n * sizeof(std::uint32_t)));
  }
  // A heap list's block replaced by one of `cap` (at least its size) values.
  void regrow(std::size_t cap) {
    std::uint32_t* block = allocate(cap);
    std::copy(begin(), end(), block);
    ::operator delete(heap());
    set_heap(block, cap);
  }
  // An empty list sized to `n` values, room for exactly those; where they go.
  std::uint32_t* assign_room(std::size_t n) {
    if (n > kInline) set_heap(allocate(n), n);
    size_ = static_cast<std::uint32_t>(n);
    return data();
  }
  void release() {
    if (on_heap()) ::operator delete(heap());
  }

  std::uint32_t size_ = 0;
  std::uint32_t words_[kInline] = {};
};

static_assert(sizeof(IndexList) == 16);

}  // namespace tessarin::live_index
