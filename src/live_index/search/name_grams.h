// The trigrams of symbol names, lower-cased, for substring queries over
// names. Names are interned for the life of the process and their text never
// changes, so the postings only grow: a version's new names are added when
// it is built (or, failing that, the first time a query meets it), and a
// name a version no longer defines drops out when the caller finds no entry
// for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {
class IndexingPool;
}

namespace tessarin::live_index::search {

// The name ids of `map` whose lowered text may contain `lowered_query` (at
// least three bytes): every id holding its rarest trigram. A superset; the
// caller checks each name.
std::vector<std::uint32_t> name_candidates(const DefinitionMap& map, std::string_view lowered_query);

// The same, or none while NameGramsLater holds the map's names back: the
// caller then looks through every file's names instead.
std::optional<std::vector<std::uint32_t>> name_candidates_when_ready(const DefinitionMap& map,
                                                                     std::string_view lowered_query);

// Adds the names of `map` ahead of its first query: a full build calls it
// before publishing, so no search on the new version pays for its names.
void prepare_name_grams(const DefinitionMap& map);

// Holds the names of `map` back until prepare() adds them: a restore
// publishes before them, and its first queries scan the files' names,
// which answer the same, rather than wait for them. Dropped unprepared, it
// lets queries catch the map up as they otherwise would.
class NameGramsLater {
 public:
  explicit NameGramsLater(const DefinitionMap& map);
  ~NameGramsLater();
  NameGramsLater(const NameGramsLater&) = delete;
  NameGramsLater& operator=(const NameGramsLater&) = delete;
  // prepare_name_grams of the map, on the calling thread's indexing pool.
  void prepare();

 private:
  DefinitionMap map_;
  bool held_ = true;
};

// The postings' heap bytes.
std::size_t name_grams_bytes();

// Lets go of the maps of versions that are gone (a closed project's), and of
// every posting once no version they cover is left; they are made again on
// the next build or query.
void release_name_grams_of_gone_versions();

// Fresh postings of `map` alone, every gram with its ids in gram order: as a
// build prepares them on `pool`, or as queries catch them up (null pool).
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> name_gram_postings_for_testing(
    const DefinitionMap& map, IndexingPool* pool);

}  // namespace tessarin::live_index::search
