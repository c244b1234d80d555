// Large blocks mapped on their own, on huge-page boundaries, with the
// kernel asked to back them with transparent huge pages: a block is then
// faulted in a few 2 MB pages instead of one fault per 4 KB page. A block
// from the mapping threshold up (a file's text, say) takes a whole huge
// page: the heap would map it fresh too, and fault it in page by page.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// tune_allocator's mapping threshold: smaller blocks come from the heap's
// pages, which are mostly touched already.
constexpr std::size_t kOwnMappingFrom = std::size_t{256} << 10;

std::size_t round_up(std::size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

class HugePageBlocks final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (bytes < kOwnMappingFrom || align > kHugePage) return std::pmr::new_delete_resource()->allocate(bytes, align);
    const std::size_t len = round_up(bytes);
    // Map one huge page more and trim both ends to a boundary.
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + len + kHugePage - (aligned + len);
    if (tail) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    // Advice only: without huge pages the block works as any other.
    (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (bytes < kOwnMappingFrom || align > kHugePage) return std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    ::munmap(p, round_up(bytes));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

constexpr std::size_t kPage = 4096;

class OwnPages final : public std::pmr::memory_resource {
  static std::size_t pages(std::size_t n) { return (std::max<std::size_t>(n, 1) + kPage - 1) / kPage * kPage; }
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (align > kPage) throw std::bad_alloc();
    void* p = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override { ::munmap(p, pages(bytes)); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

// Never destroyed: pool threads still running at exit give blocks back
// (a thread's recent names as it idles) after static destructors ran.
std::pmr::memory_resource& own_pages() {
  static OwnPages* pages = new OwnPages();
  return *pages;
}

std::pmr::memory_resource& huge_page_blocks() {
  static HugePageBlocks* blocks = new HugePageBlocks();
  return *blocks;
}

SharedHugePages::SharedHugePages(std::size_t capacity) : blocks_(capacity, huge_page_blocks()) {}

void SharedHugePages::prefault(std::size_t bytes, const std::atomic<bool>& stop) const {
  // Advice only, as MADV_HUGEPAGE: a kernel without it faults on first touch.
  const std::size_t end = std::min(bytes, blocks_.first_size());
  char* const block = static_cast<char*>(blocks_.first_block());
  for (std::size_t at = 0; at < end && !stop.load(std::memory_order_relaxed); at += kHugePage) {
    if (::madvise(block + at, std::min(kHugePage, end - at), MADV_POPULATE_WRITE) != 0) return;
  }
}

}  // namespace tessarin::platform
