#include "parsing/parse_arena.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <tree_sitter/api.h>

#include "platform/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TESSARIN_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TESSARIN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TESSARIN_POISON(p, n) ((void)(p), (void)(n))
#define TESSARIN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tessarin::parsing {

// One reserved range. Blocks are 8-byte aligned, each after an 8-byte
// header holding its size, so a realloc knows what to copy and the last
// block can grow or be taken back in place.
struct Region {
  std::size_t reserve = 0;
  char* base = nullptr;
  char* top = nullptr;      // the next free byte
  char* touched = nullptr;  // the end of the pages that may be resident
  bool spilled = false;
};

namespace {

// Address space only (no swap is reserved): pages count once touched. A
// parse that needs more spills to the heap.
constexpr std::size_t kDefaultReserve = std::size_t{512} << 20;
// What a parked range keeps resident between files, so the next parse
// reuses warm pages; the rest goes back after a large file.
constexpr std::size_t kKeepResident = std::size_t{1} << 20;
constexpr std::size_t kHeader = 8;

std::mutex g_mu;
int g_holders = 0;
std::vector<Region*> g_parked;
std::size_t g_mapped = 0;
std::size_t g_reserve = kDefaultReserve;

thread_local Region* tl_region = nullptr;
thread_local bool tl_allocating = false;
// Bytes the tree-sitter allocations of this thread took, less those freed
// here: an arena counts its front, the heap the usable size of each block.
thread_local std::int64_t tl_held = 0;

std::int64_t heap_size(void* p) { return static_cast<std::int64_t>(::malloc_usable_size(p)); }

std::size_t& header_of(void* p) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader); }

bool owns(const Region* r, const void* p) {
  auto* c = static_cast<const char*>(p);
  return r != nullptr && c >= r->base && c < r->base + r->reserve;
}

void* bump(Region* r, std::size_t n) {
  const std::size_t size = (n + 7) & ~std::size_t{7};
  const std::size_t left = r->reserve - static_cast<std::size_t>(r->top - r->base);
  if (size < n || left < kHeader || size > left - kHeader) {
    r->spilled = true;
    return nullptr;
  }
  char* header = r->top;
  TESSARIN_UNPOISON(header, kHeader + size);
  r->top = header + kHeader + size;
  tl_held += static_cast<std::int64_t>(kHeader + size);
  if (r->top > r->touched) r->touched = r->top;
  char* p = header + kHeader;
  header_of(p) = size;
  return p;
}

void release_block(Region* r, void* p) {
  const std::size_t size = header_of(p);
  char* end = static_cast<char*>(p) + size;
  if (end == r->top) {
    r->top = static_cast<char*>(p) - kHeader;
    tl_held -= static_cast<std::int64_t>(kHeader + size);
    TESSARIN_POISON(r->top, kHeader + size);
  } else {
    TESSARIN_POISON(p, size);
  }
}

[[noreturn]] void out_of_memory(std::size_t n) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", n);
  std::abort();
}

void* heap_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr && n > 0) out_of_memory(n);
  tl_held += heap_size(p);
  return p;
}

void* ts_arena_malloc(std::size_t n) {
  if (tl_allocating && tl_region != nullptr) {
    if (void* p = bump(tl_region, n)) return p;
  }
  return heap_malloc(n);
}

void* ts_arena_calloc(std::size_t count, std::size_t size) {
  if (tl_allocating && tl_region != nullptr) {
    if (size != 0 && count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    if (void* p = bump(tl_region, count * size)) {
      std::memset(p, 0, count * size);  // a parked range's pages hold old bytes
      return p;
    }
  }
  void* p = std::calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) out_of_memory(count * size);
  tl_held += heap_size(p);
  return p;
}

void ts_arena_free(void* p) {
  if (p == nullptr) return;
  if (owns(tl_region, p)) {
    release_block(tl_region, p);
    return;
  }
  tl_held -= heap_size(p);
  std::free(p);
}

void* ts_arena_realloc(void* p, std::size_t n) {
  if (p == nullptr) return ts_arena_malloc(n);
  Region* r = tl_region;
  if (!owns(r, p)) {
    const std::int64_t was = heap_size(p);
    void* q = std::realloc(p, n);
    if (q == nullptr && n > 0) out_of_memory(n);
    tl_held += heap_size(q) - was;
    return q;
  }
  std::size_t& size = header_of(p);
  if (n <= size) return p;
  char* end = static_cast<char*>(p) + size;
  const std::size_t grown = (n + 7) & ~std::size_t{7};
  if (end == r->top && grown >= n && grown - size <= r->reserve - static_cast<std::size_t>(r->top - r->base)) {
    TESSARIN_UNPOISON(end, grown - size);
    r->top = static_cast<char*>(p) + grown;
    tl_held += static_cast<std::int64_t>(grown - size);
    if (r->top > r->touched) r->touched = r->top;
    size = grown;
    return p;
  }
  void* q = tl_allocating ? bump(r, n) : nullptr;
  if (q == nullptr) {
    // The block now lives on the heap, inside a tree that must be freed.
    r->spilled = true;
    q = heap_malloc(n);
  }
  std::memcpy(q, p, size);
  release_block(r, p);
  return q;
}

// Set once before any thread runs: every tree-sitter allocation of the
// process goes through these, which send all but an open arena's to the heap.
const bool g_installed = [] {
  ts_set_allocator(ts_arena_malloc, ts_arena_calloc, ts_arena_realloc, ts_arena_free);
  return true;
}();

void unmap(Region* r) {
  TESSARIN_UNPOISON(r->base, static_cast<std::size_t>(r->touched - r->base));
  ::munmap(r->base, r->reserve);
  g_mapped -= r->reserve;
  delete r;
}

// The ranges a load's threads take at its start come from one mapping:
// each mapping takes the memory-map lock for writing, holding every
// thread's page faults back, and one mapping a thread put the threads in
// line behind each other. A range of it is unmapped alone, as one mapped
// alone is.
std::size_t ranges_a_mapping() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 1, 64);
}

Region* take_region() {
  std::lock_guard lock(g_mu);
  if (g_holders == 0) return nullptr;
  if (g_parked.empty()) {
    const int prot = PROT_READ | PROT_WRITE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    std::size_t count = ranges_a_mapping();
    void* at = ::mmap(nullptr, count * g_reserve, prot, flags, -1, 0);
    if (at == MAP_FAILED && count > 1) {
      count = 1;
      at = ::mmap(nullptr, g_reserve, prot, flags, -1, 0);
    }
    if (at == MAP_FAILED) return nullptr;
    for (std::size_t i = count; i-- > 0;) {
      auto* r = new Region;
      r->reserve = g_reserve;
      r->base = r->top = r->touched = static_cast<char*>(at) + i * g_reserve;
      g_mapped += g_reserve;
      g_parked.push_back(r);
    }
  }
  Region* r = g_parked.back();
  g_parked.pop_back();
  return r;
}

void give_back(Region* r) {
  TESSARIN_POISON(r->base, static_cast<std::size_t>(r->touched - r->base));
  r->top = r->base;
  r->spilled = false;
  if (static_cast<std::size_t>(r->touched - r->base) > kKeepResident) {
    platform::discard_pages(r->base + kKeepResident, static_cast<std::size_t>(r->touched - r->base) - kKeepResident);
    r->touched = r->base + kKeepResident;
  }
  std::lock_guard lock(g_mu);
  if (g_holders == 0) {
    unmap(r);
  } else {
    g_parked.push_back(r);
  }
}

}  // namespace

LoadParseArenas::LoadParseArenas() {
  (void)g_installed;
  std::lock_guard lock(g_mu);
  ++g_holders;
}

LoadParseArenas::~LoadParseArenas() {
  std::lock_guard lock(g_mu);
  if (--g_holders > 0) return;
  for (Region* r : g_parked) unmap(r);
  g_parked.clear();
}

FileParseArena::FileParseArena(bool wanted) {
  if (!wanted || tl_region != nullptr) return;
  region_ = take_region();
  tl_region = region_;
}

FileParseArena::~FileParseArena() {
  if (region_ == nullptr) return;
  tl_region = nullptr;
  tl_held -= static_cast<std::int64_t>(region_->top - region_->base);
  give_back(region_);
}

bool FileParseArena::spilled() const { return region_ != nullptr && region_->spilled; }

FileParseArena::Allocating::Allocating(const FileParseArena& arena) : was_(tl_allocating) {
  tl_allocating = arena.open();
}

FileParseArena::Allocating::~Allocating() { tl_allocating = was_; }

void set_parse_arena_reserve(std::size_t bytes) {
  std::lock_guard lock(g_mu);
  g_reserve = bytes == 0 ? kDefaultReserve : (bytes + 4095) / 4096 * 4096;
}

std::int64_t tree_sitter_bytes_held() { return tl_held; }

std::size_t parse_arena_mapped_bytes() {
  std::lock_guard lock(g_mu);
  return g_mapped;
}

}  // namespace tessarin::parsing
