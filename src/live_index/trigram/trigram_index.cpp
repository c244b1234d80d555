#include "live_index/trigram/trigram_index.h"
#include "common/release_storage.h"
#include "live_index/trigram/trigram_runs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "live_index/build/indexing_pool.h"
#include "observability/log.h"

namespace tessarin::live_index {

struct FoldSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  std::shared_ptr<const PostingsDelta> folded;  // the delta the result holds
  std::shared_ptr<const PostingsBase> result;
};

namespace {

constexpr std::string_view kTarget = "tessarin::live_index::store";

std::atomic<std::size_t> g_fold_bound{256};

FoldSeams& fold_seams() {
  static FoldSeams seams;
  return seams;
}

// The fold thread's work. Its own errors end only the fold: the slot is
// marked done without a result, and the next change drops it.
void run_fold(const std::shared_ptr<FoldSlot>& slot, const std::shared_ptr<const PostingsBase>& base,
              const std::shared_ptr<const PostingsDelta>& snapshot, const std::function<void()>& before_build);

const DeltaEntry* find_delta(const PostingsDelta* delta, std::uint64_t id) {
  if (delta == nullptr) return nullptr;
  auto it =
      std::lower_bound(delta->begin(), delta->end(), id, [](const DeltaEntry& e, std::uint64_t x) { return e.id < x; });
  return it != delta->end() && it->id == id ? &*it : nullptr;
}

// Merges a base and a delta into a new base: base ids without a delta entry
// keep their lists, delta files are filed under their own trigrams.
std::shared_ptr<const PostingsBase> build_base(const PostingsBase* base, const PostingsDelta& delta) {
  std::size_t pair_count = 0;
  for (const DeltaEntry& e : delta) pair_count += e.trigrams ? e.trigrams->size() : 0;
  std::vector<std::uint64_t> pairs;  // key << 32 | id
  pairs.reserve(pair_count);
  for (const DeltaEntry& e : delta) {
    if (!e.trigrams) continue;
    for (std::uint32_t key : e.trigrams->keys()) pairs.push_back((std::uint64_t{key} << 32) | e.id);
  }
  std::sort(pairs.begin(), pairs.end());
  auto out = std::make_shared<PostingsBase>();
  if (base != nullptr) {
    out->bytes.reserve(base->bytes.size() + pairs.size() * 2);
    out->keys.reserve(base->keys.size());
  }
  PostingsWriter writer(*out);
  const std::size_t base_keys = base != nullptr ? base->keys.size() : 0;
  std::size_t bk = 0, dp = 0;
  while (bk < base_keys || dp < pairs.size()) {
    const std::uint32_t bkey = bk < base_keys ? base->keys[bk] : UINT32_MAX;
    const std::uint32_t dkey = dp < pairs.size() ? static_cast<std::uint32_t>(pairs[dp] >> 32) : UINT32_MAX;
    const std::uint32_t key = std::min(bkey, dkey);
    writer.begin_key(key);
    PostingsReader from;
    if (bkey == key) from = PostingsReader(*base, bk++);
    // Both sides ascend: merge them, leaving out base ids the delta speaks for.
    for (;;) {
      while (!from.done() && find_delta(&delta, from.id()) != nullptr) from.next();
      const bool more = dp < pairs.size() && static_cast<std::uint32_t>(pairs[dp] >> 32) == key;
      if (from.done() && !more) break;
      const std::uint32_t did = more ? static_cast<std::uint32_t>(pairs[dp] & 0xFFFFFFFFu) : UINT32_MAX;
      if (!from.done() && (!more || from.id() < did)) {
        writer.add(from.id());
        from.next();
      } else {
        writer.add(did);
        ++dp;
      }
    }
    writer.end_key();
  }
  out->keys.shrink_to_fit();
  out->counts.shrink_to_fit();
  out->starts.shrink_to_fit();
  out->skip_starts.shrink_to_fit();
  out->bytes.shrink_to_fit();
  out->skips.shrink_to_fit();
  return out;
}

// Makes the delta this version's own before a change.
PostingsDelta& own_delta(TrigramIndex& t) {
  if (!t.delta) {
    t.delta = std::make_shared<PostingsDelta>();
  } else if (t.delta.use_count() > 1) {
    t.delta = std::make_shared<PostingsDelta>(*t.delta);
  }
  return *t.delta;
}

void put_delta(TrigramIndex& t, std::uint64_t id, std::shared_ptr<const TrigramSet> set) {
  PostingsDelta& d = own_delta(t);
  auto it = std::lower_bound(d.begin(), d.end(), id, [](const DeltaEntry& e, std::uint64_t x) { return e.id < x; });
  if (it != d.end() && it->id == id) {
    it->trigrams = std::move(set);
  } else {
    d.insert(it, DeltaEntry{id, std::move(set)});
  }
}

// Installs a finished background fold, or starts one when the delta is big.
void after_change(TrigramIndex& t) {
  if (!t.fold) t.fold = std::make_shared<FoldSlot>();
  std::shared_ptr<const PostingsDelta> folded;
  std::shared_ptr<const PostingsBase> result;
  bool started = false;
  bool done = false;
  {
    std::lock_guard lock(t.fold->mu);
    started = t.fold->started;
    done = t.fold->done;
    if (done) {
      folded = t.fold->folded;
      result = t.fold->result;
    }
  }
  if (done && !result) {
    // The fold failed; a fresh slot lets a later change start another.
    t.fold = std::make_shared<FoldSlot>();
    started = false;
  } else if (result) {
    // The fold is usable when every file it folded is still in our delta
    // (entries are only ever added or overwritten until a rebase).
    static const PostingsDelta kNone;
    const PostingsDelta& cur = t.delta ? *t.delta : kNone;
    bool applicable = true;
    for (const DeltaEntry& e : *folded) {
      if (find_delta(&cur, e.id) == nullptr) {
        applicable = false;
        break;
      }
    }
    if (applicable) {
      auto rest = std::make_shared<PostingsDelta>();
      for (const DeltaEntry& e : cur) {
        const DeltaEntry* old = find_delta(folded.get(), e.id);
        if (old == nullptr || old->trigrams != e.trigrams) rest->push_back(e);
      }
      t.base = std::move(result);
      t.delta = std::move(rest);
      t.fold = std::make_shared<FoldSlot>();
      return;
    }
  }
  // Folding costs the size of the whole base, so larger projects fold less
  // often: the work per change stays flat.
  const std::size_t bound = std::max(g_fold_bound.load(), t.file_count() / 16);
  if (started || t.delta_size() <= bound) return;
  {
    std::lock_guard lock(t.fold->mu);
    if (t.fold->started) return;
    t.fold->started = true;
  }
  std::shared_ptr<FoldSlot> slot = t.fold;
  try {
    std::shared_ptr<const PostingsBase> base = t.base;
    std::shared_ptr<const PostingsDelta> snapshot = std::make_shared<const PostingsDelta>(*t.delta);
    std::function<void()> work = [slot, base, snapshot, before = fold_seams().before_build] {
      run_fold(slot, base, snapshot, before);
    };
    if (fold_seams().start_thread) {
      fold_seams().start_thread(std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  } catch (...) {
    // No fold thread: fold here instead, so the delta stays bounded and the
    // change at hand is kept.
    log::warn(kTarget, fmt::format("background trigram fold could not start ({}); folding inline",
                                   exception_message(std::current_exception(), "unknown error")));
    {
      std::lock_guard lock(slot->mu);
      slot->started = false;
      slot->cv.notify_all();
    }
    t.fold_now();
  }
}

void run_fold(const std::shared_ptr<FoldSlot>& slot, const std::shared_ptr<const PostingsBase>& base,
              const std::shared_ptr<const PostingsDelta>& snapshot, const std::function<void()>& before_build) {
  std::shared_ptr<const PostingsBase> built;
  try {
    if (before_build) before_build();
    built = build_base(base.get(), *snapshot);
  } catch (...) {
    log::error(kTarget, fmt::format("background trigram fold failed: {}",
                                    exception_message(std::current_exception(), "unknown error")));
  }
  std::lock_guard lock(slot->mu);
  slot->folded = snapshot;
  slot->result = std::move(built);
  slot->done = true;
  slot->cv.notify_all();
}

}  // namespace

void refuse_oversized_postings(std::uint64_t bytes) {
  throw std::length_error(fmt::format("the trigram postings would take {} bytes, past the {} a base can hold", bytes,
                                      PostingsBase::kMaxBytes));
}

std::uint64_t postings_bitmap_size(std::uint32_t first, std::uint32_t last) {
  std::uint32_t word = first / 64;
  std::uint64_t header = 1;
  while (word >= 0x80) {
    word >>= 7;
    ++header;
  }
  return header + (std::uint64_t{last / 64} - first / 64 + 1) * 8;
}

void PostingsWriter::repack_as_bitmap() {
  const std::uint32_t n = out_.counts.back();
  if (postings_bitmap_size(first_, prev_) >= n) return;
  const std::uint32_t word_base = first_ / 64;
  std::vector<std::uint64_t> words(prev_ / 64 - word_base + 1, 0);
  const std::uint8_t* p = out_.bytes.data() + key_start_;
  std::uint32_t id = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    id += read_postings_varint(p);
    words[id / 64 - word_base] |= std::uint64_t{1} << (id % 64);
  }
  out_.bytes.resize(key_start_);
  put_postings_varint(out_.bytes, word_base);
  for (std::uint64_t w : words) put_postings_word(out_.bytes, w);
  out_.skips.resize(out_.skip_starts.back());
}

void set_fold_seams_for_testing(FoldSeams seams) { fold_seams() = std::move(seams); }

void set_trigram_fold_bound(std::size_t entries) { g_fold_bound.store(entries); }
std::size_t trigram_fold_bound() { return g_fold_bound.load(); }

TrigramIndex::TrigramIndex() : fold(std::make_shared<FoldSlot>()) {}

TrigramIndex new_derived_maps() { return TrigramIndex(); }

std::optional<std::uint64_t> TrigramIndex::id_of(const std::string& path) const {
  if (const std::uint64_t* id = path_to_id.find(path)) return *id;
  return std::nullopt;
}

const std::string* TrigramIndex::path_of(std::uint64_t id) const { return id_to_path.find(id); }

std::vector<std::uint64_t> TrigramIndex::posting_list(Trigram t) const { return posting_list_key(pack_trigram(t)); }

std::size_t PostingsBase::find(std::uint32_t key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  return it != keys.end() && *it == key ? static_cast<std::size_t>(it - keys.begin()) : keys.size();
}

std::vector<std::uint64_t> TrigramIndex::posting_list_key(std::uint32_t key) const {
  std::vector<std::uint64_t> out;
  const PostingsDelta* d = delta.get();
  if (base) {
    const std::size_t k = base->find(key);
    if (k != base->keys.size()) {
      out.reserve(base->counts[k]);
      for (PostingsReader r(*base, k); !r.done(); r.next()) {
        if (find_delta(d, r.id()) == nullptr) out.push_back(r.id());
      }
    }
  }
  if (d != nullptr) {
    const std::size_t mid = out.size();
    for (const DeltaEntry& e : *d) {
      if (e.trigrams && e.trigrams->contains_key(key)) out.push_back(e.id);
    }
    if (mid != 0 && mid != out.size()) {
      std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(mid), out.end());
    }
  }
  return out;
}

std::vector<std::uint32_t> TrigramIndex::all_keys() const {
  std::vector<std::uint32_t> keys;
  if (base) keys = base->keys;
  if (delta) {
    for (const DeltaEntry& e : *delta) {
      if (e.trigrams) keys.insert(keys.end(), e.trigrams->keys().begin(), e.trigrams->keys().end());
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

std::size_t TrigramIndex::memory_bytes() const {
  std::size_t n = base ? base->memory_bytes() : 0;
  if (delta) {
    for (const DeltaEntry& e : *delta) n += sizeof(DeltaEntry) + (e.trigrams ? e.trigrams->size() * 4 : 0);
  }
  return n;
}

void TrigramIndex::fold_now() {
  if (!delta || delta->empty()) return;
  base = build_base(base.get(), *delta);
  delta = std::make_shared<PostingsDelta>();
  fold = std::make_shared<FoldSlot>();
}

void TrigramIndex::wait_for_background_fold() const {
  if (!fold) return;
  std::unique_lock lock(fold->mu);
  if (!fold->started) return;
  fold->cv.wait(lock, [&] { return fold->done || !fold->started; });
}

std::uint64_t assign_file_id(TrigramIndex& trigrams, const std::string& path) {
  if (const std::uint64_t* id = trigrams.path_to_id.find(path)) return *id;
  const std::uint64_t id = trigrams.next_file_id++;
  trigrams.path_to_id.set(path, id);
  trigrams.id_to_path.set(id, path);
  return id;
}

void remove_file_postings(TrigramIndex& trigrams, const std::string& path) {
  const std::uint64_t* id = trigrams.path_to_id.find(path);
  if (id == nullptr) return;
  put_delta(trigrams, *id, nullptr);
  after_change(trigrams);
}

void add_file_trigrams(TrigramIndex& trigrams, const std::string& path, std::string_view content) {
  const std::uint64_t id = assign_file_id(trigrams, path);
  auto set = std::make_shared<const TrigramSet>(extract_lowered_trigrams(content));
  put_delta(trigrams, id, std::move(set));
}

void finish_bulk_trigrams(TrigramIndex& trigrams) { trigrams.fold_now(); }

void update_file_trigrams(TrigramIndex& trigrams, const std::string& path, std::string_view content) {
  add_file_trigrams(trigrams, path, content);
  after_change(trigrams);
}

FileTrigramRuns FileTrigramRuns::of(const std::vector<std::uint32_t>& keys) {
  FileTrigramRuns out;
  if (keys.empty()) return out;
  out.lows.resize(keys.size());
  out.starts.resize(kRanges + 1);
  std::size_t at = 0;
  for (std::size_t r = 0; r < kRanges; ++r) {
    out.starts[r] = static_cast<std::uint32_t>(at);
    for (; at < keys.size() && (keys[at] >> 16) == r; ++at) out.lows[at] = static_cast<std::uint16_t>(keys[at]);
  }
  out.starts[kRanges] = static_cast<std::uint32_t>(at);
  return out;
}

TrigramIndex build_trigram_index(const std::vector<std::string_view>& paths,
                                 std::vector<std::vector<std::uint32_t>> keys, IndexingPool& pool) {
  std::vector<FileTrigramRuns> runs(keys.size());
  pool.parallel_for(keys.size(), [&](std::size_t f) {
    runs[f] = FileTrigramRuns::of(keys[f]);
    common::release_storage(keys[f]);
  });
  return build_trigram_index(paths, std::move(runs), pool);
}

TrigramIndex build_trigram_index(const std::vector<std::string_view>& paths, std::vector<FileTrigramRuns> runs,
                                 IndexingPool& pool) {
  TrigramIndex out;
  if (paths.empty()) return out;
  out.next_file_id = paths.size();
  // The id maps are one thread's work each: made beside the ranges, which
  // hold the pool, instead of before them while it stood idle. Made on one
  // thread, the two took about as long as the ranges.
  BesideTask to_id_map([&] {
    std::vector<std::pair<std::string, std::uint64_t>> to_id;
    to_id.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) to_id.emplace_back(std::string(paths[i]), i);
    out.path_to_id = PersistentMap<std::string, std::uint64_t>::from_entries(std::move(to_id));
  });
  BesideTask to_path_map([&] {
    std::vector<std::pair<std::uint64_t, std::string>> to_path;
    to_path.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) to_path.emplace_back(i, std::string(paths[i]));
    out.id_to_path = PersistentMap<std::uint64_t, std::string>::from_entries(std::move(to_path));
  });

  // One task per leading byte of the key: it walks every file's keys in that
  // range, in id order, so each key's ids come out ascending.
  constexpr std::size_t kRanges = FileTrigramRuns::kRanges;
  constexpr std::size_t kSortedRangeBound = 8192;
  std::vector<PostingsBase> ranges(kRanges);
  // The dense ranges' counters, one array a thread at most, each handed on
  // zeroed: an array of its own per range mapped, faulted in and unmapped
  // again each time, and every unmap held all threads' page faults.
  constexpr std::size_t kCounters = std::size_t{1} << 16;
  struct Counters {
    std::mutex mu;
    std::vector<std::unique_ptr<std::uint32_t[]>> free;
    std::unique_ptr<std::uint32_t[]> take() {
      {
        std::lock_guard lock(mu);
        if (!free.empty()) {
          auto p = std::move(free.back());
          free.pop_back();
          return p;
        }
      }
      return std::make_unique<std::uint32_t[]>(kCounters);
    }
    void give(std::unique_ptr<std::uint32_t[]> p) {
      std::lock_guard lock(mu);
      free.push_back(std::move(p));
    }
  } counters;
  // Every file's range bounds, a range's row across the files: read from
  // each file's own bounds array, a range's pass took a cache miss per file
  // before its first key. Files are turned sixteen at a time, a cache line
  // of a row.
  const std::size_t files = runs.size();
  constexpr std::size_t kLine = 16;
  const std::size_t stride = (files + kLine - 1) / kLine * kLine;
  auto bounds = std::make_unique_for_overwrite<std::uint32_t[]>((kRanges + 1) * stride);
  pool.parallel_for(stride / kLine, [&](std::size_t c) {
    for (std::size_t f = c * kLine; f < std::min(files, (c + 1) * kLine); ++f) {
      const FileTrigramRuns& k = runs[f];
      for (std::size_t r = 0; r <= kRanges; ++r) bounds[r * stride + f] = k.starts.empty() ? 0 : k.starts[r];
    }
  });
  const auto begin_of = [&](std::size_t r) { return bounds.get() + r * stride; };
  // Text is mostly lower-case letters, so a few ranges hold most keys: the
  // largest go first, or one started last keeps a thread busy alone.
  std::vector<std::uint64_t> totals(kRanges, 0);
  pool.parallel_for(kRanges, [&](std::size_t r) {
    const std::uint32_t* b = begin_of(r);
    const std::uint32_t* e = begin_of(r + 1);
    std::uint64_t sum = 0;
    for (std::size_t f = 0; f < files; ++f) sum += e[f] - b[f];
    totals[r] = sum;
  });
  // A file's keys in a range start far from the previous file's: fetched
  // this many files ahead.
  constexpr std::size_t kAhead = 8;
  const auto fetch_ahead = [&](std::size_t f, const std::uint32_t* b) {
    if (f + kAhead < files) __builtin_prefetch(runs[f + kAhead].lows.data() + b[f + kAhead]);
  };
  pool.parallel_for_largest_first(totals, [&](std::size_t r) {
    // Most ranges of a small index are empty: skip them before the 64K counters.
    const std::size_t total = totals[r];
    if (total == 0) return;
    PostingsBase& part = ranges[r];
    part.bytes.reserve(total + total / 4);
    PostingsWriter writer(part);
    if (total < kSortedRangeBound) {
      // A sort of the few (key, file) pairs beats zeroing and walking 64K
      // counters: small builds (restores, tests, tiny projects) have mostly
      // sparse ranges.
      std::vector<std::uint64_t> pairs;
      pairs.reserve(total);
      const std::uint32_t* b = begin_of(r);
      const std::uint32_t* e = begin_of(r + 1);
      for (std::size_t f = 0; f < files; ++f) {
        const std::uint16_t* lows = runs[f].lows.data();
        for (std::uint32_t i = b[f]; i < e[f]; ++i) pairs.push_back((std::uint64_t{lows[i]} << 32) | f);
      }
      std::sort(pairs.begin(), pairs.end());
      for (std::size_t i = 0; i < pairs.size();) {
        const std::uint64_t low = pairs[i] >> 32;
        writer.begin_key(static_cast<std::uint32_t>((r << 16) | low));
        for (; i < pairs.size() && (pairs[i] >> 32) == low; ++i) writer.add(static_cast<std::uint32_t>(pairs[i]));
        writer.end_key();
      }
      return;
    }
    // Counts, then each key's start, then its end, in one array.
    std::unique_ptr<std::uint32_t[]> held = counters.take();
    std::uint32_t* const counts = held.get();
    const std::uint32_t* b = begin_of(r);
    const std::uint32_t* e = begin_of(r + 1);
    for (std::size_t f = 0; f < files; ++f) {
      fetch_ahead(f, b);
      const std::uint16_t* lows = runs[f].lows.data();
      for (std::uint32_t i = b[f]; i < e[f]; ++i) ++counts[lows[i]];
    }
    std::uint32_t start = 0;
    for (std::size_t low = 0; low < kCounters; ++low) start += std::exchange(counts[low], start);
    std::vector<std::uint32_t> ids(total);
    for (std::size_t f = 0; f < files; ++f) {
      fetch_ahead(f, b);
      const std::uint16_t* lows = runs[f].lows.data();
      for (std::uint32_t i = b[f]; i < e[f]; ++i) ids[counts[lows[i]]++] = static_cast<std::uint32_t>(f);
    }
    std::uint32_t at = 0;
    for (std::size_t low = 0; low < kCounters; ++low) {
      const std::uint32_t end = std::exchange(counts[low], 0);  // zero again for the next range
      if (end == at) continue;
      writer.begin_key(static_cast<std::uint32_t>((r << 16) | low));
      for (; at < end; ++at) writer.add(ids[at]);
      writer.end_key();
    }
    counters.give(std::move(held));
  });
  // The runs freed on the pool before the joined arrays are made: on one
  // thread they held it idle for milliseconds.
  bounds.reset();
  release_on_pool(runs, pool, [](auto& file_runs) { common::release_storage(file_runs); });
  // The ranges back to back, each copied by its own task.
  auto base = std::make_shared<PostingsBase>();
  std::vector<std::size_t> key_at(kRanges + 1, 0), byte_at(kRanges + 1, 0), skip_at(kRanges + 1, 0);
  for (std::size_t r = 0; r < kRanges; ++r) {
    key_at[r + 1] = key_at[r] + ranges[r].keys.size();
    byte_at[r + 1] = byte_at[r] + ranges[r].bytes.size();
    skip_at[r + 1] = skip_at[r] + ranges[r].skips.size();
  }
  if (byte_at[kRanges] > PostingsBase::kMaxBytes) refuse_oversized_postings(byte_at[kRanges]);
  // Each array zeroed by a task of its own: the postings bytes alone are
  // tens of megabytes on a large tree.
  pool.parallel_for(6, [&](std::size_t a) {
    switch (a) {
      case 0: base->bytes.resize(byte_at[kRanges]); break;
      case 1: base->keys.resize(key_at[kRanges]); break;
      case 2: base->counts.resize(key_at[kRanges]); break;
      case 3: base->starts.resize(key_at[kRanges] + 1); break;
      case 4: base->skip_starts.resize(key_at[kRanges] + 1); break;
      default: base->skips.resize(skip_at[kRanges]); break;
    }
  });
  base->starts.back() = static_cast<std::uint32_t>(byte_at[kRanges]);
  base->skip_starts.back() = static_cast<std::uint32_t>(skip_at[kRanges]);
  pool.parallel_for(kRanges, [&](std::size_t r) {
    PostingsBase& from = ranges[r];
    const auto at = [](std::size_t n) { return static_cast<std::ptrdiff_t>(n); };
    std::copy(from.keys.begin(), from.keys.end(), base->keys.begin() + at(key_at[r]));
    std::copy(from.counts.begin(), from.counts.end(), base->counts.begin() + at(key_at[r]));
    std::copy(from.bytes.begin(), from.bytes.end(), base->bytes.begin() + at(byte_at[r]));
    std::copy(from.skips.begin(), from.skips.end(), base->skips.begin() + at(skip_at[r]));
    for (std::size_t k = 0; k < from.keys.size(); ++k) {
      base->starts[key_at[r] + k] = static_cast<std::uint32_t>(byte_at[r] + from.starts[k]);
      base->skip_starts[key_at[r] + k] = static_cast<std::uint32_t>(skip_at[r] + from.skip_starts[k]);
    }
    from = PostingsBase{};
  });
  out.base = std::move(base);
  out.delta = std::make_shared<PostingsDelta>();
  to_id_map.join();
  to_path_map.join();
  return out;
}

}  // namespace tessarin::live_index
