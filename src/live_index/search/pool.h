// The search pool that the search engines share (one per process, created on
// first use) and the per-file helpers that every engine applies alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "live_index/search/records.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::search {

// Which pool a search runs on: structural matching has a pool of its own, so
// that a costly pattern never holds up the other searches.
enum class SearchPool : std::uint8_t { Shared, Structural };

// Runs fn(0) … fn(n-1), on the search pool when `parallel` and the pool can
// be had, else on the calling thread, and waits.
void run_parallel(std::size_t n, bool parallel, const std::function<void(std::size_t)>& fn,
                  SearchPool which = SearchPool::Shared);

// The pool's thread count (1 when the pool cannot be had).
std::size_t search_thread_count();

// Makes the pool now, each thread with its heap (a thread's first
// allocation makes one): the first search otherwise starts them itself.
void start_search_pool();

// Splits [0, n) into about `per_thread` chunks per pool thread (one chunk
// when not parallel) and runs fn(chunk, begin, end) for each; returns the
// number of chunks, so callers can keep one result slot per chunk.
std::size_t chunk_count(std::size_t n, bool parallel, std::size_t per_thread);
void run_chunks(std::size_t n, std::size_t chunks, bool parallel,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& fn);

// The deepest symbol whose 0-based line range holds `line` (the later one
// among equals).
std::optional<EnclosingSymbol> enclosing_symbol(const IndexedFile& file, std::uint64_t line);

struct TestLineRange {
  std::uint32_t first;
  std::uint32_t last;
};
// The line ranges of the modules named "tests" (Rust's test modules).
std::vector<TestLineRange> rust_test_module_ranges(const IndexedFile& file);

}  // namespace tessarin::live_index::search
