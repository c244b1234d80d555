#include "live_index/build/indexing_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "observability/log.h"
#include "parsing/name_lookup.h"
#include "platform/heap_growth_ahead.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/project_file.h"
#include "platform/threads.h"

namespace tessarin::live_index {
namespace {

constexpr const char* kStackEnv = "TESSARIN_INDEXING_THREAD_STACK_BYTES";
constexpr const char* kTarget = "tessarin::live_index::pool";

thread_local bool tls_on_pool = false;
thread_local IndexingPool* tls_pool_override = nullptr;
thread_local bool tls_behind = false;

std::optional<std::uint64_t> parse_u64(std::string_view s, std::string* error = nullptr) {
  return text::parse_u64(s, error);
}

}  // namespace

StackSizeChoice choose_stack_size(const std::optional<std::string>& value) {
  if (!value) return {kDefaultStackBytes};
  std::string err;
  auto n = parse_u64(*value, &err);
  if (!n) {
    log::warn(kTarget, "invalid indexing thread stack size; using default",
              {{"env", kStackEnv}, {"value", *value}, {"error", err}, {"default", kDefaultStackBytes}});
    return {kDefaultStackBytes, StackSizeChoice::Warning::invalid};
  }
  if (*n < kMinimumStackBytes) {
    log::warn(kTarget, "indexing thread stack size too small; using Windows minimum",
              {{"env", kStackEnv}, {"requested", *n}, {"minimum", kMinimumStackBytes}});
    return {kMinimumStackBytes, StackSizeChoice::Warning::too_small};
  }
  return {*n};
}

std::size_t choose_thread_count(const std::optional<std::string>& primary, const std::optional<std::string>& older,
                                std::size_t logical_processors) {
  std::size_t cpus = logical_processors == 0 ? 1 : logical_processors;
  std::size_t count = cpus;
  if (auto n = primary ? parse_u64(*primary) : std::nullopt) {
    count = *n == 0 ? cpus : static_cast<std::size_t>(std::min<std::uint64_t>(*n, 65535));
  } else if (auto m = older ? parse_u64(*older) : std::nullopt; m && *m > 0) {
    count = static_cast<std::size_t>(std::min<std::uint64_t>(*m, 65535));
  }
  return std::min<std::size_t>(count, 65535);
}

std::uint64_t choose_inflight_capacity(const std::optional<std::string>& value) {
  if (!value) return kDefaultInflightBytes;
  std::string_view s = *value;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto n = parse_u64(s);
  if (!n || *n == 0) return kDefaultInflightBytes;
  return *n;
}

// ---- pool ----

struct IndexingPool::Job {
  bool behind = false;  // BehindOtherSteps
  std::size_t n;
  const std::function<void(std::size_t)>* fn;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // guarded by the pool's mutex
  std::exception_ptr error;
  std::condition_variable finished;
};

namespace {
// The pools alive, for release_every_thread_memory, and the trims their
// threads still owe it.
std::mutex g_pools_mu;
std::condition_variable g_trims_cv;
std::vector<IndexingPool*> g_pools;
std::uint64_t g_trims_owed = 0;
constexpr auto kTrimWaitAtMost = std::chrono::seconds(5);

void trims_done(std::uint64_t n) {
  {
    std::lock_guard lock(g_pools_mu);
    g_trims_owed -= std::min(g_trims_owed, n);
  }
  g_trims_cv.notify_all();
}
}  // namespace

struct ThreadStart {
  IndexingPool* pool;
  std::size_t index;
  // Set for a thread that takes another's place: the one it joins and the
  // trims it owes for it.
  std::optional<pthread_t> predecessor;
  std::uint64_t trims = 0;
  // The requests answered before it started: none for the pool's first
  // threads, which start before the pool can be asked.
  std::uint64_t trims_seen = 0;
};

IndexingPool::IndexingPool(std::size_t threads, std::uint64_t stack_bytes, std::string name_prefix, bool background)
    : stack_bytes_(stack_bytes), name_prefix_(std::move(name_prefix)), background_(background), owner_(::getpid()) {
  for (std::size_t i = 0; i < threads; ++i) {
    const std::optional<unsigned long> t = start_thread(ThreadStart{this, i, std::nullopt, 0, 0});
    if (!t) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      cv_.notify_all();
      for (auto th : threads_) pthread_join(static_cast<pthread_t>(th), nullptr);
      throw InternalError("indexing thread pool should initialize");
    }
    threads_.push_back(*t);
  }
  std::lock_guard lock(g_pools_mu);
  g_pools.push_back(this);
}

void IndexingPool::release_every_thread_memory() {
  std::unique_lock pools(g_pools_mu);
  release_threads_memory(g_pools, pools);
}

void IndexingPool::release_thread_memory_here() {
  std::unique_lock pools(g_pools_mu);
  release_threads_memory({this}, pools);
}

void IndexingPool::release_threads_memory(const std::vector<IndexingPool*>& which,
                                          std::unique_lock<std::mutex>& pools) {
  for (IndexingPool* pool : which) {
    {
      std::lock_guard lock(pool->mu_);
      ++pool->trim_requests_;
      g_trims_owed += static_cast<std::uint64_t>(
          std::count_if(pool->threads_.begin(), pool->threads_.end(), [](unsigned long t) { return t != 0; }));
    }
    pool->cv_.notify_all();
  }
  // A thread busy with a long item trims once it is between items; a pool
  // thread asking would wait on itself.
  if (tls_on_pool) return;
  g_trims_cv.wait_for(pools, kTrimWaitAtMost, [] { return g_trims_owed == 0; });
  // Joined, an ended thread's stack goes; its last steps may still need
  // the lock held here.
  std::vector<unsigned long> ended;
  for (IndexingPool* pool : which) {
    std::lock_guard lock(pool->mu_);
    for (unsigned long t : pool->take_ended()) ended.push_back(t);
  }
  pools.unlock();
  for (unsigned long t : ended) pthread_join(static_cast<pthread_t>(t), nullptr);
}

std::vector<unsigned long> IndexingPool::take_ended() { return std::exchange(ended_, {}); }

IndexingPool::~IndexingPool() {
  {
    std::lock_guard pools(g_pools_mu);
    std::erase(g_pools, this);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::vector<unsigned long> ended;
  {
    std::lock_guard lock(mu_);
    ended = take_ended();
  }
  for (auto t : threads_)
    if (t != 0) pthread_join(static_cast<pthread_t>(t), nullptr);
  for (auto t : ended) pthread_join(static_cast<pthread_t>(t), nullptr);
}

void* IndexingPool::thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (start->predecessor) {
    // Its end freed its thread-local state and handed its allocator cache
    // back to the arena this thread takes over: trim that now.
    pthread_join(*start->predecessor, nullptr);
    platform::release_thread_memory();
    trims_done(start->trims);
  }
  start->pool->worker_loop(start->index, start->trims_seen);
  return nullptr;
}

std::optional<unsigned long> IndexingPool::start_thread(const ThreadStart& start) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, static_cast<std::size_t>(stack_bytes_));
  // A new thread takes its starter's policy, and the pool is started from
  // blocking threads that yield on wake-up: every parse and walk step would
  // then wait for a busy core's slice to end after each hand-off. The pool's
  // threads start at the normal policy whoever starts them.
  sched_param normal{};
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  pthread_attr_setschedparam(&attr, &normal);
  pthread_t t;
  auto* owned = new ThreadStart(start);
  const int rc = pthread_create(&t, &attr, &IndexingPool::thread_main, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete owned;
    return std::nullopt;
  }
  return static_cast<unsigned long>(t);
}

bool IndexingPool::hand_over(std::size_t index, std::uint64_t trims, std::uint64_t trims_seen) {
  const std::optional<unsigned long> t = start_thread(ThreadStart{this, index, ::pthread_self(), trims, trims_seen});
  if (!t) return false;
  threads_[index] = *t;
  return true;
}

bool IndexingPool::fill_empty_places() {
  bool any = false;
  for (std::size_t index = 0; index < threads_.size(); ++index) {
    if (threads_[index] == 0) {
      // Requests made before it started are not its to answer.
      const std::optional<unsigned long> t =
          start_thread(ThreadStart{this, index, std::nullopt, 0, trim_requests_.load()});
      if (!t) continue;
      threads_[index] = *t;
    }
    any = true;
  }
  return any;
}

bool IndexingPool::on_pool_thread() { return tls_on_pool; }

void IndexingPool::worker_loop(std::size_t index, std::uint64_t trims_seen) {
  tls_on_pool = true;
  platform::set_thread_name(fmt::format("{}-{}", name_prefix_, index));
  if (background_) {
    platform::lower_thread_priority();
    // Its heap grown page by page beside serving, each step would take the
    // memory-map lock for writing at this thread's low priority, and every
    // answering thread's own growth and faults would queue behind it.
    make_load_heap_writable_ahead();
  }
  std::unique_lock lock(mu_);
  // Counted from the thread's start, not from when it first runs: a request
  // made in between is still this thread's to answer.
  std::uint64_t seen = trims_seen;
  parsing::keep_recent_names();
  for (;;) {
    // An idle thread keeps no names for the next file: a finished load's
    // threads hold none of that room while the project is served. The
    // pages go back outside the pool's lock, so that threads taking jobs
    // do not wait behind an unmap.
    if (jobs_.empty()) {
      lock.unlock();
      parsing::drop_recent_names();
      lock.lock();
    }
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty() || seen != trim_requests_; });
    if (seen != trim_requests_) {
      const std::uint64_t owed = trim_requests_ - seen;
      seen = trim_requests_;
      // The thread's own caches (parsers, cursors, walk stacks, the
      // allocator's per-thread lists) are small blocks spread over the
      // pages a closed project's records held: only the thread's end frees
      // them all. With work waiting, a fresh thread takes its place and
      // trims once it has ended; idle, the place stays empty (a thread and
      // its stack for nothing) until the next job.
      if (!stopping_ && jobs_.empty()) {
        threads_[index] = 0;
        ended_.push_back(static_cast<unsigned long>(::pthread_self()));
        lock.unlock();
        platform::release_thread_memory();
        trims_done(owed);
        return;
      }
      if (!stopping_ && hand_over(index, owed, seen)) return;
      lock.unlock();
      platform::release_thread_memory();
      trims_done(owed);
      lock.lock();
      continue;
    }
    if (jobs_.empty()) {
      if (stopping_) return;
      continue;
    }
    // The first job not behind others, else the first one.
    std::shared_ptr<Job> job = jobs_.front();
    for (const auto& j : jobs_) {
      if (!j->behind) {
        job = j;
        break;
      }
    }
    lock.unlock();
    // Items are claimed off the counter without the pool's lock: taken for
    // each item, it was where every thread waited once items are small
    // (a stat, a record's decode). A trim request still ends the run
    // between two items.
    std::size_t ran = 0;
    std::exception_ptr err;
    for (std::size_t i = job->next.fetch_add(1); i < job->n; i = job->next.fetch_add(1)) {
      try {
        (*job->fn)(i);
      } catch (...) {
        if (!err) err = std::current_exception();
      }
      ++ran;
      if (seen != trim_requests_.load(std::memory_order_relaxed)) break;
      if (job->behind && ahead_jobs_.load(std::memory_order_relaxed) != 0) break;
    }
    lock.lock();
    // All items handed out: stop offering this job.
    if (job->next.load() >= job->n) {
      if (auto at = std::find(jobs_.begin(), jobs_.end(), job); at != jobs_.end()) {
        jobs_.erase(at);
        if (!job->behind) ahead_jobs_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (err && !job->error) job->error = err;
    job->done += ran;
    if (ran != 0 && job->done == job->n) job->finished.notify_all();
  }
}

void IndexingPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (tls_on_pool || ::getpid() != owner_) {
    // Already on an indexing thread (with its large stack), or in a forked
    // child, where the pool's threads stayed behind: run right here.
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->behind = tls_behind;
  job->n = n;
  job->fn = &fn;
  std::unique_lock lock(mu_);
  if (!fill_empty_places()) throw InternalError("indexing thread pool should initialize");
  jobs_.push_back(job);
  if (!job->behind) ahead_jobs_.fetch_add(1, std::memory_order_relaxed);
  cv_.notify_all();
  job->finished.wait(lock, [&] { return job->done == job->n; });
  lock.unlock();
  if (job->error) std::rethrow_exception(job->error);
}

std::vector<std::size_t> largest_first_order(const std::vector<std::uint64_t>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

void IndexingPool::parallel_for_largest_first(const std::vector<std::uint64_t>& sizes,
                                              const std::function<void(std::size_t)>& fn) {
  const std::vector<std::size_t> order = largest_first_order(sizes);
  parallel_for(order.size(), [&](std::size_t k) { fn(order[k]); });
}

void IndexingPool::parallel_for_leaving_a_core(std::size_t n, const std::function<void(std::size_t)>& fn) {
  const std::size_t cores = platform::usable_cpus();
  const std::size_t workers = std::min({n, thread_count(), cores > 1 ? cores - 1 : 1});
  // Each worker takes the next item as it is done with one: items of
  // uneven cost spread as they do over the whole pool.
  std::atomic<std::size_t> next{0};
  parallel_for(workers, [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  });
}

IndexingPool& rebuild_pool() {
  (void)indexing_pool();  // the same one-time set-up first
  static std::mutex mu;
  static std::unique_ptr<IndexingPool> pool;
  std::lock_guard lock(mu);
  if (!pool) {
    StackSizeChoice stack = choose_stack_size(platform::get_env(kStackEnv));
    std::size_t threads = choose_thread_count(platform::get_env("TESSARIN_INDEXING_THREADS"),
                                              platform::get_env("TESSARIN_NUM_THREADS"), platform::usable_cpus());
    // A core stays free for the answers.
    threads = std::max<std::size_t>(1, std::min(threads, platform::usable_cpus() - 1));
    pool = std::make_unique<IndexingPool>(threads, stack.bytes, "tessarin-rebuild", true);
  }
  return *pool;
}

BehindOtherSteps::BehindOtherSteps() : previous_(tls_behind) { tls_behind = true; }
BehindOtherSteps::~BehindOtherSteps() { tls_behind = previous_; }

bool loading_beside_serving() { return tls_pool_override != nullptr && tls_pool_override->background(); }

void make_load_heap_writable_ahead() { platform::make_thread_heap_writable_ahead(kLoadHeapAheadBytes); }

ScopedIndexingPool::ScopedIndexingPool(IndexingPool& pool) : previous_(tls_pool_override) { tls_pool_override = &pool; }
ScopedIndexingPool::~ScopedIndexingPool() { tls_pool_override = previous_; }

IndexingPool& indexing_pool() {
  if (tls_pool_override != nullptr) return *tls_pool_override;
  static std::mutex mu;
  static std::unique_ptr<IndexingPool> pool;
  std::lock_guard lock(mu);
  if (!pool) {
    StackSizeChoice stack = choose_stack_size(platform::get_env(kStackEnv));
    log::info(kTarget, "initializing indexing thread pool with explicit worker stack size",
              {{"stack_size", stack.bytes}, {"env", kStackEnv}});
    std::size_t threads = choose_thread_count(platform::get_env("TESSARIN_INDEXING_THREADS"),
                                              platform::get_env("TESSARIN_NUM_THREADS"), platform::usable_cpus());
    pool = std::make_unique<IndexingPool>(threads, stack.bytes);  // throws; the next call retries
  }
  return *pool;
}

// ---- budget ----

std::uint64_t InflightBudget::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::shared_ptr<InflightBudget> new_inflight_budget(std::uint64_t capacity) {
  return std::make_shared<InflightBudget>(capacity);
}

InflightBudgetGuard acquire_inflight_budget(const std::shared_ptr<InflightBudget>& budget, std::uint64_t size) {
  std::uint64_t amount = std::max<std::uint64_t>(1, std::min(size, budget->capacity_));
  std::unique_lock lock(budget->mu_);
  budget->cv_.wait(lock, [&] { return budget->available_ >= amount; });
  budget->available_ -= amount;
  return InflightBudgetGuard(budget, amount);
}

std::optional<InflightBudgetGuard> try_acquire_inflight_budget(const std::shared_ptr<InflightBudget>& budget,
                                                               std::uint64_t size) {
  std::uint64_t amount = std::max<std::uint64_t>(1, std::min(size, budget->capacity_));
  std::lock_guard lock(budget->mu_);
  if (budget->available_ < amount) return std::nullopt;
  budget->available_ -= amount;
  return InflightBudgetGuard(budget, amount);
}

void release_inflight_budget(InflightBudget& budget, std::uint64_t amount) {
  std::lock_guard lock(budget.mu_);
  budget.available_ += amount;
  budget.cv_.notify_all();
}

InflightBudgetGuard::~InflightBudgetGuard() {
  if (budget_) release_inflight_budget(*budget_, amount_);
}

void use_indexing_pool(discovery::WalkOptions& options) {
  IndexingPool& pool = indexing_pool();
  options.parallel_for = [&pool](std::size_t n, const std::function<void(std::size_t)>& fn) {
    pool.parallel_for(n, fn);
  };
  options.threads = pool.thread_count();
}

// The walk's path is canonical: a link or a FIFO swapped in after the walk
// fails the read instead of being followed or waited on.
Result<BudgetedRead> read_file_with_budget(const std::shared_ptr<InflightBudget>& budget,
                                           const std::filesystem::path& path, std::uint64_t size) {
  struct timespec modified {};
  if (size <= kBudgetThresholdBytes) {
    auto content = platform::read_project_file(path, &modified);
    if (!content) return content.error();
    return BudgetedRead{std::move(*content), std::nullopt, modified};
  }
  InflightBudgetGuard guard = acquire_inflight_budget(budget, size);
  auto content = platform::read_project_file(path, &modified);
  if (!content) return content.error();  // the guard gives the amount back here
  BudgetedRead out{std::move(*content), std::nullopt, modified};
  out.guard.emplace(std::move(guard));
  return out;
}

}  // namespace tessarin::live_index
