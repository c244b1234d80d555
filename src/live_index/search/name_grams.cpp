#include "live_index/search/name_grams.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/text.h"
#include "parsing/name_lookup.h"

namespace tessarin::live_index::search {
namespace {

std::uint32_t gram_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2]));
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

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    std::size_t b = seen_.capacity() / 8;
    for (const auto& [_, ids] : postings_) b += sizeof(std::uint32_t) * 2 + sizeof(ids) + ids.capacity() * 4;
    return b;
  }

 private:
  // Adds the names of `map` the postings lack. Against the map met last,
  // only the entries that differ are visited.
  void catch_up(const DefinitionMap& map) {
    if (last_ && last_->identity() == map.identity()) return;
    auto add = [&](std::uint32_t id) {
      if (id < seen_.size() && seen_[id]) return;
      if (id >= seen_.size()) seen_.resize(std::max<std::size_t>(id + 1, seen_.size() * 2), false);
      seen_[id] = true;
      const std::string lowered = lower_symbol_name(parsing::name_text(id));
      std::vector<std::uint32_t> grams;
      for (std::size_t i = 0; i + 3 <= lowered.size(); ++i) grams.push_back(gram_at(lowered, i));
      std::sort(grams.begin(), grams.end());
      grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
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
    last_ = map;
  }

  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> postings_;
  std::vector<bool> seen_;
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

std::size_t name_grams_bytes() { return grams().bytes(); }

}  // namespace tessarin::live_index::search
