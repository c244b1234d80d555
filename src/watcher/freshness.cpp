#include "watcher/freshness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "edit_safety/paths.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace tessarin::watcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessarin::watcher";
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(200),
                                                      std::chrono::milliseconds(500)};

struct DiskFacts {
  std::uint64_t mtime = 0;     // 0 when unknown
  std::uint64_t mtime_ns = 0;  // the same in nanoseconds
  std::uint64_t size = 0;
};

DiskFacts disk_facts_of(const struct stat& st) {
  DiskFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec > 0) {
    facts.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    facts.mtime_ns = facts.mtime * 1'000'000'000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  }
  return facts;
}

DiskFacts disk_facts(const fs::path& p) {
  struct stat st;
  // A link is judged as itself: what it points to is never indexed.
  if (::lstat(p.c_str(), &st) != 0) return {};
  return disk_facts_of(st);
}

// Whether the regular file at `p` (no link) holds exactly `bytes`.
bool holds_bytes(const fs::path& p, std::string_view bytes) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  std::string now(bytes.size() + 1, '\0');
  std::size_t got = 0;
  while (got < now.size()) {
    const ssize_t n = ::read(fd.get(), now.data() + got, now.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == bytes.size() && std::string_view(now.data(), got) == bytes;
}

}  // namespace

bool regular_file_proves_unchanged(const fs::path& path, const live_index::IndexedFile& file) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const DiskFacts disk = disk_facts_of(st);
  return live_index::stamp_proves_unchanged(file, disk.mtime_ns, disk.size);
}

namespace {

void remove_missing(const std::shared_ptr<live_index::SharedIndex>& index, const std::string& relative_path,
                    std::uint64_t generation) {
  if (live_index::apply_watcher_removal(*index, relative_path, generation)) {
    log::warn(kTarget, fmt::format("watcher: file not found after retries, removed from index: {}", relative_path));
  } else {
    log::trace(kTarget,
               fmt::format("watcher: file not found after retries, stale generation rejected remove: {}", relative_path));
  }
}

}  // namespace

ReindexOutcome reindex_or_remove_missing_file(const std::shared_ptr<live_index::SharedIndex>& index,
                                              const std::string& relative_path, const fs::path& absolute_path,
                                              parsing::LanguageId language, std::uint64_t generation,
                                              const discovery::DiscoveryFilter* filter) {
  using live_index::WatcherUpdateKind;
  for (std::size_t attempt = 0;; ++attempt) {
    live_index::WatcherUpdateOutcome r = live_index::apply_indexed_file_update(index, relative_path, absolute_path,
                                                                               language, generation, "watcher", filter);
    switch (r.kind) {
      case WatcherUpdateKind::HashSkipped: return {ReindexKind::HashSkip, {}};
      case WatcherUpdateKind::Reindexed: return {ReindexKind::Reindexed, {}};
      case WatcherUpdateKind::ReadFailed: return {ReindexKind::ReadFailed, std::move(r.error)};
      case WatcherUpdateKind::Removed:
      // Not indexable any more (too large, binary, an artifact): dropped.
      case WatcherUpdateKind::NotAdmitted: return {ReindexKind::RemovedMissing, {}};
      case WatcherUpdateKind::NotFound: break;
    }
    if (attempt == std::size(kRetryPauses)) break;
    std::this_thread::sleep_for(kRetryPauses[attempt]);
  }
  remove_missing(index, relative_path, generation);
  return {ReindexKind::RemovedMissing, {}};
}

void reindex_or_remove_missing_files(const std::shared_ptr<live_index::SharedIndex>& index,
                                     std::vector<MissingFile> files, std::uint64_t generation,
                                     const discovery::DiscoveryFilter* filter) {
  for (std::size_t attempt = 0; !files.empty(); ++attempt) {
    std::vector<MissingFile> still;
    for (MissingFile& f : files) {
      const live_index::WatcherUpdateOutcome r = live_index::apply_indexed_file_update(
          index, f.relative_path, f.absolute_path, f.language, generation, "watcher", filter);
      if (r.kind == live_index::WatcherUpdateKind::NotFound) still.push_back(std::move(f));
    }
    files = std::move(still);
    if (files.empty() || attempt == std::size(kRetryPauses)) break;
    std::this_thread::sleep_for(kRetryPauses[attempt]);
  }
  for (const MissingFile& f : files) remove_missing(index, f.relative_path, generation);
}

namespace {

// Whether `relative` is spelled as the index spells its paths: names joined
// by single slashes, none of them empty, "." or "..". Another spelling of an
// indexed file ("src//a.c", "src/./a.c") names no entry, so a guard would
// read it in as a second file.
bool spelled_as_index_path(std::string_view relative) {
  if (relative.empty()) return false;
  for (std::size_t from = 0;;) {
    const std::size_t slash = relative.find('/', from);
    const std::string_view name =
        relative.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

}  // namespace

std::optional<parsing::LanguageId> language_of_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return parsing::language_from_extension(std::string_view(name).substr(dot + 1));
}

FreshnessOutcome freshness_guard(const std::string& relative_path, const fs::path& absolute_path,
                                 const std::shared_ptr<live_index::SharedIndex>& index, std::uint64_t generation,
                                 const discovery::DiscoveryFilter* filter) {
  // No entry has such a name, and none is made for it.
  if (!spelled_as_index_path(relative_path)) return {FreshnessKind::Current, {}};
  if (index->project_generation.load() != generation) {
    live_index::apply_watcher_removal(*index, relative_path, generation);
    return {FreshnessKind::StaleGeneration, {}};
  }
  const DiskFacts disk = disk_facts(absolute_path);
  {
    std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(*index);
    if (const live_index::IndexedFile* f = version->file(relative_path)) {
      if (disk.mtime == 0 && f->mtime == 0) return {FreshnessKind::Current, {}};
      if (live_index::stamp_proves_unchanged(*f, disk.mtime_ns, disk.size)) return {FreshnessKind::Current, {}};
      // A save in the tick of the last read keeps the time and maybe the
      // size: only the bytes tell. The watcher's next read of the file
      // settles the stamp.
      if (f->mtime_ns != 0 && f->mtime_ns == disk.mtime_ns && f->size == disk.size &&
          holds_bytes(absolute_path, f->content)) {
        return {FreshnessKind::Current, {}};
      }
    }
  }
  const std::optional<parsing::LanguageId> language = language_of_file_name(absolute_path);
  if (!language) return {FreshnessKind::Current, {}};
  log::debug(kTarget, fmt::format("freshness guard: stale file detected, re-indexing {}", relative_path));
  ReindexOutcome r = reindex_or_remove_missing_file(index, relative_path, absolute_path, *language, generation, filter);
  if (index->project_generation.load() != generation) {
    live_index::apply_watcher_removal(*index, relative_path, generation);
    return {FreshnessKind::StaleGeneration, {}};
  }
  switch (r.kind) {
    case ReindexKind::HashSkip:
    case ReindexKind::Reindexed: return {FreshnessKind::Refreshed, {}};
    case ReindexKind::ReadFailed: return {FreshnessKind::ReadFailed, std::move(r.error)};
    case ReindexKind::RemovedMissing: return {FreshnessKind::Missing, {}};
  }
  return {FreshnessKind::Current, {}};
}

bool refresh_if_stale(const std::shared_ptr<live_index::SharedIndex>& index, const std::optional<fs::path>& root,
                      std::optional<std::string_view> path) {
  if (!path || !root || !index) return false;
  const std::uint64_t generation = index->project_generation.load();
  const std::string relative(*path);
  bool indexed = false;
  {
    std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(*index);
    // A loading or empty index is not refreshed file by file: one file put
    // into the empty placeholder would make it read as Ready.
    if (version->is_empty || version->circuit_breaker.tripped) return false;
    indexed = version->file(relative) != nullptr;
  }
  Result<fs::path> resolved = edit_safety::resolve_edit_path(*root, *path);
  if (!resolved.ok()) return false;
  // A mistyped path would otherwise wait out every retry for a file that
  // never was.
  std::error_code ec;
  if (!indexed && !fs::exists(fs::symlink_status(*resolved, ec))) return false;
  // The path as named, not where its links lead: a link is no project file.
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return false;
  const fs::path named = canonical_root / fs::path(relative).lexically_normal();
  const FreshnessOutcome outcome = freshness_guard(relative, named, index, generation);
  return outcome.kind == FreshnessKind::Refreshed || outcome.kind == FreshnessKind::Missing;
}

}  // namespace tessarin::watcher
