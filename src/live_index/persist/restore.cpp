#include "live_index/persist/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/release_storage.h"
#include "discovery/discover.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/persist/ref_map_section.h"
#include "live_index/persist/wire.h"
#include "platform/platform.h"

namespace tessarin::live_index::persist {

namespace {

StampCheck judge_stamp(const struct stat& st, std::uint64_t size, std::uint64_t mtime) {
  const std::uint64_t disk_mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  if (!S_ISREG(st.st_mode) || disk_mtime != mtime || static_cast<std::uint64_t>(st.st_size) != size)
    return StampCheck::Moved;
  return StampCheck::Same;
}

// check_stamp of the records' paths below `root`, a run of them on each
// task: the snapshot holds them in path order, so a folder's files come
// together, and each is looked up in its folder, opened once for them,
// instead of walking its whole path again (the walks of thousands of paths
// through the same few folders were most of this pass). Opening the folder
// follows what a lookup of the whole path would follow, the file itself
// never.
class FolderStamps {
 public:
  explicit FolderStamps(const std::filesystem::path& root)
      : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), root_path_(root) {}
  ~FolderStamps() {
    if (root_ >= 0) ::close(root_);
  }
  FolderStamps(const FolderStamps&) = delete;
  FolderStamps& operator=(const FolderStamps&) = delete;

  // One task's walk through a run of paths.
  class Run {
   public:
    explicit Run(const FolderStamps& s) : s_(s) {}
    ~Run() { close_folder(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    StampCheck check(const std::string& key, std::uint64_t size, std::uint64_t mtime) {
      const std::size_t slash = key.rfind('/');
      // A root that would not open, or a path the folder lookup does not
      // cover (absolute, or one to a folder's own name), goes the whole way.
      if (s_.root_ < 0 || key.empty() || key.front() == '/' || slash + 1 == key.size())
        return check_stamp(s_.root_path_ / key, size, mtime);
      int dir = s_.root_;
      if (slash != std::string::npos) {
        const std::string_view folder(key.data(), slash);
        if (!open_ || folder != folder_) {
          close_folder();
          folder_.assign(folder);
          fd_ = ::openat(s_.root_, folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          open_ = true;
        }
        if (fd_ < 0) return StampCheck::Gone;
        dir = fd_;
      }
      struct stat st;
      if (::fstatat(dir, key.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return StampCheck::Gone;
      return judge_stamp(st, size, mtime);
    }

   private:
    void close_folder() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      open_ = false;
    }
    const FolderStamps& s_;
    std::string folder_;
    int fd_ = -1;
    bool open_ = false;
  };

 private:
  int root_;
  std::filesystem::path root_path_;
};

}  // namespace

StampCheck check_stamp(const std::filesystem::path& path, std::uint64_t size, std::uint64_t mtime) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return StampCheck::Gone;
  return judge_stamp(st, size, mtime);
}

RestoredIndex restore_live_index(IndexSnapshot snapshot, const std::filesystem::path& root, PhaseLog* phases,
                                 bool ref_maps_later) {
  RestoredIndex out;
  // The root's ignore rules are read beside the records' work: they need
  // only the disk, and are a walk of their own.
  std::optional<discovery::GitignoreMatcher> matcher;
  BesideTask read_matcher([&] { matcher = discovery::build_gitignore_matcher(root); });
  // Every record's stamp by path, for the check after serving: made on a
  // thread of its own while the pool makes the records (it reads only the
  // keys and times, which that pass leaves as they are).
  BesideTask mtimes([&] {
    out.snapshot_mtimes.reserve(snapshot.files.size());
    for (const auto& [key, file] : snapshot.files) out.snapshot_mtimes.emplace(key, file.mtime);
  });
  // One pass on the pool makes each record: its stamp taken (a stale record
  // would otherwise answer queries until the background check reached it),
  // its lower-cased names filled in (never stored: symbol search needs them
  // back; the decode fills them as it goes, a snapshot made by hand may
  // not have them), and its path atom for the stored maps, by its place in the
  // snapshot (dropped unless every record is kept).
  std::vector<std::uint8_t> stale(snapshot.files.size(), 0);
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> atoms;
  std::vector<std::string_view> places;
  const bool stored_maps = snapshot.ref_maps || snapshot.ref_map_section;
  if (stored_maps) {
    atoms.resize(snapshot.files.size());
    places.resize(snapshot.files.size());
  }
  std::vector<std::shared_ptr<const IndexedFile>> records(snapshot.files.size());
  std::vector<std::size_t> hashes(snapshot.files.size());  // of each kept record's key
  const FolderStamps stamps(root);
  constexpr std::size_t kRun = 32;
  indexing_pool().parallel_for((snapshot.files.size() + kRun - 1) / kRun, [&](std::size_t run) {
    FolderStamps::Run folders(stamps);
    for (std::size_t i = run * kRun; i < std::min(snapshot.files.size(), (run + 1) * kRun); ++i) {
      auto& [key, file] = snapshot.files[i];
      if (folders.check(key, file.size, file.mtime) != StampCheck::Same) {
        stale[i] = 1;
        continue;
      }
      fill_lowered_names(file);
      hashes[i] = std::hash<std::string>{}(key);
      if (!atoms.empty()) {
        atoms[i] = {key, std::make_shared<const std::string>(key)};
        places[i] = *atoms[i].second;
      }
      records[i] = std::make_shared<const IndexedFile>(std::move(file));
    }
  });
  const bool whole = std::find(stale.begin(), stale.end(), 1) == stale.end();
  // The records by their place in the snapshot, for the check of a section
  // read here.
  std::vector<const IndexedFile*> placed;
  if (!whole) {
    common::release_storage(atoms);
    common::release_storage(places);
  } else if (snapshot.ref_map_section) {
    placed.reserve(records.size());
    for (const auto& r : records) placed.push_back(r.get());
  }
  mark_phase(phases, "records");
  mtimes.join();
  std::vector<std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>>> parts(FileMap::kShards);
  {
    std::array<std::size_t, FileMap::kShards> counts{};
    for (std::size_t i = 0; i < hashes.size(); ++i)
      if (stale[i] == 0) ++counts[FileMap::shard_of(hashes[i])];
    for (std::size_t p = 0; p < parts.size(); ++p) parts[p].reserve(counts[p]);
  }
  // The atoms' map is keyed as the file map is: its shards are the same
  // records', built beside them.
  std::vector<std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>> atom_parts(
      atoms.empty() ? 0 : PathAtoms::kShards);
  static_assert(PathAtoms::kShards == FileMap::kShards);
  for (std::size_t p = 0; p < atom_parts.size(); ++p) atom_parts[p].reserve(parts[p].capacity());
  std::vector<std::pair<std::size_t, std::size_t>> snapshot_order;  // each kept record's shard and place there
  snapshot_order.reserve(snapshot.files.size());
  for (std::size_t i = 0; i < snapshot.files.size(); ++i) {
    if (stale[i] != 0) {
      ++out.set_aside;
      continue;
    }
    const std::size_t shard = FileMap::shard_of(hashes[i]);
    snapshot_order.emplace_back(shard, parts[shard].size());
    parts[shard].emplace_back(std::move(snapshot.files[i].first), std::move(records[i]));
    if (!atom_parts.empty()) atom_parts[shard].push_back(std::move(atoms[i]));
  }
  snapshot.files.clear();
  common::release_storage(records);
  common::release_storage(atoms);
  FileMap files;
  PathAtoms atom_map;
  std::size_t kept = 0;
  for (const auto& p : parts) kept += p.size();
  if (kept <= FileMap::kShards) {
    // A few records may all sit in the root leaf, in the order they came.
    std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> all;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> all_atoms;
    all.reserve(kept);
    for (const auto& [shard, at] : snapshot_order) {
      all.push_back(std::move(parts[shard][at]));
      if (!atom_parts.empty()) all_atoms.push_back(std::move(atom_parts[shard][at]));
    }
    files = FileMap::from_entries(std::move(all));
    atom_map = PathAtoms::from_entries(std::move(all_atoms));
  } else {
    std::vector<FileMap::Shard> shards(FileMap::kShards);
    std::vector<PathAtoms::Shard> atom_shards(atom_parts.size());
    indexing_pool().parallel_for(FileMap::kShards, [&](std::size_t p) {
      shards[p] = FileMap::build_shard(std::move(parts[p]));
      if (!atom_parts.empty()) atom_shards[p] = PathAtoms::build_shard(std::move(atom_parts[p]));
    });
    files = FileMap::join_shards(std::move(shards));
    if (!atom_parts.empty()) atom_map = PathAtoms::join_shards(std::move(atom_shards));
  }
  mark_phase(phases, "file_map");

  LiveIndex& index = out.index;
  index = new_empty_live_index();
  // The stored maps hold every record: with one left out they are made
  // again from the records, and the trigram index from the contents.
  if (whole && stored_maps) {
    // The stored maps are read (when the decode left them), checked against
    // the records and built beside the other maps, or after the restore
    // when asked: they need only the records and the atoms. A fault there
    // fails the restore (or the later call).
    std::optional<TrigramIndex> trigrams;
    if (snapshot.trigrams) trigrams = std::move(*snapshot.trigrams);
    // Their runs go behind the other maps' (BehindOtherSteps): those have
    // steps on one thread between their runs, which these then fill.
    const auto make_ref_maps = [&] {
      BehindOtherSteps behind;
      if (snapshot.ref_map_section) {
        wire::WireReader r(*snapshot.ref_map_section);
        StoredRefMaps stored = read_ref_map_section(r, placed);
        snapshot.ref_map_section.reset();
        return build_stored_ref_maps(std::move(stored), places);
      }
      StoredRefMaps stored = std::move(*snapshot.ref_maps);
      snapshot.ref_maps.reset();
      return build_stored_ref_maps(std::move(stored), places);
    };
    if (ref_maps_later) {
      // The first readers need none of them: they are read and built once
      // the version is out. The closure keeps the records and atoms alive.
      struct Later {
        std::optional<std::string> section;
        std::optional<StoredRefMaps> stored;
        std::vector<const IndexedFile*> placed;
        std::vector<std::string_view> places;
        FileMap files;
        PathAtoms atoms;
      };
      auto later = std::make_shared<Later>(Later{std::move(snapshot.ref_map_section), std::move(snapshot.ref_maps),
                                                 std::move(placed), std::move(places), files, atom_map});
      snapshot.ref_map_section.reset();
      snapshot.ref_maps.reset();
      // The path maps too: symbol search reads none of them either. They
      // come after the section's read, whose fault comes first.
      out.ref_maps_later = [later] {
        IndexRefMaps maps;
        if (later->section) {
          wire::WireReader r(*later->section);
          StoredRefMaps stored = read_ref_map_section(r, later->placed);
          later->section.reset();
          maps = build_stored_ref_maps(std::move(stored), later->places);
        } else {
          StoredRefMaps stored = std::move(*later->stored);
          later->stored.reset();
          maps = build_stored_ref_maps(std::move(stored), later->places);
        }
        maps.path_maps = build_path_maps(later->files, later->atoms);
        return maps;
      };
      FullBuild built = assemble_full_build(std::move(files), std::move(trigrams), std::move(atom_map), IndexRefMaps{},
                                            phases, false, false);
      out.name_grams_later = std::make_shared<search::NameGramsLater>(built.definitions_by_name);
      install_full_build(index, std::move(built));
    } else {
      install_full_build(index, assemble_full_build(std::move(files), std::move(trigrams), std::move(atom_map),
                                                    make_ref_maps, phases));
    }
  } else if (snapshot.trigrams && out.set_aside == 0) {
    install_full_build(index, assemble_full_build(std::move(files), std::move(*snapshot.trigrams)));
  } else {
    install_full_build(index, assemble_full_build(std::move(files)));
  }
  read_matcher.join();
  if (matcher) index.gitignore_matcher = std::make_shared<const discovery::GitignoreMatcher>(std::move(*matcher));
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

IndexRefMaps ref_maps_from_records(const LiveIndex& index) {
  ReferenceMaps made = build_reference_maps(index.files, index.path_atoms);
  return IndexRefMaps{std::move(made.by_name),
                      std::move(made.by_qualified_name),
                      std::move(made.import_refs_by_segment),
                      std::move(made.type_definitions_by_name),
                      std::move(made.impl_blocks_by_type),
                      build_path_maps(index.files, index.path_atoms)};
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
