/*
 * Spreads search work over lazily made thread pools and reads facts from a file's symbol list.
 * run_parallel groups items into chunks itself, while chunk_count and run_chunks let a caller keep
 * a result slot per chunk; both ways fall back to a plain loop on the calling thread when no pool
 * can be had. Each pool lives in a function-local static behind its own mutex.
 */
#include "live_index/search/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "live_index/build/indexing_pool.h"
#include "platform/threads.h"

namespace tessarin::live_index::search {

namespace {

// The caller holds the mutex that guards `pool`. The returned pointer is used after that lock is
// released, which relies on a pool, once made, not being reset or replaced.
IndexingPool* make_pool(std::unique_ptr<IndexingPool>& pool, std::size_t threads, const char* name) {
  if (!pool) {
    try {
      pool = std::make_unique<IndexingPool>(threads, kDefaultStackBytes, name);
    } catch (const InternalError&) {
      return nullptr;  // scan on the caller's thread; the next search tries again
    }
  }
  return pool.get();
}

IndexingPool* search_pool() {
  static std::mutex mu;
  static std::unique_ptr<IndexingPool> pool;
  std::lock_guard lock(mu);
  // Threads past the cores this process may use only take turns.
  return make_pool(pool, platform::usable_cpus(), "tessarin-search");
}

// Half the cores: structural searches share them and leave the rest free.
IndexingPool* structural_pool() {
  static std::mutex mu;
  static std::unique_ptr<IndexingPool> pool;
  std::lock_guard lock(mu);
  // On a single core the halving gives 0, so the count is raised to one thread.
  return make_pool(pool, std::max<std::size_t>(1, platform::usable_cpus() / 2), "tessarin-struct");
}

}  // namespace

void run_parallel(std::size_t n, bool parallel, const std::function<void(std::size_t)>& fn, SearchPool which) {
  IndexingPool* pool = nullptr;
  if (parallel && n > 1) pool = which == SearchPool::Structural ? structural_pool() : search_pool();
  if (pool == nullptr) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Chunks keep the pool's hand-out lock off the per-file path.
  const std::size_t chunk = std::max<std::size_t>(1, n / (pool->thread_count() * 16));
  const std::size_t chunks = (n + chunk - 1) / chunk;
  pool->parallel_for(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * chunk);
    for (std::size_t i = c * chunk; i < end; ++i) fn(i);
  });
}

std::size_t search_thread_count() {
  IndexingPool* pool = search_pool();
  return pool != nullptr ? pool->thread_count() : 1;
}

void start_search_pool() {
  IndexingPool* pool = search_pool();
  if (pool == nullptr) return;
  // A few items a thread, each holding a block while the others are handed
  // out: most threads then take one and make their heap.
  static std::atomic<char*> seen{nullptr};  // keeps the block from being elided
  pool->parallel_for(pool->thread_count() * 2, [](std::size_t) {
    const std::unique_ptr<char[]> block(new char[256]);
    seen.store(block.get(), std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
}

// The result is meant to be passed to run_chunks with the same `n`. Capping at `n` avoids empty
// chunks: 5 items on 4 threads with per_thread 2 give 5 chunks, not 8.
std::size_t chunk_count(std::size_t n, bool parallel, std::size_t per_thread) {
  if (n == 0) return 0;
  IndexingPool* pool = parallel && n > 1 ? search_pool() : nullptr;
  if (pool == nullptr) return 1;
  return std::min(n, pool->thread_count() * std::max<std::size_t>(1, per_thread));
}

void run_chunks(std::size_t n, std::size_t chunks, bool parallel,
                const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) {
  if (chunks == 0) return;
  // Neighbouring chunks share a bound, so the ranges cover [0, n) without gap or overlap. Ten
  // items in 4 chunks give 0-2, 2-5, 5-7 and 7-10, ends excluded.
  auto bounds = [&](std::size_t c) { return std::pair{n * c / chunks, n * (c + 1) / chunks}; };
  IndexingPool* pool = parallel && chunks > 1 ? search_pool() : nullptr;
  if (pool == nullptr) {
    for (std::size_t c = 0; c < chunks; ++c) {
      auto [b, e] = bounds(c);
      fn(c, b, e);
    }
    return;
  }
  pool->parallel_for(chunks, [&](std::size_t c) {
    auto [b, e] = bounds(c);
    fn(c, b, e);
  });
}

std::optional<EnclosingSymbol> enclosing_symbol(const IndexedFile& file, std::uint64_t line) {
  const parsing::SymbolRecord* best = nullptr;
  for (const auto& s : file.symbols) {
    if (line < s.line_start || line > s.line_end) continue;
    if (best == nullptr || s.depth >= best->depth) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  // `best` points into the file's symbol list; the name and kind word are copied so that the
  // result does not depend on it.
  return EnclosingSymbol{best->name, std::string(parsing::symbol_kind_word(best->kind)), best->line_start,
                         best->line_end};
}

std::vector<TestLineRange> rust_test_module_ranges(const IndexedFile& file) {
  std::vector<TestLineRange> out;
  for (const auto& s : file.symbols) {
    if (s.name == "tests" && s.kind == parsing::SymbolKind::Module) out.push_back({s.line_start, s.line_end});
  }
  return out;
}

}  // namespace tessarin::live_index::search
