#include "git/worktree_scan.h"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "git/libgit2.h"
#include "platform/threads.h"

namespace tessarin::git {
namespace {

constexpr std::size_t kMostWorkers = 8;

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool same_stamp(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size &&
         a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same_time(const git_index_time& t, const timespec& ts, bool nsec) {
  return t.seconds == static_cast<std::int32_t>(ts.tv_sec) &&
         (!nsec || t.nanoseconds == static_cast<std::uint32_t>(ts.tv_nsec));
}

// A file written at or after the index was is hashed by libgit2: its stat
// cannot tell a later write within the same clock tick.
bool racy(const timespec& file, const timespec& index, bool nsec) {
  if (file.tv_sec != index.tv_sec) return file.tv_sec > index.tv_sec;
  return !nsec || file.tv_nsec >= index.tv_nsec;
}

// The mode libgit2 gives a working-tree entry; 0 for what no index entry
// of a file can match.
std::uint32_t worktree_mode(mode_t m) {
  if (S_ISLNK(m)) return 0120000;
  if (S_ISREG(m)) return (m & S_IXUSR) != 0 ? 0100755 : 0100644;
  return 0;
}

// Whether libgit2 would take the entry as unmodified without reading the
// file: every field it compares is as cached (ctime, inode and owner
// always, even where the library would trust less) and the write is not racy.
bool stat_vouches(const git_index_entry& e, const struct stat& st, const timespec& index_time, bool nsec) {
  const std::uint32_t mode = worktree_mode(st.st_mode);
  return mode != 0 && e.mode == mode && e.file_size == static_cast<std::uint32_t>(st.st_size) &&
         same_time(e.mtime, st.st_mtim, nsec) && same_time(e.ctime, st.st_ctim, nsec) &&
         e.ino == static_cast<std::uint32_t>(st.st_ino) && e.uid == st.st_uid && e.gid == st.st_gid &&
         !racy(st.st_mtim, index_time, nsec);
}

// Whether libgit2 lists the entry without reading the file: a file or link
// still of its kind whose size moved from a cached size that is not 0 (git
// writes 0 for an entry it could not vouch for).
bool size_moved(const git_index_entry& e, const struct stat& st) {
  const std::uint32_t mode = worktree_mode(st.st_mode);
  return mode != 0 && (mode & 0170000) == (e.mode & 0170000) && e.file_size != 0 &&
         e.file_size != static_cast<std::uint32_t>(st.st_size);
}

// Entries whose state a stat cannot settle: flags the library reads
// (assume-valid, intent-to-add, skip-worktree) and anything not a plain
// file or link (a submodule's commit).
bool vouchable(const git_index_entry& e) {
  if ((e.flags & GIT_INDEX_ENTRY_VALID) != 0) return false;
  if ((e.flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0) return false;
  return e.mode == 0100644 || e.mode == 0100755 || e.mode == 0120000;
}

// What the index holds, keyed by views into its entries' paths.
struct Tracked {
  std::vector<const git_index_entry*> entries;                // stage 0, in index order
  std::unordered_map<std::string_view, std::uint32_t> files;  // path: position in `entries`
  std::unordered_set<std::string_view> folders;               // "a/", "a/b/": a folder with an entry below
};

class Scan {
 public:
  Scan(std::string root, const Tracked& tracked, timespec index_time, bool nsec)
      : root_(std::move(root)),
        tracked_(tracked),
        index_time_(index_time),
        nsec_(nsec),
        state_(tracked.entries.size(), kUnseen) {}

  // Walks the tree from its root on up to `workers` threads; none when
  // the root cannot be read.
  std::optional<StatusCandidates> run(std::size_t workers) {
    queue_.emplace_back();
    std::vector<StatusCandidates> found(std::max<std::size_t>(workers, 1));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < found.size(); ++i) {
      try {
        threads.emplace_back([this, &out = found[i]] { work(out); });
      } catch (const std::system_error&) {
        break;  // fewer threads; the calling one always works
      }
    }
    work(found[0]);
    for (std::thread& t : threads) t.join();
    if (root_unreadable_) return std::nullopt;
    StatusCandidates out;
    for (StatusCandidates& part : found) {
      out.names.insert(out.names.end(), std::make_move_iterator(part.names.begin()),
                       std::make_move_iterator(part.names.end()));
      out.listed.insert(out.listed.end(), std::make_move_iterator(part.listed.begin()),
                        std::make_move_iterator(part.listed.end()));
      out.untracked += part.untracked;
    }
    // Entries the walk never reached: deleted, or below what is no longer a folder.
    for (std::size_t i = 0; i < state_.size(); ++i) {
      if (state_[i] == kUnseen) out.names.emplace_back(tracked_.entries[i]->path);
    }
    return out;
  }

 private:
  static constexpr std::uint8_t kUnseen = 0, kClean = 1, kNamed = 2;

  void work(StatusCandidates& out) {
    std::vector<std::string> below;
    for (;;) {
      std::string folder;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
        if (queue_.empty()) {
          cv_.notify_all();
          return;
        }
        folder = std::move(queue_.back());
        queue_.pop_back();
        ++busy_;
      }
      below.clear();
      read_folder(folder, below, out);
      {
        std::lock_guard lock(mu_);
        for (std::string& b : below) queue_.push_back(std::move(b));
        --busy_;
      }
      cv_.notify_all();
    }
  }

  // `folder` is "" for the root, else ends in "/".
  void read_folder(const std::string& folder, std::vector<std::string>& below, StatusCandidates& out) {
    // Below the root a folder replaced by a link since its parent was read
    // is not followed (a trailing "/" would follow it).
    const std::string abs = folder.empty() ? root_ : root_ + folder.substr(0, folder.size() - 1);
    const int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.empty() ? 0 : O_NOFOLLOW));
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) ::close(fd);
      // The library meets the same folder and answers for it.
      if (folder.empty()) {
        root_unreadable_ = true;
      } else {
        out.names.push_back(folder.substr(0, folder.size() - 1));
      }
      return;
    }
    std::string path = folder;
    while (const dirent* d = ::readdir(dir)) {
      const char* name = d->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (folder.empty() && std::strcmp(name, ".git") == 0) continue;
      path.resize(folder.size());
      path += name;
      unsigned char type = d->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          out.names.push_back(path);
          continue;
        }
        have_stat = true;
        type = IFTODT(st.st_mode);
      }
      if (type == DT_DIR) {
        path += '/';
        const bool folder_below = tracked_.folders.contains(path);
        path.pop_back();
        // An untracked folder, a submodule, a file that became a folder:
        // the library walks it, ignore rules and nested repositories included.
        if (folder_below && !tracked_.files.contains(path)) {
          below.push_back(path + '/');
        } else {
          if (!folder_below && !tracked_.files.contains(path)) ++out.untracked;
          out.names.push_back(path);
        }
        continue;
      }
      const auto it = tracked_.files.find(path);
      if (it == tracked_.files.end()) {
        out.names.push_back(path);  // untracked, or a folder of the index that became a file
        path += '/';
        if (!tracked_.folders.contains(path)) ++out.untracked;
        continue;
      }
      const std::uint32_t at = it->second;
      const git_index_entry& e = *tracked_.entries[at];
      const bool settles = vouchable(e) && (have_stat || ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0);
      const bool clean = settles && stat_vouches(e, st, index_time_, nsec_);
      state_[at] = clean ? kClean : kNamed;
      if (clean) continue;
      if (settles && size_moved(e, st)) {
        out.listed.push_back(path);
      } else {
        out.names.push_back(path);
      }
    }
    ::closedir(dir);
  }

  const std::string root_;
  const Tracked& tracked_;
  const timespec index_time_;
  const bool nsec_;
  // One slot per entry; each is written by the one thread that reads its
  // folder, and read after the threads are joined.
  std::vector<std::uint8_t> state_;
  bool root_unreadable_ = false;  // only the thread that reads the root writes it
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::size_t busy_ = 0;
};

bool folds_case(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return true;
  Held<git_config, git_config_free> config(raw);
  int value = 0;
  const int rc = git_config_get_bool(&value, config.get(), "core.ignorecase");
  if (rc == GIT_ENOTFOUND) return false;
  return rc != 0 || value != 0;
}

}  // namespace

std::optional<StatusCandidates> worktree_status_candidates(git_repository* repo) {
  ensure_libgit2();
  const char* workdir = repo == nullptr ? nullptr : git_repository_workdir(repo);
  if (workdir == nullptr || folds_case(repo)) return std::nullopt;
  // The index's time bounds which entries are racy: taken before the index
  // is read and checked after, so a rewrite in between is never missed.
  const std::string index_file = std::string(git_repository_path(repo)) + "index";
  const auto before = stat_of(index_file);
  if (!before) return std::nullopt;
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) return std::nullopt;
  Held<git_index, git_index_free> index(raw);
  if (git_index_read(index.get(), 0) != 0) return std::nullopt;
  const char* read_from = git_index_path(index.get());
  const auto after = stat_of(index_file);
  if (read_from == nullptr || index_file != read_from || !after || !same_stamp(*before, *after)) return std::nullopt;

  Tracked tracked;
  std::vector<std::string> always;  // conflicted paths
  const std::size_t count = git_index_entrycount(index.get());
  tracked.entries.reserve(count);
  tracked.files.reserve(count);
  std::string_view previous;
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (e == nullptr || e->path == nullptr) return std::nullopt;
    if ((e->mode & 0170000) == 0040000) return std::nullopt;  // a sparse folder entry
    const std::string_view path(e->path);
    // Every folder of the previous path is in the set already: only those
    // past the part the two share are added (the index is in path order,
    // so that is a folder or two at most).
    const std::size_t shared =
        std::mismatch(path.begin(), path.begin() + std::min(path.size(), previous.size()), previous.begin()).first -
        path.begin();
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (slash >= shared) tracked.folders.insert(path.substr(0, slash + 1));
    }
    previous = path;
    if (GIT_INDEX_ENTRY_STAGE(e) != 0) {
      always.emplace_back(path);
      continue;
    }
    tracked.files.emplace(path, static_cast<std::uint32_t>(tracked.entries.size()));
    tracked.entries.push_back(e);
  }
  std::string root(workdir);
  if (!root.empty() && root.back() != '/') root += '/';
  timespec index_time = before->st_mtim;
  const bool nsec = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
  const std::size_t workers = std::min<std::size_t>(kMostWorkers, std::max<std::size_t>(1, platform::usable_cpus()));
  auto found = Scan(std::move(root), tracked, index_time, nsec).run(workers);
  if (!found) return std::nullopt;
  found->names.insert(found->names.end(), std::make_move_iterator(always.begin()),
                      std::make_move_iterator(always.end()));
  for (std::vector<std::string>* list : {&found->names, &found->listed}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  found->entries = count;
  return found;
}

}  // namespace tessarin::git
