#include "live_index/persist/restore.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "discovery/discover.h"
#include "live_index/build/indexing_pool.h"
#include "platform/platform.h"

namespace tessarin::live_index::persist {

StampCheck check_stamp(const std::filesystem::path& path, std::uint64_t size, std::uint64_t mtime) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return StampCheck::Gone;
  const std::uint64_t disk_mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  if (!S_ISREG(st.st_mode) || disk_mtime != mtime || static_cast<std::uint64_t>(st.st_size) != size)
    return StampCheck::Moved;
  return StampCheck::Same;
}

RestoredIndex restore_live_index(IndexSnapshot snapshot, const std::filesystem::path& root, PhaseLog* phases) {
  RestoredIndex out;
  out.snapshot_mtimes.reserve(snapshot.files.size());
  // The lower-cased names are never stored: symbol search needs them back.
  // The stamp of each file is taken in the same pass: a stale record would
  // otherwise answer queries until the background check reached it.
  std::vector<std::uint8_t> stale(snapshot.files.size(), 0);
  indexing_pool().parallel_for(snapshot.files.size(), [&](std::size_t i) {
    auto& [key, file] = snapshot.files[i];
    if (check_stamp(root / key, file.size, file.mtime) != StampCheck::Same) {
      stale[i] = 1;
      return;
    }
    fill_lowered_names(file);
  });
  mark_phase(phases, "stamps_lowered");
  FileMap files;
  // Each record's path atom, by its place in the snapshot, for the stored maps.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> atoms;
  std::vector<std::string_view> places;
  const bool whole = std::find(stale.begin(), stale.end(), 1) == stale.end();
  if (whole && snapshot.ref_maps) {
    atoms.reserve(snapshot.files.size());
    places.reserve(snapshot.files.size());
  }
  for (std::size_t i = 0; i < snapshot.files.size(); ++i) {
    auto& [key, file] = snapshot.files[i];
    out.snapshot_mtimes.emplace(key, file.mtime);
    if (stale[i] != 0) {
      ++out.set_aside;
      continue;
    }
    if (whole && snapshot.ref_maps) {
      atoms.emplace_back(key, std::make_shared<const std::string>(key));
      places.push_back(*atoms.back().second);
    }
    files.set(key, std::make_shared<const IndexedFile>(std::move(file)));
  }
  snapshot.files.clear();
  mark_phase(phases, "file_map");

  LiveIndex& index = out.index;
  index = new_empty_live_index();
  // The stored maps hold every record: with one left out they are made
  // again from the records, and the trigram index from the contents.
  if (whole && snapshot.ref_maps) {
    IndexRefMaps ref_maps = build_stored_ref_maps(std::move(*snapshot.ref_maps), places);
    mark_phase(phases, "stored_ref_maps");
    std::optional<TrigramIndex> trigrams;
    if (snapshot.trigrams) trigrams = std::move(*snapshot.trigrams);
    install_full_build(index, assemble_full_build(std::move(files), std::move(trigrams),
                                                  PathAtoms::from_entries(std::move(atoms)), std::move(ref_maps),
                                                  phases));
  } else if (snapshot.trigrams && out.set_aside == 0) {
    install_full_build(index, assemble_full_build(std::move(files), std::move(*snapshot.trigrams)));
  } else {
    install_full_build(index, assemble_full_build(std::move(files)));
  }
  if (auto m = discovery::build_gitignore_matcher(root))
    index.gitignore_matcher = std::make_shared<const discovery::GitignoreMatcher>(std::move(*m));
  mark_phase(phases, "install_gitignore");
  index.loaded_at = std::chrono::steady_clock::now();
  index.updated_at = std::chrono::system_clock::now();
  index.built_at = index.updated_at;
  index.load_duration = std::chrono::nanoseconds(0);
  index.circuit_breaker = CircuitBreaker{kDefaultBreakerThreshold};
  index.root = platform::strip_verbatim_prefix(platform::canonical_or_same(root));
  index.load_source = IndexLoadSource::SnapshotRestore;
  index.snapshot_verify_state = VerifyPending{};
  index.is_empty = false;
  return out;
}

std::string snapshot_verify_state_debug(const SnapshotVerifyState& state) {
  if (std::holds_alternative<VerifyNotNeeded>(state)) return "NotNeeded";
  if (std::holds_alternative<VerifyPending>(state)) return "Pending";
  if (std::holds_alternative<VerifyRunning>(state)) return "Running";
  const SnapshotVerifyReport& r = std::get<VerifyCompleted>(state).report;
  std::string paths;
  for (const auto& p : r.mismatched_paths) {
    if (!paths.empty()) paths += ", ";
    paths += fmt::format("\"{}\"", p);
  }
  return fmt::format("Completed(SnapshotVerifyReport {{ mismatch_count: {}, mismatched_paths: [{}] }})",
                     r.mismatch_count, paths);
}

}  // namespace tessarin::live_index::persist
