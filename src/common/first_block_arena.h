// A monotonic arena whose first block is taken from its upstream whole, at
// once, and handed to it as its initial buffer: a block the arena took
// itself would get its bookkeeping written at its far end, a page touched
// ahead of the allocations. Later blocks come from the upstream as it
// fills. Nothing is freed before it goes. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace tessarin::common {

class FirstBlockArena {
 public:
  // A first block of `first` bytes (one at least).
  FirstBlockArena(std::size_t first, std::pmr::memory_resource& upstream)
      : upstream_(upstream),
        first_size_(first == 0 ? 1 : first),
        first_(upstream.allocate(first_size_, alignof(std::max_align_t))),
        arena_(first_, first_size_, &upstream) {}
  ~FirstBlockArena() {
    arena_.release();
    upstream_.deallocate(first_, first_size_, alignof(std::max_align_t));
  }
  FirstBlockArena(const FirstBlockArena&) = delete;
  FirstBlockArena& operator=(const FirstBlockArena&) = delete;

  std::pmr::memory_resource& resource() { return arena_; }
  void* first_block() const { return first_; }
  std::size_t first_size() const { return first_size_; }

 private:
  std::pmr::memory_resource& upstream_;
  std::size_t first_size_;
  void* first_;
  std::pmr::monotonic_buffer_resource arena_;
};

}  // namespace tessarin::common
