#include "live_index/persist/body_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "live_index/build/indexing_pool.h"
#include "live_index/persist/codec.h"

namespace tessarin::live_index::persist {

void Piece::prepend(std::string_view s) {
  bytes_.insert(0, s);
  for (auto& [place, view] : lent_) place += s.size();
}

namespace {

constexpr std::uint64_t kBlock = kSnapshotBlockBytes;

// Hands runs of parts to the sink in order: on its own thread when it has
// one (the caller goes on encoding), else right away on the caller's.
class RunWriter {
 public:
  RunWriter(const PartsSink& sink, bool threaded) : sink_(sink) {
    if (!threaded) return;
    try {
      thread_.emplace([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller writes.
    }
  }
  ~RunWriter() { close(); }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // The views hold until written() has reached `end`.
  void put(std::vector<std::string_view> run, std::uint64_t end) {
    if (!thread_) {
      deliver(run);
      std::lock_guard lock(mu_);
      written_ = end;
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::move(run), end);
    }
    cv_.notify_all();
  }
  bool ok() {
    std::lock_guard lock(mu_);
    return !stopped_;
  }
  std::uint64_t written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  void wait_written(std::uint64_t through) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ >= through || stopped_; });
  }
  // Everything queued has gone out (or the sink stopped); rethrows the sink's exception.
  void close() {
    if (thread_) {
      {
        std::lock_guard lock(mu_);
        closing_ = true;
      }
      cv_.notify_all();
      thread_.reset();
    }
  }
  void rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void deliver(const std::vector<std::string_view>& run) {
    if (!ok()) return;
    bool refused = false;
    try {
      refused = !sink_(std::span<const std::string_view>(run));
    } catch (...) {
      refused = true;
      failure_ = std::current_exception();
    }
    if (refused) {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [run, end] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      deliver(run);
      lock.lock();
      written_ = end;
      cv_.notify_all();
    }
  }

  const PartsSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<std::string_view>, std::uint64_t>> queue_;
  std::uint64_t written_ = 0;
  bool stopped_ = false;
  bool closing_ = false;
  std::exception_ptr failure_;  // the writer's, read once it has ended
  std::optional<std::jthread> thread_;  // last: joined before the rest goes
};

struct Part {
  std::uint64_t at;
  std::string_view view;
  std::uint64_t end() const { return at + view.size(); }
};

// The digest of the body's bytes [a, z) from the parts that hold them.
hash::Sha256Digest digest_of(const std::deque<Part>& parts, std::uint64_t a, std::uint64_t z) {
  auto it = std::upper_bound(parts.begin(), parts.end(), a, [](std::uint64_t v, const Part& p) { return v < p.end(); });
  if (it->at <= a && it->end() >= z) return hash::sha256_digest(it->view.substr(a - it->at, z - a));
  hash::Sha256Stream s;
  for (std::uint64_t at = a; at < z; ++it) {
    const std::uint64_t from = at - it->at;
    const std::uint64_t take = std::min<std::uint64_t>(it->view.size() - from, z - at);
    s.update(it->view.substr(from, take));
    at += take;
  }
  return s.finish();
}

}  // namespace

std::optional<BodyEnd> stream_body(const BodyPlan& plan, const PartsSink& sink, bool parallel) {
  IndexingPool* pool = nullptr;
  if (parallel) {
    try {
      pool = &indexing_pool();
    } catch (const InternalError&) {
      // No pool to be had: encode and hash here.
    }
  }
  auto run = [&](std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (pool != nullptr) return pool->parallel_for(n, fn);
    for (std::size_t i = 0; i < n; ++i) fn(i);
  };

  // Pieces live until their bytes are both written and hashed.
  struct Live {
    std::unique_ptr<Piece> piece;
    std::uint64_t end;
  };
  std::deque<Live> live;
  std::deque<Part> parts;
  std::vector<std::unique_ptr<Piece>> spare;
  std::vector<hash::Sha256Digest> digests;
  std::uint64_t total = 0;
  std::uint64_t hashed = 0;  // blocks
  std::uint64_t wave_before = 0;  // where the wave before the last one queued ends
  RunWriter writer(sink, pool != nullptr);

  for (std::size_t next = 0;;) {
    std::size_t end = next;
    for (std::uint64_t est = 0; end < plan.pieces && (end == next || (end - next < plan.wave_pieces && est < plan.wave_bytes));
         ++end)
      est += plan.estimate(end);
    const bool last = next == plan.pieces;
    const std::uint64_t blocks_to = last ? (total + kBlock - 1) / kBlock : total / kBlock;
    std::vector<std::unique_ptr<Piece>> made(end - next);
    for (auto& p : made) {
      if (spare.empty()) {
        p = std::make_unique<Piece>();
      } else {
        p = std::move(spare.back());
        spare.pop_back();
      }
    }
    const std::uint64_t first_block = hashed;
    digests.resize(blocks_to);
    // The wave's pieces, the longer work, go first; then the blocks whose
    // bytes the waves before gave.
    run(made.size() + (blocks_to - first_block), [&](std::size_t i) {
      if (i < made.size()) return plan.produce(next + i, *made[i]);
      const std::uint64_t b = first_block + (i - made.size());
      digests[b] = digest_of(parts, b * kBlock, std::min(total, (b + 1) * kBlock));
    });
    hashed = blocks_to;
    if (last) break;

    std::vector<std::string_view> out;
    for (auto& p : made) {
      p->for_each_part([&](std::string_view v) {
        parts.push_back({total, v});
        total += v.size();
        out.push_back(v);
      });
      live.push_back({std::move(p), total});
    }
    const std::uint64_t wave_end = total;
    if (!out.empty()) writer.put(std::move(out), wave_end);
    next = end;
    // Two waves at most wait for the writer while the next one is made.
    writer.wait_written(wave_before);
    wave_before = wave_end;
    if (!writer.ok()) break;
    const std::uint64_t done = std::min(writer.written(), hashed * kBlock);
    while (!live.empty() && live.front().end <= done) {
      live.front().piece->clear();
      if (spare.size() < 2 * plan.wave_pieces) spare.push_back(std::move(live.front().piece));
      live.pop_front();
    }
    while (!parts.empty() && parts.front().end() <= done) parts.pop_front();
  }
  writer.close();
  writer.rethrow();
  if (!writer.ok()) return std::nullopt;
  BodyEnd out;
  out.bytes = total;
  out.digest = hash::sha256_digest(
      std::string_view(reinterpret_cast<const char*>(digests.data()), digests.size() * sizeof(hash::Sha256Digest)));
  return out;
}

}  // namespace tessarin::live_index::persist
