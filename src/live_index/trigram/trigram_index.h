// The text-search postings of an index version: trigram to ascending file
// ids, plus the maps between ids and paths. Ids are never reused.
//
// Versions share the postings: an immutable base (built by a full load or by
// folding) and a small per-version delta holding the trigram sets of files
// changed since the base and the ids whose base entries are void. Queries
// merge the two. Once the delta passes a bound, a background thread folds it
// into a new base, which the next change picks up.
#pragma once

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/trigram/trigram.h"
#include "live_index/version/persistent.h"

namespace tessarin::live_index {

// Each key's ids ascending, in one of two forms chosen per list by size:
// - gaps: the gaps between the ids (the first as is), seven bits a byte.
//   Every kBlock-th id starts a block with a skip entry, so a seek jumps
//   near its target instead of decoding the way there.
// - bitmap: the index of the first 64-id word as a varint, then the words
//   from it to the one holding the last id, little-endian; one bit an id.
//   Taken only when shorter than one byte an id, so a list is a bitmap
//   exactly when its bytes are fewer than its ids. No skips.
// Offsets into `bytes` are 32-bit: a writer refuses postings past 4 GiB.
struct PostingsBase {
  static constexpr std::uint32_t kBlock = 64;
  static constexpr std::uint64_t kMaxBytes = UINT32_MAX;
  struct Skip {
    std::uint32_t before;  // the last id of the previous block
    std::uint32_t at;      // the block's first byte, from the key's first
  };
  std::vector<std::uint32_t> keys;         // packed trigrams, ascending
  std::vector<std::uint32_t> counts;       // ids per key
  std::vector<std::uint32_t> starts;       // keys.size() + 1 bounds into bytes
  std::vector<std::uint32_t> skip_starts;  // keys.size() + 1 bounds into skips
  std::vector<std::uint8_t> bytes;
  std::vector<Skip> skips;

  // The index of the key, or keys.size() when absent.
  std::size_t find(std::uint32_t key) const;
  bool is_bitmap(std::size_t k) const { return starts[k + 1] - starts[k] < counts[k]; }
  std::size_t memory_bytes() const {
    return (keys.capacity() + counts.capacity() + starts.capacity() + skip_starts.capacity()) * sizeof(std::uint32_t) +
           bytes.capacity() + skips.capacity() * sizeof(Skip);
  }
};

// The seven-bits-a-byte numbers of the lists, least significant first.
inline std::uint32_t read_postings_varint(const std::uint8_t*& p) {
  std::uint32_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}
inline void put_postings_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A bitmap list's 64-id words, little-endian whatever the machine.
inline std::uint64_t read_postings_word(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}
inline void put_postings_word(std::vector<std::uint8_t>& out, std::uint64_t w) {
  for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// Throws std::length_error: the postings would pass PostingsBase::kMaxBytes.
[[noreturn]] void refuse_oversized_postings(std::uint64_t bytes);

// Appends keys in ascending order, each with its ids ascending.
class PostingsWriter {
 public:
  explicit PostingsWriter(PostingsBase& out) : out_(out) {
    if (out_.starts.empty()) out_.starts.push_back(0);
    if (out_.skip_starts.empty()) out_.skip_starts.push_back(0);
  }
  void begin_key(std::uint32_t key) {
    out_.keys.push_back(key);
    out_.counts.push_back(0);
    key_start_ = out_.bytes.size();
    prev_ = 0;
  }
  void add(std::uint32_t id) {
    std::uint32_t& n = out_.counts.back();
    if (n == 0) first_ = id;
    if (n != 0 && n % PostingsBase::kBlock == 0) {
      out_.skips.push_back({prev_, static_cast<std::uint32_t>(out_.bytes.size() - key_start_)});
    }
    put_postings_varint(out_.bytes, id - prev_);
    prev_ = id;
    ++n;
  }
  // Drops a key that got no ids; turns a list into a bitmap when that is
  // shorter.
  void end_key() {
    if (out_.counts.back() == 0) {
      out_.keys.pop_back();
      out_.counts.pop_back();
      return;
    }
    repack_as_bitmap();
    if (out_.bytes.size() > PostingsBase::kMaxBytes) refuse_oversized_postings(out_.bytes.size());
    out_.starts.push_back(static_cast<std::uint32_t>(out_.bytes.size()));
    out_.skip_starts.push_back(static_cast<std::uint32_t>(out_.skips.size()));
  }

 private:
  void repack_as_bitmap();

  PostingsBase& out_;
  std::uint64_t key_start_ = 0;
  std::uint32_t first_ = 0;
  std::uint32_t prev_ = 0;
};

// The bytes of a bitmap list from `first` to `last`.
std::uint64_t postings_bitmap_size(std::uint32_t first, std::uint32_t last);

// Reads one key's ids in order, from either form.
class PostingsReader {
 public:
  PostingsReader() = default;
  PostingsReader(const PostingsBase& base, std::size_t k) : count_(base.counts[k]) {
    const std::uint8_t* p = base.bytes.data() + base.starts[k];
    if (base.is_bitmap(k)) {
      const std::uint8_t* end = base.bytes.data() + base.starts[k + 1];
      word_base_ = read_postings_varint(p);
      bitmap_ = true;
      start_ = p;
      words_ = static_cast<std::uint32_t>((end - p) / 8);
      bits_ = load_word(0);
      settle_bits();
      return;
    }
    start_ = p;
    p_ = p;
    skips_ = base.skips.data() + base.skip_starts[k];
    skip_count_ = base.skip_starts[k + 1] - base.skip_starts[k];
    left_ = count_;
    advance();
  }
  bool done() const { return !has_; }
  std::uint32_t id() const { return id_; }
  std::uint32_t count() const { return count_; }
  void next() {
    if (bitmap_) {
      if (!has_) return;
      bits_ &= bits_ - 1;
      settle_bits();
    } else {
      advance();
    }
  }
  // Moves to the first id at or after `target` (stays when already there).
  void seek(std::uint64_t target) {
    if (!has_ || id_ >= target) return;
    if (bitmap_) {
      // The target's word is at or after the current one.
      const std::uint64_t w = target / 64 - word_base_;
      if (w >= words_) {
        word_ = words_;
        bits_ = 0;
        has_ = false;
        return;
      }
      if (w != word_) {
        word_ = static_cast<std::uint32_t>(w);
        bits_ = load_word(word_);
      }
      bits_ &= ~std::uint64_t{0} << (target % 64);
      settle_bits();
      return;
    }
    // Block b (from 1) opens with skips_[b - 1]; its ids all exceed that
    // skip's `before`. The last block whose `before` is below the target
    // holds the first id at or after it, if any does.
    const std::size_t now = (count_ - left_ - 1) / PostingsBase::kBlock;
    std::size_t lo = now, hi = skip_count_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (skips_[mid - 1].before < target) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    if (lo > now) {
      p_ = start_ + skips_[lo - 1].at;
      id_ = skips_[lo - 1].before;
      left_ = count_ - static_cast<std::uint32_t>(lo * PostingsBase::kBlock);
      advance();
    }
    while (has_ && id_ < target) advance();
  }

 private:
  void advance() {
    if (left_ == 0) {
      has_ = false;
      return;
    }
    id_ += read_postings_varint(p_);
    has_ = true;
    --left_;
  }
  std::uint64_t load_word(std::uint32_t w) const { return read_postings_word(start_ + std::size_t{w} * 8); }
  // To the lowest set bit from the current word on.
  void settle_bits() {
    while (bits_ == 0) {
      if (++word_ >= words_) {
        has_ = false;
        return;
      }
      bits_ = load_word(word_);
    }
    id_ = static_cast<std::uint32_t>((std::uint64_t{word_base_} + word_) * 64 +
                                     static_cast<unsigned>(std::countr_zero(bits_)));
    has_ = true;
  }

  const std::uint8_t* start_ = nullptr;  // the gaps, or the bitmap's words
  const std::uint8_t* p_ = nullptr;
  const PostingsBase::Skip* skips_ = nullptr;
  std::size_t skip_count_ = 0;
  std::uint64_t bits_ = 0;  // the current word, ids before the current one cleared
  std::uint32_t word_base_ = 0;
  std::uint32_t words_ = 0;
  std::uint32_t word_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t left_ = 0;
  std::uint32_t id_ = 0;
  bool bitmap_ = false;
  bool has_ = false;
};

// One changed file since the base; no trigrams when the file was removed.
struct DeltaEntry {
  std::uint64_t id;
  std::shared_ptr<const TrigramSet> trigrams;
};
using PostingsDelta = std::vector<DeltaEntry>;  // ascending id

struct FoldSlot;

class TrigramIndex {
 public:
  TrigramIndex();

  std::optional<std::uint64_t> id_of(const std::string& path) const;
  const std::string* path_of(std::uint64_t id) const;
  std::size_t file_count() const { return path_to_id.size(); }

  // The ascending ids of the files holding the trigram (empty when none).
  std::vector<std::uint64_t> posting_list(Trigram t) const;
  std::vector<std::uint64_t> posting_list_key(std::uint32_t key) const;
  // Calls f(Trigram, ids) for every trigram with a non-empty list, ascending.
  template <typename F>
  void for_each_posting(F&& f) const {
    for (std::uint32_t key : all_keys()) {
      auto ids = posting_list_key(key);
      if (!ids.empty()) f(unpack_trigram(key), ids);
    }
  }
  std::size_t delta_size() const { return delta ? delta->size() : 0; }
  std::size_t memory_bytes() const;

  // Folds the delta into a new base now, on this thread.
  void fold_now();
  // Blocks until a background fold started from this version's base is done
  // (returns at once when none was started).
  void wait_for_background_fold() const;

  PersistentMap<std::string, std::uint64_t> path_to_id;
  PersistentMap<std::uint64_t, std::string> id_to_path;
  std::uint64_t next_file_id = 0;
  std::shared_ptr<const PostingsBase> base;
  std::shared_ptr<PostingsDelta> delta;  // copied before a change when shared
  std::shared_ptr<FoldSlot> fold;        // shared by the versions of one base

 private:
  std::vector<std::uint32_t> all_keys() const;
};

// An empty index: no postings, no ids, next_file_id 0.
TrigramIndex new_derived_maps();

std::uint64_t assign_file_id(TrigramIndex& trigrams, const std::string& path);
// Voids the path's postings; the id maps stay.
void remove_file_postings(TrigramIndex& trigrams, const std::string& path);
// Gives the path an id if it has none and files it under the trigrams of
// its ASCII-lower-cased content, replacing what it had. The bulk step of a
// full build: call finish_bulk_trigrams once all files are in.
void add_file_trigrams(TrigramIndex& trigrams, const std::string& path, std::string_view content);
void finish_bulk_trigrams(TrigramIndex& trigrams);
class IndexingPool;
// The postings of a full build at once: paths[i] gets id i and is filed
// under keys[i] (ascending). The same as adding the files in that order and
// finishing; the postings are merged on the pool, a key range per task.
TrigramIndex build_trigram_index(const std::vector<std::string_view>& paths,
                                 std::vector<std::vector<std::uint32_t>> keys, IndexingPool& pool);
// The same for a single-file change of a version: may hand a grown delta to
// a background fold, and installs a finished one.
void update_file_trigrams(TrigramIndex& trigrams, const std::string& path, std::string_view content);

// Deltas larger than this (or than a sixteenth of the files, whichever is
// more) are folded in the background. Tests lower it.
void set_trigram_fold_bound(std::size_t entries);
std::size_t trigram_fold_bound();

// Test seams of the background fold: `start_thread` runs the fold's work on
// a thread of its own (unset: a detached std::thread; one that throws stands
// for a thread that cannot start), and `before_build` runs on that thread
// before the new base is built.
struct FoldSeams {
  std::function<void(std::function<void()> work)> start_thread;
  std::function<void()> before_build;
};
void set_fold_seams_for_testing(FoldSeams seams);

}  // namespace tessarin::live_index
