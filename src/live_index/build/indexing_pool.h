// The process-wide indexing pool (created on first use, threads named
// "tessarin-index-N" with an explicit stack size) and the in-flight byte
// budget that bounds how many bytes of large files a load holds at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/release_storage.h"
#include "discovery/walker.h"

namespace tessarin::live_index {

struct ThreadStart;

inline constexpr std::uint64_t kDefaultStackBytes = 4194304;
inline constexpr std::uint64_t kMinimumStackBytes = 3145728;
inline constexpr std::uint64_t kDefaultInflightBytes = 536870912;
inline constexpr std::uint64_t kBudgetThresholdBytes = 262144;
// How far a load beside serving makes each of its threads' heaps writable
// ahead (platform::make_thread_heap_writable_ahead): past what one thread
// of a rebuild of a 10K-file tree holds at its peak.
inline constexpr std::size_t kLoadHeapAheadBytes = std::size_t{32} << 20;

// Raised for the pool's and the budget's internal failures; it aborts the
// whole load or rebuild that ran into it.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IndexingPool {
 public:
  // Threads are named "{name_prefix}-N"; `background` threads give way to
  // the process's other threads.
  IndexingPool(std::size_t threads, std::uint64_t stack_bytes, std::string name_prefix = "tessarin-index",
               bool background = false);  // throws InternalError
  ~IndexingPool();
  IndexingPool(const IndexingPool&) = delete;
  IndexingPool& operator=(const IndexingPool&) = delete;

  std::size_t thread_count() const { return threads_.size(); }
  bool background() const { return background_; }
  std::uint64_t stack_bytes() const { return stack_bytes_; }

  // Runs fn(0) … fn(n-1) on the pool and waits. From a pool thread, or in a
  // child forked since the pool started, the steps run right there. The
  // first exception of any item is rethrown.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);
  // fn(i) for every i < sizes.size(), handed out largest size first (ties
  // in index order, as largest_first_order gives them): a large item handed
  // out late keeps one thread busy while the rest stand idle.
  void parallel_for_largest_first(const std::vector<std::uint64_t>& sizes, const std::function<void(std::size_t)>& fn);
  // The same on at most one thread fewer than the process has cores (at
  // least one): for a pass that runs while answers are served. Spread over
  // every core, its threads leave an answering thread that wakes nowhere
  // to run but behind one of them, until that one's time slice ends.
  void parallel_for_leaving_a_core(std::size_t n, const std::function<void(std::size_t)>& fn);

  // Parallel map with the results in input order.
  template <typename T, typename F>
  auto map(const std::vector<T>& items, F&& fn) -> std::vector<decltype(fn(items[0]))> {
    using R = decltype(fn(items[0]));
    std::vector<std::optional<R>> slots(items.size());
    parallel_for(items.size(), [&](std::size_t i) { slots[i].emplace(fn(items[i])); });
    std::vector<R> out;
    out.reserve(items.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }

  static bool on_pool_thread();

  // Every thread of every pool gives its allocator arena's free end back
  // (platform::release_thread_memory) the next time it is between items:
  // memory a pool thread took and another thread freed (a closed
  // project's records) goes back into that thread's arena, which only
  // that thread can trim. Each thread then ends, so that its thread-local
  // state and its stack go too: a pool with work left hands the place to a
  // fresh thread, an idle one leaves it empty until its next job starts a
  // thread there. Returns once every thread has trimmed and the ended ones
  // are joined, or after a few seconds (a thread busy with a long item
  // trims when it is done); idle threads wake for it.
  static void release_every_thread_memory();
  // The same for this pool's threads alone: other pools' threads, ready
  // for their next request (the search pool's), are left as they are.
  void release_thread_memory_here();

 private:
  struct Job;
  static void* thread_main(void* arg);
  // Starts a thread of this pool for `start`: its pthread_t, or nothing
  // when none could start.
  std::optional<unsigned long> start_thread(const ThreadStart& start);
  void worker_loop(std::size_t index, std::uint64_t trims_seen);
  // Under mu_: starts the thread that takes `index`'s place once the
  // calling one has ended; false when none could start.
  bool hand_over(std::size_t index, std::uint64_t trims, std::uint64_t trims_seen);
  // Under mu_: starts a thread in each empty place; false when the pool
  // has no thread at all after it.
  bool fill_empty_places();
  // Under mu_: the threads that left their place empty and are not joined yet.
  std::vector<unsigned long> take_ended();
  // The work of the two above for `which`, with the pools' lock held.
  static void release_threads_memory(const std::vector<IndexingPool*>& which, std::unique_lock<std::mutex>& pools);

  std::uint64_t stack_bytes_;
  std::string name_prefix_;
  bool background_;
  int owner_;                           // the process whose threads these are
  std::vector<unsigned long> threads_;  // pthread_t, 0 for an empty place; a place changes hands under mu_
  std::vector<unsigned long> ended_;    // under mu_: left their place empty, to be joined
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Job>> jobs_;
  // Jobs in jobs_ not behind others; changed under mu_, read without it
  // between the steps of a job that is.
  std::atomic<std::size_t> ahead_jobs_{0};
  bool stopping_ = false;
  // release_every_thread_memory calls seen by this pool; changed under mu_,
  // read without it between the items of a run.
  std::atomic<std::uint64_t> trim_requests_{0};
};

// The indices of `sizes`, largest size first, ties in index order.
std::vector<std::size_t> largest_first_order(const std::vector<std::uint64_t>& sizes);

// The pool of the process, created on the first call (throws InternalError
// "indexing thread pool should initialize" when it cannot be built; the next
// call tries again).
IndexingPool& indexing_pool();

// The pool for a rebuild while another version answers requests: one thread
// fewer than the usable cores (at least one), each giving way to the threads
// that answer, so that the served index stays responsive. Created on first
// use; throws InternalError like indexing_pool().
IndexingPool& rebuild_pool();

// While alive, indexing_pool() on this thread is `pool` (a rebuild's work
// goes to the rebuild pool without threading it through every step).
class ScopedIndexingPool {
 public:
  explicit ScopedIndexingPool(IndexingPool& pool);
  ~ScopedIndexingPool();
  ScopedIndexingPool(const ScopedIndexingPool&) = delete;
  ScopedIndexingPool& operator=(const ScopedIndexingPool&) = delete;

 private:
  IndexingPool* previous_;
};

// While alive, the steps this thread hands any pool go behind the steps
// other threads hand it: a pool thread takes them only when no other job
// has steps left, and leaves them between two steps once one comes. Work
// that must be done by the same moment as another's, which has steps on
// one thread between its runs on the pool, then fills the pool around
// those runs instead of every one of them waiting behind it.
class BehindOtherSteps {
 public:
  BehindOtherSteps();
  ~BehindOtherSteps();
  BehindOtherSteps(const BehindOtherSteps&) = delete;
  BehindOtherSteps& operator=(const BehindOtherSteps&) = delete;

 private:
  bool previous_;
};

// Whether the calling thread's load runs beside serving: on a pool that
// gives way to the answering threads (a ScopedIndexingPool of one in force).
bool loading_beside_serving();
// The calling thread's heap made writable ahead (kLoadHeapAheadBytes), as a
// pool giving way to the answers makes its threads': what a load's thread
// allocates beside serving then takes no memory-map lock.
void make_load_heap_writable_ahead();

// `fn` on a thread of its own, beside what the caller does next, or right
// here when no thread can be started. join() waits for it and rethrows what
// it threw, whichever way it ran; the destructor only waits.
class BesideTask {
 public:
  template <typename F>
  explicit BesideTask(F&& fn) {
    auto run = [this, fn = std::forward<F>(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      thread_ = std::jthread(std::move(run));
    } catch (const std::system_error&) {
      run();
    }
  }
  BesideTask(const BesideTask&) = delete;  // the thread writes failed_ in place
  BesideTask& operator=(const BesideTask&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  std::exception_ptr failed_;
  std::jthread thread_;  // last: destroyed (joined) before failed_
};

// Hands each of `items` to `release` on the pool, a run of them a task, then
// frees the vector's own storage: a large build's transients freed on one
// thread held the pool idle for milliseconds.
template <typename T, typename Release>
void release_on_pool(std::vector<T>& items, IndexingPool& pool, Release&& release) {
  constexpr std::size_t kRun = 256;
  pool.parallel_for((items.size() + kRun - 1) / kRun, [&](std::size_t r) {
    for (std::size_t i = r * kRun; i < std::min(items.size(), (r + 1) * kRun); ++i) release(items[i]);
  });
  common::release_storage(items);
}

// Sets `options` to read a walk's folders on indexing_pool() as this
// thread sees it now.
void use_indexing_pool(discovery::WalkOptions& options);

// Configuration rules, exposed for tests.
struct StackSizeChoice {
  std::uint64_t bytes;
  enum class Warning { none, too_small, invalid } warning = Warning::none;
};
StackSizeChoice choose_stack_size(const std::optional<std::string>& value);
std::size_t choose_thread_count(const std::optional<std::string>& primary, const std::optional<std::string>& older,
                                std::size_t logical_processors);
std::uint64_t choose_inflight_capacity(const std::optional<std::string>& value);

class InflightBudget;

// Holds an amount taken from a budget; dropping it gives the amount back.
class InflightBudgetGuard {
 public:
  InflightBudgetGuard(std::shared_ptr<InflightBudget> budget, std::uint64_t amount)
      : budget_(std::move(budget)), amount_(amount) {}
  ~InflightBudgetGuard();
  InflightBudgetGuard(InflightBudgetGuard&& o) noexcept : budget_(std::move(o.budget_)), amount_(o.amount_) {}
  InflightBudgetGuard(const InflightBudgetGuard&) = delete;
  InflightBudgetGuard& operator=(const InflightBudgetGuard&) = delete;
  std::uint64_t amount() const { return amount_; }

 private:
  std::shared_ptr<InflightBudget> budget_;
  std::uint64_t amount_;
};

class InflightBudget {
 public:
  explicit InflightBudget(std::uint64_t capacity) : available_(capacity), capacity_(capacity) {}
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t available() const;

 private:
  friend InflightBudgetGuard acquire_inflight_budget(const std::shared_ptr<InflightBudget>&, std::uint64_t);
  friend std::optional<InflightBudgetGuard> try_acquire_inflight_budget(const std::shared_ptr<InflightBudget>&,
                                                                        std::uint64_t);
  friend void release_inflight_budget(InflightBudget&, std::uint64_t);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t available_;
  const std::uint64_t capacity_;
};

std::shared_ptr<InflightBudget> new_inflight_budget(std::uint64_t capacity);
// Waits for room; takes min(size, capacity), at least 1.
InflightBudgetGuard acquire_inflight_budget(const std::shared_ptr<InflightBudget>& budget, std::uint64_t size);
// The same amount when there is room now; nothing, and no wait, otherwise.
std::optional<InflightBudgetGuard> try_acquire_inflight_budget(const std::shared_ptr<InflightBudget>& budget,
                                                               std::uint64_t size);
void release_inflight_budget(InflightBudget& budget, std::uint64_t amount);

struct BudgetedRead {
  std::string content;
  std::optional<InflightBudgetGuard> guard;
  struct timespec modified {};  // the file's, as it was opened
};
// Files above 256 KiB (by the walk's `size`) are read under the budget.
Result<BudgetedRead> read_file_with_budget(const std::shared_ptr<InflightBudget>& budget,
                                           const std::filesystem::path& path, std::uint64_t size);

}  // namespace tessarin::live_index
