// A LiveIndex made from a decoded snapshot without parsing: the records as
// stored; the trigram index and the maps over reference and symbol indices
// as stored when they came with them and no record was left out; every
// other derived map rebuilt; the root's gitignore matcher.
// A record whose file moved on disk while no session ran (its size or time
// differs, it is gone, or it is no longer a regular file) is left out
// before anything can serve it; the background check reads it again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/phase_log.h"
#include "live_index/persist/codec.h"
#include "live_index/search/name_grams.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist {

// The modification time each restored record carried, by path.
using SnapshotMtimes = std::unordered_map<std::string, std::uint64_t>;

struct RestoredIndex {
  LiveIndex index;
  // Every record of the snapshot, those left out included.
  SnapshotMtimes snapshot_mtimes;
  std::uint64_t set_aside = 0;  // records left out as stale
  // The snapshot file it came from, for the shared index once published;
  // none when records were left out (the index then holds less than it).
  std::optional<SnapshotOnDisk> on_disk;
  // The walk's list taken before serving (none when it failed or nothing
  // walked): the background check judges new and unlisted files by it.
  std::optional<std::vector<std::string>> listed;
  // When the restore was asked to leave the stored reference maps for after
  // publishing (and had them): makes the five maps of `index`, which holds
  // them empty, and its four path maps (IndexPathMaps, empty as well), for
  // complete_ref_maps. Reading their section checks it
  // against the records: a fault there is thrown as its wire::WireFault.
  // It holds its own share of the records and atoms it reads.
  std::function<IndexRefMaps()> ref_maps_later;
  // With ref_maps_later: the definitions' names held back from the name
  // grams, to be added after publishing (symbol search scans meanwhile).
  std::shared_ptr<search::NameGramsLater> name_grams_later;
  // The snapshot file's identity (snapshot.h's file_identity), for its
  // quarantine should that section be faulty.
  std::array<std::uint64_t, 4> snapshot_file{};
};

// How a file on disk stands against a record's size and whole-second time,
// judged on the path itself (a link is not followed and never matches).
enum class StampCheck : std::uint8_t { Same, Moved, Gone };
StampCheck check_stamp(const std::filesystem::path& path, std::uint64_t size, std::uint64_t mtime);

// load_source SnapshotRestore, verification Pending, no load time.
// `phases`, when given, gets its steps. A reference-map section the decode
// left unread is read against the records here: a fault in it is thrown
// as its wire::WireFault. With `ref_maps_later`, stored maps are left to
// RestoredIndex::ref_maps_later instead.
RestoredIndex restore_live_index(IndexSnapshot snapshot, const std::filesystem::path& root,
                                 PhaseLog* phases = nullptr, bool ref_maps_later = false);
// The reference maps of a published restored version made from its records
// and atoms, for a stored section that proved faulty, with its path maps.
IndexRefMaps ref_maps_from_records(const LiveIndex& index);

// "NotNeeded", "Pending", "Running" or
// "Completed(SnapshotVerifyReport { mismatch_count: 1, mismatched_paths: [\"a.rs\"] })".
std::string snapshot_verify_state_debug(const SnapshotVerifyState& state);

}  // namespace tessarin::live_index::persist
