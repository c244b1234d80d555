#include "git/worktree_scan.h"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "git/index_guard.h"
#include "git/libgit2.h"
#include "platform/git_open_guard.h"
#include "platform/pattern_file_limit.h"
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

// The ignore rules a folder's untracked names are judged by, in the few
// forms whose meaning is plain: a literal name or "*" and a literal
// ending, optionally for folders only, as they apply at any depth below
// the rule file's folder. With no "!" rule in any file that applies, any
// match ignores (git's last match can only say the same), so a name one
// of these matches is one the status never lists. Everything else (an
// anchored or wider glob, an escape, a rule file that cannot be read) is
// left to the library: such a name is handed over as before.
struct IgnoreLevel {
  struct Rule {
    std::string text;
    bool ending = false;    // "*" + text
    bool dir_only = false;  // a trailing "/"
  };
  std::shared_ptr<const IgnoreLevel> parent;
  std::vector<Rule> rules;
  bool undecided = false;  // a "!" rule or an unread file here or above

  bool ignores(std::string_view name, bool is_dir) const {
    if (undecided) return false;
    for (const IgnoreLevel* l = this; l != nullptr; l = l->parent.get()) {
      for (const Rule& r : l->rules) {
        if (r.dir_only && !is_dir) continue;
        if (r.ending ? name.ends_with(r.text) : name == r.text) return true;
      }
    }
    return false;
  }

  void add_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '!') {
        undecided = true;
        continue;
      }
      Rule r;
      if (line.ends_with('/')) {
        r.dir_only = true;
        line.remove_suffix(1);
      }
      if (line.starts_with('*')) {
        r.ending = true;
        line.remove_prefix(1);
      }
      // Trailing spaces, escapes, slashes and other wildcards: not plain.
      if (line.empty() && !r.ending) continue;
      if (line.find_first_of("\\/*?[ \t") != std::string_view::npos) continue;
      r.text = std::string(line);
      rules.push_back(std::move(r));
    }
  }
};

using Ignores = std::shared_ptr<const IgnoreLevel>;

// The rules of the file at `path` (relative to `dir_fd` when that is not
// AT_FDCWD), on top of `parent`. A file that is there but cannot be read
// as a plain file (in the tree, a link: git and the library differ on
// those) leaves every name below to the library.
Ignores read_ignore_level(int dir_fd, const char* path, Ignores parent, bool follow_link) {
  auto level = std::make_shared<IgnoreLevel>();
  level->parent = std::move(parent);
  level->undecided = level->parent != nullptr && level->parent->undecided;
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno != ENOENT) level->undecided = true;
    return level;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    level->undecided = true;
  } else if (static_cast<std::uint64_t>(st.st_size) > platform::kMostPatternFileBytes) {
    // No rules, as every other reader here takes it.
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        level->undecided = true;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!level->undecided) level->add_text(text);
  return level;
}

// Views of the index's paths to a number, in one open-addressed array:
// built and searched once a status, where a node a key cost an allocation
// and a cache miss a lookup. Kept at most half full.
class ViewTable {
 public:
  explicit ViewTable(std::size_t most) {
    std::size_t size = 16;
    while (size < most * 2) size *= 2;
    slots_.resize(size);
  }

  // Keeps the first value given for a key.
  void insert(std::string_view key, std::uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[find_at(key)];
    if (slot.used) return;
    slot = {key, value, true};
    ++used_;
  }
  const std::uint32_t* find(std::string_view key) const {
    const Slot& slot = slots_[find_at(key)];
    return slot.used ? &slot.value : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  struct Slot {
    std::string_view key;
    std::uint32_t value = 0;
    bool used = false;
  };
  // The key's slot, or the free one it would take.
  std::size_t find_at(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
      if (!slots_[at].used || slots_[at].key == key) return at;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) slots_[find_at(slot.key)] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// What the index holds, keyed by views into its entries' paths.
struct Tracked {
  explicit Tracked(std::size_t count) : files(count), folders(count) {}
  std::vector<const git_index_entry*> entries;  // stage 0, in index order
  ViewTable files;                              // path: position in `entries`
  ViewTable folders;                            // "a/", "a/b/": a folder with an entry below
};

class Scan {
 public:
  Scan(std::string root, const Tracked& tracked, timespec index_time, bool nsec, Ignores outer, bool files)
      : root_(std::move(root)),
        outer_(std::move(outer)),
        tracked_(tracked),
        index_time_(index_time),
        nsec_(nsec),
        files_(files),
        state_(tracked.entries.size(), kUnseen) {}

  // Walks the tree from its root on up to `workers` threads; none when
  // the root cannot be read.
  std::optional<StatusCandidates> run(std::size_t workers) {
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{root_fd_};
    queue_.emplace_back(std::string(), outer_);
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
      if (!out.blocking) out.blocking = std::move(part.blocking);
    }
    // Entries the walk never reached: deleted, or below what is no longer a folder.
    for (std::size_t i = 0; i < state_.size(); ++i) {
      if (state_[i] == kUnseen) out.names.emplace_back(tracked_.entries[i]->path);
    }
    return out;
  }

 private:
  static constexpr std::uint8_t kUnseen = 0, kClean = 1, kNamed = 2;

  // A rules file that is not a plain file: its path when what it leads to
  // (links followed) would make libgit2's open of it wait.
  std::optional<std::string> blocking_rules_file(int fd, const std::string& folder, const char* name) const {
    struct stat st {};
    if (::fstatat(fd, name, &st, 0) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return std::nullopt;
    return root_ + folder + name;
  }

  // A plain rules file that libgit2 would read whole past the limit.
  std::optional<std::string> oversized_rules_file(int fd, const std::string& folder, const char* name) const {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint64_t>(st.st_size) <= platform::kMostPatternFileBytes)
      return std::nullopt;
    return root_ + folder + name;
  }

  using Folder = std::pair<std::string, Ignores>;

  void work(StatusCandidates& out) {
    std::vector<Folder> below;
    Listing entries;
    for (;;) {
      Folder folder;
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
      read_folder(folder.first, folder.second, entries, below, out);
      {
        std::lock_guard lock(mu_);
        for (Folder& b : below) queue_.push_back(std::move(b));
        --busy_;
      }
      cv_.notify_all();
    }
  }

  // A folder's names, back to back with a NUL after each: one buffer
  // reused from folder to folder instead of a string a name.
  struct Listing {
    struct Entry {
      std::size_t at = 0;  // into `names`
      std::size_t size = 0;
      unsigned char type = DT_UNKNOWN;
    };
    std::string names;
    std::vector<Entry> entries;

    void clear() {
      names.clear();
      entries.clear();
    }
    void add(std::string_view name, unsigned char type) {
      entries.push_back({names.size(), name.size(), type});
      names.append(name);
      names.push_back('\0');
    }
  };

  // `folder` is "" for the root, else ends in "/". Its entries are read
  // first: its own ignore file judges them.
  void read_folder(const std::string& folder, Ignores ignores, Listing& entries, std::vector<Folder>& below,
                   StatusCandidates& out) {
    // Below the root a folder replaced by a link since its parent was read
    // is not followed. Opened from the root's descriptor and listed with
    // getdents64 itself: a DIR stream costs an fstat and two fcntl calls a
    // folder, and a path from "/" a lookup per component.
    const int fd = folder.empty() ? root_fd_
                                  : ::openat(root_fd_, folder.substr(0, folder.size() - 1).c_str(),
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    struct Closer {
      int fd;
      bool own;
      ~Closer() {
        if (own && fd >= 0) ::close(fd);
      }
    } closer{fd, !folder.empty()};
    entries.clear();
    bool lists_rules = false;
    bool listed = fd >= 0;
    alignas(8) char buf[32768];
    while (listed) {
      const long n = ::getdents64(fd, buf, sizeof buf);
      if (n <= 0) {
        listed = n == 0;
        break;
      }
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        at += d->d_reclen;
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (folder.empty() && std::strcmp(name, ".git") == 0) continue;
        const bool ignore_file = std::strcmp(name, ".gitignore") == 0;
        if (ignore_file) lists_rules = true;
        if ((ignore_file || std::strcmp(name, ".gitattributes") == 0) && !out.blocking)
          out.blocking =
              d->d_type == DT_REG ? oversized_rules_file(fd, folder, name) : blocking_rules_file(fd, folder, name);
        entries.add(name, d->d_type);
      }
    }
    if (!listed) {
      // The library meets the same folder and answers for it.
      if (folder.empty()) {
        root_unreadable_ = true;
      } else {
        out.names.push_back(folder.substr(0, folder.size() - 1));
      }
      return;
    }
    if (lists_rules) ignores = read_ignore_level(fd, ".gitignore", std::move(ignores), false);
    std::string path = folder;
    for (const Listing::Entry& entry : entries.entries) {
      const char* name = entries.names.data() + entry.at;
      const std::string_view name_view(name, entry.size);
      path.resize(folder.size());
      path += name;
      unsigned char type = entry.type;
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
          below.emplace_back(path + '/', ignores);
        } else if (folder_below || tracked_.files.contains(path)) {
          out.names.push_back(path);
          if (!out.blocking) out.blocking = platform::blocking_work_tree_file(root_ + path, false);
        } else if (!ignores->ignores(name_view, true)) {
          ++out.untracked;
          out.names.push_back(path);
          if (!out.blocking) out.blocking = platform::blocking_work_tree_file(root_ + path, false);
        }
        continue;
      }
      if (!files_) continue;
      const std::uint32_t* at_entry = tracked_.files.find(path);
      if (at_entry == nullptr) {
        // Untracked (unless ignored), or a folder of the index that became a file.
        path += '/';
        const bool index_folder = tracked_.folders.contains(path);
        path.pop_back();
        if (index_folder) {
          out.names.push_back(path);
        } else if (!ignores->ignores(name_view, false)) {
          ++out.untracked;
          out.names.push_back(path);
        }
        continue;
      }
      const std::uint32_t at = *at_entry;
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
  }

  const std::string root_;
  const Ignores outer_;  // the repository's exclude file and the user's
  const Tracked& tracked_;
  const timespec index_time_;
  const bool nsec_;
  const bool files_;  // false: the folders only, for `blocking`
  // One slot per entry; each is written by the one thread that reads its
  // folder, and read after the threads are joined.
  std::vector<std::uint8_t> state_;
  int root_fd_ = -1;              // open while the walk runs
  bool root_unreadable_ = false;  // only the thread that reads the root writes it
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Folder> queue_;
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

// The rules from outside the tree: the user's excludes file (core.excludesFile,
// else git's default under the XDG config folder) below the repository's
// info/exclude, which takes precedence (irrelevant while no "!" rule is met).
Ignores outer_ignores(git_repository* repo) {
  auto undecided = std::make_shared<IgnoreLevel>();
  undecided->undecided = true;
  std::string user;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return undecided;
  Held<git_config, git_config_free> config(raw);
  git_buf found = GIT_BUF_INIT;
  const int rc = git_config_get_path(&found, config.get(), "core.excludesfile");
  if (rc == 0 && found.ptr != nullptr) user = found.ptr;
  git_buf_dispose(&found);
  if (rc != 0 && rc != GIT_ENOTFOUND) return undecided;
  if (rc == GIT_ENOTFOUND) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg != '\0') {
      user = std::string(xdg) + "/git/ignore";
    } else if (home != nullptr && *home != '\0') {
      user = std::string(home) + "/.config/git/ignore";
    }
  }
  Ignores level;
  if (!user.empty()) level = read_ignore_level(AT_FDCWD, user.c_str(), nullptr, true);
  const std::string exclude = std::string(git_repository_commondir(repo)) + "info/exclude";
  return read_ignore_level(AT_FDCWD, exclude.c_str(), std::move(level), true);
}

}  // namespace

std::optional<StatusCandidates> worktree_status_candidates(git_repository* repo, bool files) {
  ensure_libgit2();
  const char* workdir = repo == nullptr ? nullptr : git_repository_workdir(repo);
  if (workdir == nullptr || folds_case(repo)) return std::nullopt;
  // The index's time bounds which entries are racy: taken before the index
  // is read and checked after, so a rewrite in between is never missed.
  const std::string index_file = std::string(git_repository_path(repo)) + "index";
  const auto before = stat_of(index_file);
  if (!before) return std::nullopt;
  git_index* raw = nullptr;
  if (guarded_repository_index(&raw, repo) != 0) return std::nullopt;
  Held<git_index, git_index_free> index(raw);
  if (git_index_read(index.get(), 0) != 0) return std::nullopt;
  const char* read_from = git_index_path(index.get());
  const auto after = stat_of(index_file);
  if (read_from == nullptr || index_file != read_from || !after || !same_stamp(*before, *after)) return std::nullopt;

  const std::size_t count = git_index_entrycount(index.get());
  Tracked tracked(count);
  std::vector<std::string> always;  // conflicted paths
  tracked.entries.reserve(count);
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
      if (slash >= shared) tracked.folders.insert(path.substr(0, slash + 1), 0);
    }
    previous = path;
    if (GIT_INDEX_ENTRY_STAGE(e) != 0) {
      always.emplace_back(path);
      continue;
    }
    tracked.files.insert(path, static_cast<std::uint32_t>(tracked.entries.size()));
    tracked.entries.push_back(e);
  }
  std::string root(workdir);
  if (!root.empty() && root.back() != '/') root += '/';
  timespec index_time = before->st_mtim;
  const bool nsec = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
  const std::size_t workers = std::min<std::size_t>(kMostWorkers, std::max<std::size_t>(1, platform::usable_cpus()));
  auto found = Scan(std::move(root), tracked, index_time, nsec, outer_ignores(repo), files).run(workers);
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
