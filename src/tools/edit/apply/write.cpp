#include "tools/edit/apply/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "discovery/admission.h"
#include "edit_safety/paths.h"
#include "live_index/build/file_indexing.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/version/edited_file.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "platform/project_file.h"
#include "tools/edit/apply/batch_journal.h"
#include "tools/edit/apply/write_lock.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit {
namespace {

constexpr std::string_view kTarget = "tessarin::protocol::edit::write";


}  // namespace

std::optional<std::string> binary_content_refusal(std::string_view path, std::string_view before,
                                                  std::string_view after) {
  using discovery::AdmissionReason;
  if (discovery::classify_file_admission(path, 0, after).reason != AdmissionReason::Binary) return std::nullopt;
  if (discovery::classify_file_admission(path, 0, before).reason == AdmissionReason::Binary) return std::nullopt;
  return fmt::format(
      "the new content has a NUL byte, invalid UTF-8 or mostly control characters in its first {} bytes, so the "
      "file would read as binary and leave the index",
      discovery::kAdmissionSampleBytes);
}

bool is_retryable_write_reason(std::string_view reason) {
  return reason == kChangedOnDisk || reason == platform::errno_text(ENOSPC) || reason == platform::errno_text(EFBIG);
}

Result<WriteGuard> write_guard_for(const live_index::WriteRoute& route, const fs::path& repo_root,
                                   std::string_view display_path, std::optional<std::string_view> expected_content) {
  WriteGuard guard;
  guard.display_path = std::string(display_path);
  if (!route.rerouted) {
    auto root = platform::canonicalize(repo_root);
    if (!root) return Error(fmt::format("cannot resolve repo root: {}", root.error().message()));
    guard.containment_root = *root;
    guard.tee_boundary = *root;
    guard.expected_content = expected_content;
  } else {
    auto parent = platform::canonicalize(route.wrote_to.parent_path());
    if (!parent) return Error(fmt::format("path '{}' is outside the repository", display_path));
    guard.containment_root = *parent;
    // The edit was computed from the indexed checkout's bytes: a worktree
    // copy that differs (the branch changed it) is refused, not replaced.
    guard.expected_content = expected_content;
  }
  return guard;
}

namespace {

// What a write has found once its guard holds: the folder and the target
// open, the target's metadata, and where its snapshot goes.
struct CheckedWrite {
  platform::UniqueFd dir;
  platform::UniqueFd target;
  struct stat st {};
  int open_errno = 0;
  fs::path tee_root;
  std::string name;
};

// Removes what killed writers left in the folder `dir_fd` (real path
// `folder`), at most once a minute per folder in this process.
void sweep_stale_temporaries(int dir_fd, const fs::path& folder) {
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> swept;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto [at, added] = swept.try_emplace(folder.string(), now);
    if (!added) {
      if (now - at->second < std::chrono::minutes(1)) return;
      at->second = now;
    }
  }
  platform::remove_stale_replacements_at(dir_fd);
}

// Whether the target is still the file the check examined: a save by
// another program since then shows in its identity, size or time.
bool target_unchanged(const CheckedWrite& c) {
  struct stat now;
  const bool present = ::fstatat(c.dir.get(), c.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!c.target.ok()) return c.open_errno != ENOENT || (!present && errno == ENOENT);
  return present && now.st_dev == c.st.st_dev && now.st_ino == c.st.st_ino && now.st_size == c.st.st_size &&
         now.st_mtim.tv_sec == c.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == c.st.st_mtim.tv_nsec;
}

// The bytes of the file put aside are compared as well up to this size; a
// larger one is judged by its identity, size and time alone.
constexpr std::size_t kPutAsideCompareCap = std::size_t{1} << 20;

// Puts the temporary in place unless the target stopped being the checked
// file: a save landing after target_unchanged is handed back by the
// exchange and put back, and the answer is the changed-on-disk text.
Result<void> commit_checked(platform::StagedReplacement& staged, const CheckedWrite& c, const WriteGuard& guard) {
  std::optional<platform::ReplacedFile> was;
  if (c.target.ok()) {
    // Only a regular file can be exchanged and then removed.
    if (!S_ISREG(c.st.st_mode)) return platform::commit_replacement(staged);
    was = platform::replaced_file_of(c.st);
    if (guard.expected_content && guard.expected_content->size() <= kPutAsideCompareCap)
      was->bytes = guard.expected_content;
  } else if (c.open_errno != ENOENT) {
    return platform::commit_replacement(staged);
  }
  auto committed = platform::commit_replacement_over(staged, was);
  if (!committed) return committed.error();
  if (*committed == platform::GuardedCommit::TargetChanged) return Error(std::string(kChangedOnDisk));
  return {};
}

Result<CheckedWrite> check_write(const fs::path& path, const WriteGuard& guard) {
  const std::string shown = path.string();
  if (shown.find('\0') != std::string::npos)
    return Error(fmt::format("cannot resolve path '{}': path contains a NUL byte", shown));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return Error(std::string("path has no parent directory"));
  CheckedWrite c;
  c.name = path.filename().string();
  if (c.name.empty() || c.name == "." || c.name == "..") return Error(platform::errno_text(EISDIR));

  c.dir = platform::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!c.dir.ok()) return Error(platform::errno_text(errno));
  // The folder actually opened, whatever links its path went through.
  auto real_parent = platform::descriptor_path(c.dir.get());
  if (!real_parent || !edit_safety::path_is_within(*real_parent, guard.containment_root))
    return Error(fmt::format("path '{}' is outside the repository", guard.display_path));

  sweep_stale_temporaries(c.dir.get(), *real_parent);
  c.target = platform::UniqueFd(::openat(c.dir.get(), c.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  c.open_errno = c.target.ok() ? 0 : errno;
  const bool regular = c.target.ok() && ::fstat(c.target.get(), &c.st) == 0 && S_ISREG(c.st.st_mode);
  if (guard.expected_content && (!regular || !platform::fd_holds_exactly(c.target.get(), *guard.expected_content)))
    return Error(std::string(kChangedOnDisk));
  // The rename needs only the folder's write right: a file this process may
  // not write in place (another user's, or one made read-only) stays as it is.
  if (regular && ::faccessat(c.dir.get(), c.name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
    return Error(platform::errno_text(EACCES));
  c.tee_root = edit_safety::find_tee_root(*real_parent, guard.tee_boundary);
  return c;
}

// The snapshot of the checked target: a chosen name leaves the retention
// walk to the caller. Every write here replaces the target by a rename, so
// the snapshot may be the replaced file itself.
TeeOutcome snapshot_checked(const CheckedWrite& c, const fs::path& path, const std::string* tee_name) {
  constexpr auto kForm = edit_safety::TeeForm::LinkReplaced;
  if (c.target.ok()) {
    return tee_name ? edit_safety::take_tee_snapshot_named(c.target.get(), c.st, path, c.tee_root, *tee_name, kForm)
                    : edit_safety::take_tee_snapshot_from(c.target.get(), c.st, path, c.tee_root, kForm);
  }
  if (c.open_errno == ELOOP) return edit_safety::TeeWarning{fmt::format("{} is not a regular file", path.string())};
  if (c.open_errno != ENOENT) {
    return edit_safety::TeeWarning{
        fmt::format("could not inspect {}: {}", path.string(), platform::errno_text(c.open_errno))};
  }
  return edit_safety::TeeNotTaken{};
}

// Runs fn(0) … fn(n-1) on the indexing pool, or here when it cannot.
void run_on_pool(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::vector<char> done(n, 0);
  auto step = [&](std::size_t i) {
    fn(i);
    done[i] = 1;
  };
  try {
    live_index::indexing_pool().parallel_for(n, step);
  } catch (const live_index::InternalError&) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!done[i]) step(i);
    }
  }
}

// Bounds the descriptors a batch holds open at once.
constexpr std::size_t kWritesInFlight = 128;

// A target whose snapshot is a copy in a tee folder.
bool copied_into_tee(const CheckedWrite& c) {
  return c.target.ok() && S_ISREG(c.st.st_mode) && static_cast<std::uint64_t>(c.st.st_size) <= edit_safety::kTeeSizeCap;
}

// The snapshots of one flight of writes. A copy that the retention walk at
// the end of the batch deletes for certain, because twenty newer copies of
// this flight went into the same folder, is not written; its outcome reads
// as the copy's would. The copies kept are still written in write order, so
// their times and names order them as before.
class FlightSnapshots {
 public:
  using CheckedAt = std::function<const CheckedWrite&(std::size_t)>;
  using PathAt = std::function<const fs::path&(std::size_t)>;
  FlightSnapshots(std::size_t n, CheckedAt checked, PathAt path, const std::vector<std::optional<std::string>>& names)
      : checked_(std::move(checked)), path_(std::move(path)), names_(names), tees_(n), on_disk_(n, 0), unwritten_(n, 0) {}

  // The snapshots of writes 0 … count-1.
  void take(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const CheckedWrite& c = checked_(i);
      if (!copied_into_tee(c) || !names_[i]) {
        tees_[i] = snapshot_checked(c, path_(i), names_[i] ? &*names_[i] : nullptr);
        continue;
      }
      const fs::path folder = c.tee_root / ".tessarin" / "tee";
      auto at = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.first == folder; });
      if (at == folders_.end()) at = folders_.insert(folders_.end(), {folder, {}});
      at->second.push_back(i);
    }
    for (const auto& folder : folders_) take_folder(folder.second);
  }

  // Only writes 0 … count-1 are made: later copies go, and a folder whose
  // unwritten copies are now among its newest is taken again in order.
  void keep_first(std::size_t count) {
    for (std::size_t i = count; i < tees_.size(); ++i) drop(i);
    for (auto& folder : folders_) {
      if (std::erase_if(folder.second, [&](std::size_t i) { return i >= count; }) == 0) continue;
      const bool retake =
          std::any_of(folder.second.begin(), folder.second.end(), [&](std::size_t i) { return unwritten_[i] != 0; });
      if (!retake) continue;
      for (std::size_t i : folder.second) drop(i);
      take_folder(folder.second);
    }
  }

  // Each folder's copies on disk, in write order.
  std::vector<std::pair<fs::path, std::vector<fs::path>>> copies_on_disk() const {
    std::vector<std::pair<fs::path, std::vector<fs::path>>> out;
    for (const auto& [folder, order] : folders_) {
      std::vector<fs::path> copies;
      for (std::size_t i : order) {
        if (on_disk_[i] != 0) copies.push_back(std::get<edit_safety::TeeSnapshot>(*tees_[i]).snapshot);
      }
      out.emplace_back(folder, std::move(copies));
    }
    return out;
  }

  // Write i did not happen: a link to its target becomes a copy.
  void keep_as_copy(std::size_t i) {
    if (on_disk_[i] == 0 || edit_safety::keep_linked_snapshot_as_copy(*tees_[i])) return;
    on_disk_[i] = 0;
    tees_[i] = edit_safety::TeeNotTaken{};
  }

  const TeeOutcome& outcome(std::size_t i) const { return *tees_[i]; }
  TeeOutcome release(std::size_t i) { return std::move(*tees_[i]); }

 private:
  void take_one(std::size_t i) {
    tees_[i] = snapshot_checked(checked_(i), path_(i), &*names_[i]);
    on_disk_[i] = std::holds_alternative<edit_safety::TeeSnapshot>(*tees_[i]) ? 1 : 0;
    unwritten_[i] = 0;
  }
  void drop(std::size_t i) {
    if (on_disk_[i] == 0) return;
    ::unlink(std::get<edit_safety::TeeSnapshot>(*tees_[i]).snapshot.c_str());
    on_disk_[i] = 0;
  }

  // `order`: writes into one folder, in write order.
  void take_folder(const std::vector<std::size_t>& order) {
    std::size_t first = 0;
    // Retention breaks equal times by name, so the names must rise too.
    const bool rising = std::adjacent_find(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                          return !(*names_[a] < *names_[b]);
                        }) == order.end();
    if (order.size() > edit_safety::kTeeRetention && rising) first = order.size() - edit_safety::kTeeRetention;
    for (std::size_t k = first; k < order.size(); ++k) take_one(order[k]);
    if (first == 0) return;
    const bool all_copied = std::all_of(order.begin() + static_cast<std::ptrdiff_t>(first), order.end(),
                                        [&](std::size_t i) { return on_disk_[i] != 0; });
    if (!all_copied) {
      // Fewer than twenty newer copies: every copy is made, in order.
      for (std::size_t k = first; k < order.size(); ++k) drop(order[k]);
      for (std::size_t i : order) take_one(i);
      return;
    }
    for (std::size_t k = 0; k < first; ++k) {
      const std::size_t i = order[k];
      const fs::path& root = checked_(i).tee_root;
      tees_[i] = edit_safety::TeeSnapshot{path_(i), root / ".tessarin" / "tee" / *names_[i], root};
      on_disk_[i] = 0;
      unwritten_[i] = 1;
    }
  }

  CheckedAt checked_;
  PathAt path_;
  const std::vector<std::optional<std::string>>& names_;
  std::vector<std::optional<TeeOutcome>> tees_;
  std::vector<char> on_disk_;
  std::vector<char> unwritten_;
  std::vector<std::pair<fs::path, std::vector<std::size_t>>> folders_;
};

}  // namespace

namespace {

// What `staged` will be once renamed, for a BeforeRenames.
StagedTemporary staged_temporary(std::size_t write, const platform::StagedReplacement& staged) {
  struct stat st {};
  (void)::fstat(staged.fd.get(), &st);
  return StagedTemporary{write, staged.planned, static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino), platform::birth_time_ns(staged.fd.get())};
}

}  // namespace

Result<TeeOutcome> atomic_write_with_tee(const fs::path& path, std::string_view content, const WriteGuard& guard,
                                         const BeforeRenames& before) {
  auto checked = check_write(path, guard);
  if (!checked) return checked.error();
  TeeOutcome outcome = snapshot_checked(*checked, path, nullptr);
  // Unwritten, the target stays where it is: a link to it is no snapshot.
  auto unwritten = [&](Error e) {
    edit_safety::keep_linked_snapshot_as_copy(outcome);
    return e;
  };
  auto staged = platform::create_replacement_at(checked->dir.get(), checked->name);
  if (!staged) return unwritten(staged.error());
  if (auto filled = platform::fill_replacement(*staged, content); !filled) return unwritten(filled.error());
  if (before) {
    if (auto told = before({staged_temporary(0, *staged)}); !told) return unwritten(told.error());
  }
  // The snapshot and the flush leave time for another program's save.
  if (!target_unchanged(*checked)) return unwritten(Error(std::string(kChangedOnDisk)));
  if (auto committed = commit_checked(*staged, *checked, guard); !committed) return unwritten(committed.error());
  return outcome;
}

GuardedWritesOutcome atomic_write_all_with_tee(const std::vector<GuardedWrite>& writes, const BeforeRenames& before) {
  GuardedWritesOutcome out;
  std::vector<fs::path> tee_dirs;
  std::vector<std::pair<fs::path, std::vector<fs::path>>> earlier_copies;
  for (std::size_t begin = 0; begin < writes.size() && !out.failure; begin += kWritesInFlight) {
    const std::size_t n = std::min(kWritesInFlight, writes.size() - begin);
    auto item = [&](std::size_t i) -> const GuardedWrite& { return writes[begin + i]; };
    std::vector<std::optional<Result<CheckedWrite>>> checked(n);
    run_on_pool(n, [&](std::size_t i) { checked[i].emplace(check_write(item(i).path, item(i).guard)); });

    // The temporaries of the writes before the first failed check; a write
    // whose temporary fails has had its snapshot taken, as a single write has.
    std::size_t stop = n;
    std::optional<Error> failure;
    std::vector<std::pair<int, std::string>> targets;
    std::vector<std::optional<std::string>> tee_names(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!*checked[i]) {
        stop = i;
        failure = checked[i]->error();
        break;
      }
      const CheckedWrite& c = **checked[i];
      if (c.target.ok()) tee_names[i] = edit_safety::tee_snapshot_file_name(item(i).path);
      targets.emplace_back(c.dir.get(), c.name);
    }
    std::size_t snapshots = stop;
    std::vector<Result<platform::StagedReplacement>> staged = platform::create_replacements_at(targets, run_on_pool);
    for (std::size_t i = 0; i < staged.size(); ++i) {
      if (!staged[i]) {
        stop = i;
        snapshots = i + 1;
        failure = staged[i].error();
        break;
      }
    }

    // Flushed temporaries many at once; the snapshots one after another,
    // since they all go into one folder, whose lock parallel creates only
    // spin on.
    FlightSnapshots tees(n, [&](std::size_t i) -> const CheckedWrite& { return **checked[i]; },
                        [&](std::size_t i) -> const fs::path& { return item(i).path; }, tee_names);
    tees.take(snapshots);
    std::vector<std::optional<Error>> fill_errors(n);
    run_on_pool(stop, [&](std::size_t i) {
      if (auto filled = platform::fill_replacement(*staged[i], item(i).content); !filled) fill_errors[i] = filled.error();
    });
    for (std::size_t i = 0; i < stop; ++i) {
      if (fill_errors[i]) {
        stop = i;
        failure = std::move(fill_errors[i]);
        break;
      }
    }
    if (before && stop > 0) {
      std::vector<StagedTemporary> named;
      named.reserve(stop);
      for (std::size_t i = 0; i < stop; ++i) named.push_back(staged_temporary(begin + i, *staged[i]));
      if (auto told = before(named); !told) {
        stop = 0;
        failure = told.error();
      }
    }
    for (std::size_t i = 0; i < stop; ++i) {
      if (!target_unchanged(**checked[i])) {
        stop = i;
        failure = Error(std::string(kChangedOnDisk));
        break;
      }
      if (auto committed = commit_checked(*staged[i], **checked[i], item(i).guard); !committed) {
        stop = i;
        failure = committed.error();
        break;
      }
      pause_after_batch_commit_for_testing(begin + i + 1);
    }
    // Snapshots past the failure are of files this batch never writes; the
    // failed write's own stays, as a copy.
    tees.keep_first(std::min(snapshots, stop + 1));
    if (failure && stop < snapshots) tees.keep_as_copy(stop);
    for (std::size_t i = 0; i < std::min(snapshots, stop + 1); ++i) {
      const auto* snap = std::get_if<edit_safety::TeeSnapshot>(&tees.outcome(i));
      if (snap == nullptr) continue;
      const fs::path dir = snap->snapshot.parent_path();
      if (std::find(tee_dirs.begin(), tee_dirs.end(), dir) == tee_dirs.end()) tee_dirs.push_back(dir);
    }
    // Once a flight has put twenty copies into a folder, the copies earlier
    // flights left there are certain to go at the end; they go now, many at
    // once. After a failure the retention walk at the end does it all.
    std::vector<fs::path> superseded;
    if (!failure) {
      for (auto& [folder, copies] : tees.copies_on_disk()) {
        auto at = std::find_if(earlier_copies.begin(), earlier_copies.end(),
                               [&](const auto& e) { return e.first == folder; });
        if (at == earlier_copies.end()) at = earlier_copies.insert(earlier_copies.end(), {folder, {}});
        std::vector<fs::path>& kept = at->second;
        if (copies.size() >= edit_safety::kTeeRetention) {
          const std::string oldest_new = copies.front().filename().string();
          std::erase_if(kept, [&](const fs::path& p) {
            if (!(p.filename().string() < oldest_new)) return false;
            superseded.push_back(p);
            return true;
          });
        }
        kept.insert(kept.end(), copies.begin(), copies.end());
      }
    }
    for (std::size_t i = 0; i < stop; ++i) out.written.push_back(tees.release(i));
    if (failure) out.failure = std::move(failure);
    staged.clear();
    // The last descriptor of a replaced file frees it; that work is spread too.
    run_on_pool(n, [&](std::size_t i) { checked[i].reset(); });
    run_on_pool(superseded.size(), [&](std::size_t i) { ::unlink(superseded[i].c_str()); });
  }
  for (const fs::path& dir : tee_dirs) {
    if (auto pruned = edit_safety::prune_tee_snapshots(dir); !pruned) {
      log::warn("tessarin::edit_safety::tee",
                fmt::format("tee snapshot retention failed for {}: {}", dir.string(), pruned.error().message()));
    }
  }
  return out;
}

std::optional<live_index::IndexedFile> reread_indexed_file(const fs::path& written_path, const std::string& index_path,
                                                           parsing::LanguageId language,
                                                           const live_index::IndexedFile* before) {
  const std::uint64_t read_at = live_index::file_read_clock();
  // What another program put in the written file's place since is read only
  // when it is a regular file: a link is not followed, a FIFO not waited on.
  struct stat opened {};
  platform::UniqueFd fd(platform::open_regular_file(written_path, opened));
  Result<std::string> content =
      fd.ok() ? platform::read_whole_fd(fd.get()) : Result<std::string>(Error(platform::errno_text(errno)));
  if (!content) {
    log::warn(kTarget, fmt::format("reindex_after_write: failed to re-read {}: {}", written_path.string(),
                                   content.error().message()));
    return std::nullopt;
  }
  struct stat st {};
  const bool stated = ::fstat(fd.get(), &st) == 0;
  const discovery::PathTags tags = discovery::classify_path_tags(index_path);
  // After an edit of the record's own bytes, only the changed symbol is read again.
  std::optional<live_index::FileIndexResult> parsed;
  if (before != nullptr && before->relative_path == index_path && before->language == language)
    parsed = live_index::index_edited_content(*before, *content, tags);
  if (!parsed) parsed = live_index::index_file_content(index_path, *content, language, tags);
  live_index::IndexedFile entry = live_index::build_indexed_file(std::move(*parsed), std::move(*content));
  if (stated) live_index::stamp_file_time(entry, st.st_mtim, read_at);
  return entry;
}

void reindex_after_write(live_index::SharedIndex& index, const fs::path& written_path, const std::string& index_path,
                         parsing::LanguageId language, const live_index::IndexedFile* before) {
  if (auto entry = reread_indexed_file(written_path, index_path, language, before)) {
    live_index::replace_indexed_file(index, index_path, std::move(*entry));
  }
}

Result<CommittedWrite> route_and_write(live_index::SharedIndex& index, const live_index::WriteRouteRequest& request,
                                       std::string_view content, std::optional<std::string_view> expected_content,
                                       parsing::LanguageId language, const live_index::FeatureHookRegistry& hooks) {
  auto route = hooks.route(request);
  if (!route) return route.error();
  auto guard = write_guard_for(*route, request.repo_root, request.path, expected_content);
  if (!guard) return guard.error();
  const FileWriteLock lock(route->wrote_to);
  auto tee = atomic_write_with_tee(route->wrote_to, content, *guard);
  if (!tee) return tee.error();
  reindex_after_write(index, route->wrote_to, request.path, language);
  hooks.notify(request, route->wrote_to);
  return CommittedWrite{std::move(*route), std::move(*tee)};
}

}  // namespace tessarin::tools::edit
