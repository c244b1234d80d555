#include "live_index/search/name_grams.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "parsing/name_lookup.h"

namespace tessarin::live_index::search {
namespace {

std::uint32_t gram_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

// The distinct trigrams of a name's lowered text, appended to `out`.
void append_grams(std::uint32_t id, std::vector<std::uint32_t>& out) {
  const std::string lowered = lower_symbol_name(parsing::name_text(id));
  const std::size_t from = out.size();
  for (std::size_t i = 0; i + 3 <= lowered.size(); ++i) out.push_back(gram_at(lowered, i));
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()), out.end());
}

class NameGrams {
 public:
  std::vector<std::uint32_t> candidates(const DefinitionMap& map, std::string_view q) {
    std::lock_guard lock(mu_);
    catch_up(map);
    const std::vector<std::uint32_t>* rarest = nullptr;
    for (std::size_t i = 0; i + 3 <= q.size(); ++i) {
      auto it = postings_.find(gram_at(q, i));
      if (it == postings_.end()) return {};
      if (rarest == nullptr || it->second.size() < rarest->size()) rarest = &it->second;
    }
    return rarest != nullptr ? *rarest : std::vector<std::uint32_t>{};
  }

  // The names are lowered and split outside the lock, so queries on other
  // versions meanwhile wait only while the postings are appended.
  void prepare(const DefinitionMap& map) {
    const std::shared_ptr<const void> identity = map.identity();
    {
      std::lock_guard lock(mu_);
      if (covers(identity)) return;
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(map.size());
    map.for_each([&](std::uint32_t id, const DefinitionPaths&) { ids.push_back(id); });
    {
      std::lock_guard lock(mu_);
      std::erase_if(ids, [&](std::uint32_t id) { return seen(id); });
    }
    // Per distinct gram a slot and how many of the names have it, so each
    // posting grows once.
    std::unordered_map<std::uint32_t, std::uint32_t> slot_of;
    std::vector<std::uint32_t> gram_of, remaining, grams;
    for (std::uint32_t id : ids) {
      grams.clear();
      append_grams(id, grams);
      for (std::uint32_t g : grams) {
        auto [it, fresh] = slot_of.try_emplace(g, static_cast<std::uint32_t>(gram_of.size()));
        if (fresh) {
          gram_of.push_back(g);
          remaining.push_back(0);
        }
        ++remaining[it->second];
      }
    }
    // Then chunk by chunk the names' slots again, and under the lock the
    // postings; a query may have added some of the names meanwhile. Each
    // posting takes its names in the map's order.
    std::vector<std::vector<std::uint32_t>*> posting_of(gram_of.size(), nullptr);
    std::vector<std::uint32_t> slots, ends;  // per name of the chunk, where its slots end
    constexpr std::size_t kChunk = 1 << 16;
    for (std::size_t begin = 0; begin < ids.size(); begin += kChunk) {
      const std::size_t end = std::min(ids.size(), begin + kChunk);
      slots.clear();
      ends.clear();
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t from = slots.size();
        append_grams(ids[k], slots);
        for (std::size_t i = from; i < slots.size(); ++i) slots[i] = slot_of.find(slots[i])->second;
        ends.push_back(static_cast<std::uint32_t>(slots.size()));
      }
      std::lock_guard lock(mu_);
      std::size_t from = 0;
      for (std::size_t k = begin; k < end; ++k) {
        const bool fresh = !seen(ids[k]);
        if (fresh) mark_seen(ids[k]);
        for (std::size_t i = from; i < ends[k - begin]; ++i) {
          const std::uint32_t slot = slots[i];
          if (fresh) {
            std::vector<std::uint32_t>*& posting = posting_of[slot];
            if (posting == nullptr) posting = &postings_[gram_of[slot]];
            if (posting->size() == posting->capacity()) posting->reserve(posting->size() + remaining[slot]);
            posting->push_back(ids[k]);
          }
          --remaining[slot];
        }
        from = ends[k - begin];
      }
    }
    std::lock_guard lock(mu_);
    remember(map);
  }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    std::size_t b = seen_.capacity() / 8;
    for (const auto& [_, ids] : postings_) b += sizeof(std::uint32_t) * 2 + sizeof(ids) + ids.capacity() * 4;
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
    auto add = [&](std::uint32_t id) {
      if (seen(id)) return;
      mark_seen(id);
      grams.clear();
      append_grams(id, grams);
      for (std::uint32_t g : grams) postings_[g].push_back(id);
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

  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> postings_;
  std::vector<bool> seen_;
  // The trees of the last maps known to be covered. Holding them keeps
  // them from being changed in place under the same identity.
  static constexpr std::size_t kCovered = 8;
  std::vector<std::shared_ptr<const void>> covered_;
  std::optional<DefinitionMap> last_;
};

NameGrams& grams() {
  static NameGrams* g = new NameGrams();  // never destroyed, like the names
  return *g;
}

}  // namespace

std::vector<std::uint32_t> name_candidates(const DefinitionMap& map, std::string_view lowered_query) {
  return grams().candidates(map, lowered_query);
}

void prepare_name_grams(const DefinitionMap& map) { grams().prepare(map); }

std::size_t name_grams_bytes() { return grams().bytes(); }

}  // namespace tessarin::live_index::search
