// The text-search postings of an index version: trigram to ascending file
// ids, plus the maps between ids and paths. Ids are never reused.
//
// Versions share the postings: an immutable base (built by a full load or by
// folding) and a small per-version delta holding the trigram sets of files
// changed since the base and the ids whose base entries are void. Queries
// merge the two. Once the delta passes a bound, a background thread folds it
// into a new base, which the next change picks up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/persistent.h"
#include "live_index/trigram.h"

namespace tessarin::live_index {

struct PostingsBase {
  std::vector<std::uint32_t> keys;     // packed trigrams, ascending
  std::vector<std::uint64_t> offsets;  // keys.size() + 1 bounds into ids
  std::vector<std::uint32_t> ids;      // ascending within each key's range

  std::size_t memory_bytes() const {
    return keys.capacity() * sizeof(std::uint32_t) + offsets.capacity() * sizeof(std::uint64_t) +
           ids.capacity() * sizeof(std::uint32_t);
  }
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
