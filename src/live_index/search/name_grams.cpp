#include "live_index/search/name_grams.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/radix_sort.h"
#include "common/text.h"
#include "live_index/build/indexing_pool.h"
#include "parsing/name_lookup.h"

namespace tessarin::live_index::search {
namespace {

std::uint32_t gram_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

// The distinct trigrams of a name's lowered text, appended to `out`;
// `lowered` is the caller's scratch, kept so that no name allocates.
void append_grams(std::uint32_t id, std::vector<std::uint32_t>& out, std::string& lowered) {
  lowered.clear();
  append_lowered_name(lowered, parsing::name_text(id));
  const std::size_t from = out.size();
  for (std::size_t i = 0; i + 3 <= lowered.size(); ++i) out.push_back(gram_at(lowered, i));
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()), out.end());
}

// The (gram << 32 | place) pairs of a shard in the order a sort of the
// whole numbers gives, by gram and then by place. They come in place order,
// so a stable sort by the gram's 24 bits gives it: a comparison sort of a
// shard's thousands of pairs was a third of the grams' build.
void sort_by_gram(std::vector<std::uint64_t>& pairs) { common::sort_by_24_bit_key(pairs, 32); }

// One gram's name ids, in the order they were added, each stored as the
// zigzag varint of its difference from the one before: most names of a gram
// were interned close together, so an id takes a byte or two, not four.
class GramPostings {
 public:
  std::size_t size() const { return count_; }
  void add(std::uint32_t id) { append(id, bytes_); }
  // Adds `ids` in order, the list growing once by exactly what they take.
  void add_all(const std::uint64_t* begin, const std::uint64_t* end, std::string& scratch) {
    scratch.clear();
    for (const std::uint64_t* p = begin; p != end; ++p) append(static_cast<std::uint32_t>(*p), scratch);
    if (bytes_.size() + scratch.size() > bytes_.capacity()) {
      std::string grown;  // reserve on a non-empty string would double it
      grown.reserve(bytes_.size() + scratch.size());
      grown.append(bytes_).append(scratch);
      bytes_ = std::move(grown);
    } else {
      bytes_.append(scratch);
    }
  }
  std::vector<std::uint32_t> ids() const {
    std::vector<std::uint32_t> out;
    out.reserve(count_);
    std::int64_t id = 0;
    for (std::size_t at = 0; at < bytes_.size();) {
      std::uint64_t z = 0;
      for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(bytes_[at++]);
        z |= std::uint64_t{b & 0x7Fu} << shift;
        if (b < 0x80) break;
      }
      id += static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
      out.push_back(static_cast<std::uint32_t>(id));
    }
    return out;
  }
  std::size_t heap_bytes() const { return bytes_.capacity() > std::string().capacity() ? bytes_.capacity() : 0; }

 private:
  void append(std::uint32_t id, std::string& out) {
    const std::int64_t d = static_cast<std::int64_t>(id) - static_cast<std::int64_t>(last_);
    std::uint64_t z = (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
    for (; z >= 0x80; z >>= 7) out.push_back(static_cast<char>(0x80u | (z & 0x7Fu)));
    out.push_back(static_cast<char>(z));
    last_ = id;
    ++count_;
  }

  std::string bytes_;
  std::uint32_t last_ = 0;
  std::uint32_t count_ = 0;
};

class NameGrams {
 public:
  std::vector<std::uint32_t> candidates(const DefinitionMap& map, std::string_view q) {
    std::lock_guard lock(mu_);
    return candidates_locked(map, q);
  }

  std::optional<std::vector<std::uint32_t>> candidates_when_ready(const DefinitionMap& map, std::string_view q) {
    std::lock_guard lock(mu_);
    if (held(map.identity()) && !covers(map.identity())) return std::nullopt;
    return candidates_locked(map, q);
  }

  void hold(const std::shared_ptr<const void>& identity) {
    std::lock_guard lock(mu_);
    if (identity) held_.push_back(identity);
  }
  void let_go(const std::shared_ptr<const void>& identity) {
    std::lock_guard lock(mu_);
    const auto it = std::find(held_.begin(), held_.end(), identity);
    if (it != held_.end()) held_.erase(it);
  }

 private:
  bool held(const std::shared_ptr<const void>& identity) const {
    return identity && std::find(held_.begin(), held_.end(), identity) != held_.end();
  }

  std::vector<std::uint32_t> candidates_locked(const DefinitionMap& map, std::string_view q) {
    catch_up(map);
    const GramPostings* rarest = nullptr;
    for (std::size_t i = 0; i + 3 <= q.size(); ++i) {
      const std::uint32_t gram = gram_at(q, i);
      const auto& postings = postings_[shard_of(gram)];
      auto it = postings.find(gram);
      if (it == postings.end()) return {};
      if (rarest == nullptr || it->second.size() < rarest->size()) rarest = &it->second;
    }
    return rarest != nullptr ? rarest->ids() : std::vector<std::uint32_t>{};
  }

 public:

  // The names are lowered and split outside the lock and on the pool, so
  // queries on other versions meanwhile wait only while the postings are
  // appended, shard by shard on the pool. Each gram's ids go in in the map's
  // order.
  void prepare(const DefinitionMap& map, IndexingPool& pool) {
    const std::shared_ptr<const void> identity = map.identity();
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      if (covers(identity)) return;
      epoch = epoch_;
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(map.size());
    map.for_each([&](std::uint32_t id, const DefinitionPaths&) { ids.push_back(id); });
    {
      std::lock_guard lock(mu_);
      std::erase_if(ids, [&](std::uint32_t id) { return seen(id); });
    }
    // Batch by batch of runs of names: per run, (gram, name) pairs by shard
    // of the gram, in name order; then, under the lock, each shard's postings
    // take the batch's names. The batches bound the pairs held at once, and
    // in order they keep each gram's names in map order.
    // Runs short enough that a batch keeps every pool thread busy.
    constexpr std::size_t kRun = 1024;
    constexpr std::size_t kBatchRuns = 32;
    const std::size_t runs = (ids.size() + kRun - 1) / kRun;
    std::vector<std::array<std::vector<std::uint64_t>, kShards>> split(std::min(runs, kBatchRuns));
    std::vector<bool> fresh;
    for (std::size_t first = 0; first < runs; first += kBatchRuns) {
      const std::size_t count = std::min(kBatchRuns, runs - first);
      const std::size_t begin = first * kRun;
      const std::size_t end = std::min(ids.size(), (first + count) * kRun);
      pool.parallel_for(count, [&](std::size_t r) {
        std::vector<std::uint32_t> grams;
        std::string lowered;
        const std::size_t run_end = std::min(end, begin + (r + 1) * kRun);
        for (std::size_t k = begin + r * kRun; k < run_end; ++k) {
          grams.clear();
          append_grams(ids[k], grams, lowered);
          for (std::uint32_t g : grams) split[r][shard_of(g)].push_back(std::uint64_t{g} << 32 | (k - begin));
        }
      });
      std::lock_guard lock(mu_);
      // A query may have added some of them meanwhile.
      fresh.assign(end - begin, false);
      for (std::size_t k = begin; k < end; ++k) {
        fresh[k - begin] = !seen(ids[k]);
        if (fresh[k - begin]) mark_seen(ids[k]);
      }
      // Each gram's list grows once a batch, by exactly what the batch adds:
      // lists a doubling append left up to half empty would outlive the load.
      pool.parallel_for(kShards, [&](std::size_t s) {
        auto& postings = postings_[s];
        std::vector<std::uint64_t> added;  // gram << 32 | place in the batch, then name id
        std::string scratch;
        std::size_t pairs = 0;
        for (std::size_t r = 0; r < count; ++r) pairs += split[r][s].size();
        added.reserve(pairs);
        for (std::size_t r = 0; r < count; ++r) {
          for (std::uint64_t pair : split[r][s])
            if (fresh[static_cast<std::uint32_t>(pair)]) added.push_back(pair);
          split[r][s].clear();
        }
        // By gram, then by place: each gram's names in the map's order.
        sort_by_gram(added);
        for (std::uint64_t& pair : added) pair = (pair >> 32) << 32 | ids[begin + static_cast<std::uint32_t>(pair)];
        for (std::size_t i = 0; i < added.size();) {
          const auto gram = static_cast<std::uint32_t>(added[i] >> 32);
          std::size_t j = i;
          while (j < added.size() && added[j] >> 32 == gram) ++j;
          postings[gram].add_all(added.data() + i, added.data() + j, scratch);
          i = j;
        }
      });
    }
    std::lock_guard lock(mu_);
    // Postings cleared meanwhile lack the names seen before the clear: a
    // query catches the map up instead.
    if (epoch_ == epoch) remember(map);
  }

  // Lets go of the maps no version holds any more, and once no covered map
  // is left, of the postings too: the next query or build adds its names
  // again. Heavy frees happen outside the lock.
  void release_gone() {
    std::optional<DefinitionMap> last;
    {
      std::lock_guard lock(mu_);
      last.swap(last_);
    }
    last.reset();
    std::vector<std::shared_ptr<const void>> dropped;
    std::array<std::unordered_map<std::uint32_t, GramPostings>, kShards> postings;
    std::vector<bool> seen;
    std::lock_guard lock(mu_);
    for (auto it = covered_.begin(); it != covered_.end();) {
      if (it->use_count() == 1) {
        dropped.push_back(std::move(*it));
        it = covered_.erase(it);
      } else {
        ++it;
      }
    }
    if (!covered_.empty()) return;
    postings.swap(postings_);
    seen.swap(seen_);
    ++epoch_;
  }

  // Every gram's ids, in gram order.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> dump() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
    for (const auto& shard : postings_)
      for (const auto& [gram, list] : shard) out.emplace_back(gram, list.ids());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The postings the query path alone makes, for comparison.
  void catch_up_for_testing(const DefinitionMap& map) {
    std::lock_guard lock(mu_);
    catch_up(map);
  }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    std::size_t b = seen_.capacity() / 8;
    for (const auto& shard : postings_)
      for (const auto& [_, list] : shard) b += sizeof(std::uint32_t) * 2 + sizeof(list) + list.heap_bytes();
    return b;
  }

 private:
  bool seen(std::uint32_t id) const { return id < seen_.size() && seen_[id]; }
  void mark_seen(std::uint32_t id) {
    if (id >= seen_.size()) seen_.resize(std::max<std::size_t>(id + 1, seen_.size() * 2), false);
    seen_[id] = true;
  }

  // Whether every name of the map with this identity is in the postings.
  // Trees only this holds any more belong to no version: they go.
  bool covers(const std::shared_ptr<const void>& identity) {
    // A map with no tree has no names. Its identity, null and shared by
    // every empty map, is never held: kept, it would count as a live
    // version for good and keep every posting past its project's close.
    if (!identity) return true;
    std::erase_if(covered_, [](const auto& c) { return c.use_count() == 1; });
    return std::find(covered_.begin(), covered_.end(), identity) != covered_.end();
  }
  // The map's names are all in: later maps are caught up against it.
  void remember(const DefinitionMap& map) {
    if (covered_.size() == kCovered) covered_.erase(covered_.begin());
    covered_.push_back(map.identity());
    last_ = map;
  }

  // Adds the names of `map` the postings lack. Against the map met last,
  // only the entries that differ are visited.
  void catch_up(const DefinitionMap& map) {
    if (covers(map.identity())) return;
    std::vector<std::uint32_t> grams;
    std::string lowered;
    auto add = [&](std::uint32_t id) {
      if (seen(id)) return;
      mark_seen(id);
      grams.clear();
      append_grams(id, grams, lowered);
      for (std::uint32_t g : grams) postings_[shard_of(g)][g].add(id);
    };
    if (last_) {
      DefinitionMap::for_each_difference(
          *last_, map, [](const DefinitionPaths&, const DefinitionPaths&) { return true; },
          [&](std::uint32_t id, const DefinitionPaths*, const DefinitionPaths* now) {
            if (now != nullptr) add(id);
          });
    } else {
      map.for_each([&](std::uint32_t id, const DefinitionPaths&) { add(id); });
    }
    remember(map);
  }

  static constexpr std::size_t kShards = 64;
  static std::size_t shard_of(std::uint32_t gram) { return (gram * 0x9E3779B1u) >> 26; }

  std::mutex mu_;
  std::array<std::unordered_map<std::uint32_t, GramPostings>, kShards> postings_;
  std::vector<bool> seen_;
  // The trees of the last maps known to be covered. Holding them keeps
  // them from being changed in place under the same identity.
  static constexpr std::size_t kCovered = 8;
  std::vector<std::shared_ptr<const void>> covered_;
  // The trees of maps whose names NameGramsLater holds back.
  std::vector<std::shared_ptr<const void>> held_;
  std::optional<DefinitionMap> last_;
  std::uint64_t epoch_ = 0;  // how often release_gone cleared the postings
};

NameGrams& grams() {
  static NameGrams* g = new NameGrams();  // never destroyed, like the names
  return *g;
}

}  // namespace

std::vector<std::uint32_t> name_candidates(const DefinitionMap& map, std::string_view lowered_query) {
  return grams().candidates(map, lowered_query);
}

void prepare_name_grams(const DefinitionMap& map) { grams().prepare(map, indexing_pool()); }

std::optional<std::vector<std::uint32_t>> name_candidates_when_ready(const DefinitionMap& map,
                                                                     std::string_view lowered_query) {
  return grams().candidates_when_ready(map, lowered_query);
}

NameGramsLater::NameGramsLater(const DefinitionMap& map) : map_(map) { grams().hold(map_.identity()); }

NameGramsLater::~NameGramsLater() {
  if (held_) grams().let_go(map_.identity());
}

void NameGramsLater::prepare() {
  if (!held_) return;
  grams().prepare(map_, indexing_pool());
  held_ = false;
  grams().let_go(map_.identity());
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> name_gram_postings_for_testing(
    const DefinitionMap& map, IndexingPool* pool) {
  NameGrams g;
  if (pool != nullptr) {
    g.prepare(map, *pool);
  } else {
    g.catch_up_for_testing(map);
  }
  return g.dump();
}

std::size_t name_grams_bytes() { return grams().bytes(); }

void release_name_grams_of_gone_versions() { grams().release_gone(); }

}  // namespace tessarin::live_index::search
