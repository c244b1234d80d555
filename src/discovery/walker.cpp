#include "discovery/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include <git2.h>

#include "discovery/gitignore.h"
#include "platform/git_open_guard.h"
#include "platform/pattern_file_limit.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::discovery {
namespace {

// One repository's own rules: info/exclude and the excludes file its config names.
struct Repo {
  std::string workdir;  // absolute, no trailing "/"
  std::optional<IgnoreFile> exclude;
  std::optional<IgnoreFile> global;
};

struct Level {
  std::string dir;  // absolute, no trailing "/"
  std::optional<IgnoreFile> ignore;
  std::optional<IgnoreFile> gitignore;
  std::optional<Repo> repo;  // when `dir` holds ".git"
};

enum class Links { follow, refuse };

// d_type's answer, or the mode's when it gave none.
unsigned char dtype_of_mode(mode_t mode) {
  return S_ISDIR(mode) ? DT_DIR : S_ISLNK(mode) ? DT_LNK : S_ISREG(mode) ? DT_REG : DT_UNKNOWN;
}

WalkEntry::Type type_of_dtype(unsigned char dtype) {
  return dtype == DT_DIR   ? WalkEntry::Type::dir
         : dtype == DT_LNK ? WalkEntry::Type::symlink
         : dtype == DT_REG ? WalkEntry::Type::file
                           : WalkEntry::Type::other;
}

// Git reads the ignore files inside a work tree only when they are not
// symbolic links; the exclude files outside it may be links.
std::optional<IgnoreFile> load_rules(const std::string& file, Links links) {
  struct stat st;
  int rc = links == Links::follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > platform::kMostPatternFileBytes) return std::nullopt;
  auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  auto patterns = parse_ignore_text(*text);
  if (patterns.empty()) return std::nullopt;
  return IgnoreFile{"", std::move(patterns)};
}

bool has_git_marker(const std::string& dir) {
  struct stat st;
  return ::lstat((dir + "/.git").c_str(), &st) == 0;
}

std::string parent_of(const std::string& dir) {
  auto slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The git folder of the work tree at `workdir`: ".git" itself, or where a
// ".git" file points (linked worktrees and submodules), then its common dir.
std::optional<std::string> git_common_dir(const std::string& workdir) {
  std::string marker = workdir + "/.git";
  struct stat st;
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  std::string gitdir = marker;
  if (S_ISREG(st.st_mode)) {
    auto text = platform::read_file(marker);
    if (!text || text->rfind("gitdir:", 0) != 0) return std::nullopt;
    std::string target = trim_line(text->substr(7));
    while (!target.empty() && target.front() == ' ') target.erase(0, 1);
    gitdir = fs::path(target).is_absolute() ? target : workdir + "/" + target;
  }
  if (auto common = platform::read_file(gitdir + "/commondir")) {
    std::string c = trim_line(*common);
    if (!c.empty()) gitdir = fs::path(c).is_absolute() ? c : gitdir + "/" + c;
  }
  return gitdir;
}

Repo load_repo(const std::string& workdir, const WalkOptions& options) {
  Repo r{workdir, std::nullopt, std::nullopt};
  auto gitdir = git_common_dir(workdir);
  if (gitdir) r.exclude = load_rules(*gitdir + "/info/exclude", Links::follow);
  std::optional<fs::path> global = options.global_excludes;
  if (!global) global = global_excludes_file(gitdir ? std::optional<fs::path>(*gitdir) : std::nullopt);
  if (global && !global->empty()) r.global = load_rules(global->string(), Links::follow);
  return r;
}

Level load_level(const std::string& dir, bool in_repo, bool holds_git, const WalkOptions& options) {
  Level l{dir, load_rules(dir + "/.ignore", Links::refuse), std::nullopt, std::nullopt};
  if (in_repo) l.gitignore = load_rules(dir + "/.gitignore", Links::refuse);
  if (holds_git) l.repo = load_repo(dir, options);
  return l;
}

// load_level for a folder whose listing was read: rule files it does not
// list are not looked for.
Level load_listed_level(const std::string& dir, bool in_repo, bool holds_git, bool lists_ignore,
                        bool lists_gitignore, const WalkOptions& options) {
  Level l{dir, std::nullopt, std::nullopt, std::nullopt};
  if (lists_ignore) l.ignore = load_rules(dir + "/.ignore", Links::refuse);
  if (in_repo && lists_gitignore) l.gitignore = load_rules(dir + "/.gitignore", Links::refuse);
  if (holds_git) l.repo = load_repo(dir, options);
  return l;
}

// The innermost repository decides: the .gitignore files of folders
// outside it and the exclude rules of outer repositories do not apply.
// `levels` run from the top down; `get` turns an element into its Level.
template <typename Levels, typename Get>
IgnoreMatch check_levels(const Levels& levels, Get get, const std::string& abs, bool is_dir) {
  const Repo* repo = nullptr;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const Level& level = get(*it);
    if (abs.size() <= level.dir.size()) continue;
    std::string_view rel(abs);
    rel.remove_prefix(level.dir == "/" ? 1 : level.dir.size() + 1);
    if (level.ignore) {
      if (auto m = level.ignore->match(rel, is_dir); m != IgnoreMatch::none) return m;
    }
    if (repo == nullptr && level.gitignore) {
      if (auto m = level.gitignore->match(rel, is_dir); m != IgnoreMatch::none) return m;
    }
    if (repo == nullptr && level.repo) repo = &*level.repo;
  }
  if (repo != nullptr) {
    std::string_view rel(abs);
    rel.remove_prefix(repo->workdir == "/" ? 1 : repo->workdir.size() + 1);
    if (repo->exclude) {
      if (auto m = repo->exclude->match(rel, is_dir); m != IgnoreMatch::none) return m;
    }
    if (repo->global) {
      if (auto m = repo->global->match(rel, is_dir); m != IgnoreMatch::none) return m;
    }
  }
  return IgnoreMatch::none;
}

// The enclosing repository's work tree of `abs_root`, if any.
std::optional<std::string> enclosing_workdir(const std::string& abs_root) {
  for (std::string d = abs_root;; d = parent_of(d)) {
    if (has_git_marker(d)) return d;
    if (d == "/") return std::nullopt;
  }
}

// The folders above the root, from the top down.
std::vector<std::string> ancestors_of(const std::string& abs_root) {
  std::vector<std::string> ancestors;
  for (std::string d = abs_root; d != "/";) {
    d = parent_of(d);
    ancestors.push_back(d);
  }
  std::reverse(ancestors.begin(), ancestors.end());
  return ancestors;
}

// The rules of every folder above `abs_root`, top down; `workdir` is the
// git work tree holding it, if any.
std::vector<Level> ancestor_levels(const std::string& abs_root, const std::optional<std::string>& workdir,
                                   const WalkOptions& options) {
  std::vector<Level> levels;
  for (const auto& a : ancestors_of(abs_root)) {
    const bool in_repo = workdir && (a == *workdir || a.rfind(*workdir + "/", 0) == 0 || *workdir == "/");
    levels.push_back(load_level(a, in_repo, workdir && a == *workdir, options));
  }
  return levels;
}

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string normal_absolute(const fs::path& p) {
  return without_trailing_slashes(fs::absolute(p).lexically_normal().string());
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<void(const WalkTextEntry&)>& visit)
      : options_(options), visit_(visit) {}

  void run(const fs::path& root_path) {
    const std::string root = without_trailing_slashes(root_path.string());
    const std::string abs_root = normal_absolute(root_path);

    const std::optional<std::string> workdir = enclosing_workdir(abs_root);
    levels_ = ancestor_levels(abs_root, workdir, options_);
    walk_dir(root, abs_root, workdir.has_value());
  }

 private:
  Level load_level(const std::string& dir, bool in_repo, bool holds_git) {
    return discovery::load_level(dir, in_repo, holds_git, options_);
  }

  IgnoreMatch check(const std::string& abs, bool is_dir) const {
    return check_levels(
        levels_, [](const Level& l) -> const Level& { return l; }, abs, is_dir);
  }

  // Iterative depth-first walk; each frame holds its folder's sorted names.
  void walk_dir(const std::string& root, const std::string& abs_root, bool root_in_repo) {
    struct Frame {
      std::string path;  // walked path
      std::string abs;
      bool in_repo;
      std::vector<std::pair<std::string, unsigned char>> names;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](const std::string& path, const std::string& abs, bool in_repo) -> bool {
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) {
        visit_({WalkEntry::Type::error, path, std::strerror(errno)});
        return false;
      }
      bool holds_git = has_git_marker(abs);
      Frame f{path, abs, in_repo || holds_git, {}, 0};
      while (dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == ".." || name.front() == '.') continue;  // hidden entries
        f.names.emplace_back(std::move(name), de->d_type);
      }
      ::closedir(d);
      std::sort(f.names.begin(), f.names.end());
      levels_.push_back(load_level(abs, f.in_repo, holds_git));
      stack.push_back(std::move(f));
      return true;
    };

    if (!open(root, abs_root, root_in_repo)) return;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.names.size()) {
        stack.pop_back();
        levels_.pop_back();
        continue;
      }
      auto [name, dtype] = f.names[f.next++];
      std::string path = f.path + "/" + name;
      std::string abs = f.abs + "/" + name;
      WalkEntry::Type type;
      if (dtype == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          visit_({WalkEntry::Type::error, path, std::strerror(errno)});
          continue;
        }
        dtype = dtype_of_mode(st.st_mode);
      }
      type = type_of_dtype(dtype);
      bool is_dir = type == WalkEntry::Type::dir;
      if (check(abs, is_dir) == IgnoreMatch::ignore) continue;
      visit_({type, path, {}});
      if (is_dir) open(path, abs, f.in_repo);  // `f` may dangle after this
    }
  }

  const WalkOptions& options_;
  const std::function<void(const WalkTextEntry&)>& visit_;
  std::vector<Level> levels_;
};

// The walk with its folders read by several workers. Each folder is read
// whole by one worker (its listing, the types d_type leaves open, its rule
// files, the verdict on each entry) against the rules of the folders above
// it, which are complete and shared read-only by then; the entries are
// handed to the visitor afterwards, in the serial walk's order, or each
// folder's files to the group visitor by the worker that read it.
class FolderQueueWalker {
 public:
  using FilesVisit = std::function<void(std::span<const std::string_view>)>;
  FolderQueueWalker(const WalkOptions& options, const std::function<void(const WalkTextEntry&)>& visit)
      : options_(options), visit_(&visit) {}
  FolderQueueWalker(const WalkOptions& options, const FilesVisit& files) : options_(options), files_(&files) {}

  void run(const fs::path& root_path) {
    const std::string root = without_trailing_slashes(root_path.string());
    const std::string abs_root = normal_absolute(root_path);
    const std::optional<std::string> workdir = enclosing_workdir(abs_root);
    ancestors_ = ancestor_levels(abs_root, workdir, options_);
    std::vector<const Level*> above;
    for (const auto& a : ancestors_) above.push_back(&a);
    Folder top;
    top.path = root;
    top.abs = abs_root;
    top.in_repo = workdir.has_value();
    top.above = std::move(above);
    top.follow = true;  // the root is opened as given, a link to a folder included
    queue_.push_back(&top);
    const std::size_t workers = std::max<std::size_t>(1, options_.threads);
    options_.parallel_for(workers, [&](std::size_t) { work(); });
    if (failure_) std::rethrow_exception(failure_);
    if (visit_ != nullptr) replay(top);
  }

 private:
  struct Folder;
  struct Item {
    std::string name;
    WalkEntry::Type type = WalkEntry::Type::file;
    std::string error;               // for Type::error
    std::unique_ptr<Folder> folder;  // for a folder the rules keep
  };
  struct Folder {
    std::string path;  // walked path
    std::string abs;
    bool in_repo = false;
    bool follow = false;
    std::vector<const Level*> above;  // the rules of the folders above, top down
    std::optional<std::string> open_error;
    Level level;
    std::vector<Item> items;  // the entries the rules keep, in name order
  };

  // A worker: takes folders until none is left and none is being read.
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) {
        cv_.notify_all();
        return;
      }
      Folder* f = queue_.back();
      queue_.pop_back();
      ++busy_;
      lock.unlock();
      std::vector<Folder*> found;
      std::vector<std::string> files;
      try {
        if (!failed_.load(std::memory_order_relaxed)) read_folder(*f, found, files);
      } catch (...) {
        fail();
      }
      lock.lock();
      --busy_;
      if (failure_ == nullptr) queue_.insert(queue_.end(), found.begin(), found.end());
      cv_.notify_all();
      if (files.empty() || failure_ != nullptr) continue;
      // The folders found are queued first: the other workers read them
      // while this one hands over the files.
      lock.unlock();
      try {
        const std::vector<std::string_view> views(files.begin(), files.end());
        (*files_)(views);
      } catch (...) {
        fail();
      }
      lock.lock();
    }
  }

  void fail() {
    std::lock_guard failed(mu_);
    if (failure_ == nullptr) failure_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }

  static std::string error_text(int err) { return std::system_category().message(err); }

  // `files` gets the folder's files when they go to the group visitor.
  void read_folder(Folder& f, std::vector<Folder*>& found, std::vector<std::string>& files) {
    // A folder met in its parent's listing is opened without following a
    // link: one put in its place since stays out of the walk.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (f.follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(f.path.c_str(), flags);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      f.open_error = error_text(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    bool holds_git = false, lists_ignore = false, lists_gitignore = false;
    std::vector<std::pair<std::string, unsigned char>> names;
    while (dirent* de = ::readdir(d)) {
      const char* name = de->d_name;
      if (name[0] == '.') {  // hidden entries, "." and ".." among them
        holds_git = holds_git || std::strcmp(name, ".git") == 0;
        lists_ignore = lists_ignore || std::strcmp(name, ".ignore") == 0;
        lists_gitignore = lists_gitignore || std::strcmp(name, ".gitignore") == 0;
        continue;
      }
      names.emplace_back(name, de->d_type);
    }
    std::sort(names.begin(), names.end());
    f.in_repo = f.in_repo || holds_git;
    f.level = load_listed_level(f.abs, f.in_repo, holds_git, lists_ignore, lists_gitignore, options_);
    std::vector<const Level*> chain = f.above;
    chain.push_back(&f.level);
    auto get = [](const Level* l) -> const Level& { return *l; };
    // Handed to the group visitor, a file needs no item: only folders are kept.
    if (files_ == nullptr) f.items.reserve(names.size());
    for (auto& [name, dtype] : names) {
      if (dtype == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          f.items.push_back({std::move(name), WalkEntry::Type::error, error_text(errno), nullptr});
          continue;
        }
        dtype = dtype_of_mode(st.st_mode);
      }
      const WalkEntry::Type type = type_of_dtype(dtype);
      const bool is_dir = type == WalkEntry::Type::dir;
      std::string abs = f.abs + "/" + name;
      if (check_levels(chain, get, abs, is_dir) == IgnoreMatch::ignore) continue;
      if (files_ != nullptr && !is_dir) {
        if (type == WalkEntry::Type::file) files.push_back(f.path + "/" + name);
        continue;
      }
      Item item{std::move(name), type, {}, nullptr};
      if (is_dir) {
        item.folder = std::make_unique<Folder>();
        item.folder->path = f.path + "/" + item.name;
        item.folder->abs = std::move(abs);
        item.folder->in_repo = f.in_repo;
        item.folder->above = chain;
        found.push_back(item.folder.get());
      }
      f.items.push_back(std::move(item));
    }
    ::closedir(d);
  }

  void emit(WalkEntry::Type type, const std::string& path, std::string_view error = {}) const {
    (*visit_)({type, path, error});
  }

  // Depth first, as the serial walk visits.
  void replay(const Folder& top) const {
    if (top.open_error) {
      emit(WalkEntry::Type::error, top.path, *top.open_error);
      return;
    }
    std::vector<std::pair<const Folder*, std::size_t>> stack{{&top, 0}};
    while (!stack.empty()) {
      auto& [folder, next] = stack.back();
      if (next == folder->items.size()) {
        stack.pop_back();
        continue;
      }
      const Item& item = folder->items[next++];
      const std::string path = folder->path + "/" + item.name;
      emit(item.type, path, item.error);
      if (!item.folder) continue;
      if (item.folder->open_error) {
        emit(WalkEntry::Type::error, path, *item.folder->open_error);
        continue;
      }
      stack.emplace_back(item.folder.get(), 0);  // `folder` and `next` may dangle after this
    }
  }

  const WalkOptions& options_;
  const std::function<void(const WalkTextEntry&)>* visit_ = nullptr;  // one of these two is set
  const FilesVisit* files_ = nullptr;
  std::vector<Level> ancestors_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Folder*> queue_;
  std::size_t busy_ = 0;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
};

}  // namespace

bool walk_reads_gitignore(const fs::path& root) { return enclosing_workdir(normal_absolute(root)).has_value(); }

std::vector<fs::path> rule_files_outside(const fs::path& root) {
  const std::string abs_root = normal_absolute(root);
  const std::optional<std::string> workdir = enclosing_workdir(abs_root);
  std::vector<fs::path> out;
  // As ancestor_levels and load_repo read them.
  for (const std::string& a : ancestors_of(abs_root)) {
    out.push_back(fs::path(a) / ".ignore");
    if (workdir && (a == *workdir || a.rfind(*workdir + "/", 0) == 0 || *workdir == "/"))
      out.push_back(fs::path(a) / ".gitignore");
  }
  if (!workdir) return out;
  const std::optional<std::string> gitdir = git_common_dir(*workdir);
  if (gitdir) out.push_back(fs::path(*gitdir) / "info" / "exclude");
  std::optional<fs::path> global = global_excludes_file(gitdir ? std::optional<fs::path>(*gitdir) : std::nullopt);
  if (global && !global->empty()) out.push_back(*global);
  return out;
}

struct WalkRules::Level {
  discovery::Level rules;
};

WalkRules::WalkRules(const fs::path& root, const WalkOptions& options)
    : options_(options), abs_root_(normal_absolute(root)) {
  const std::optional<std::string> workdir = enclosing_workdir(abs_root_);
  for (auto& rules : ancestor_levels(abs_root_, workdir, options_))
    ancestors_.push_back(std::make_shared<const Level>(Level{std::move(rules)}));
  root_in_repo_ = workdir.has_value();
}

WalkRules::~WalkRules() = default;

const WalkRules::Level& WalkRules::level(const std::string& dir, bool in_repo, bool holds_git) const {
  auto it = cache_.find(dir);
  if (it == cache_.end())
    it = cache_.emplace(dir, std::make_shared<const Level>(Level{load_level(dir, in_repo, holds_git, options_)})).first;
  return *it->second;
}

std::optional<WalkEntry::Type> WalkRules::reached_as(const fs::path& abs_path) const {
  const std::string abs = abs_path.string();
  const std::string prefix = abs_root_ == "/" ? "/" : abs_root_ + "/";
  if (abs.size() <= prefix.size() || abs.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<const Level*> chain;
  for (const auto& a : ancestors_) chain.push_back(a.get());
  bool holds_git = has_git_marker(abs_root_);
  bool in_repo = root_in_repo_ || holds_git;
  chain.push_back(&level(abs_root_, in_repo, holds_git));
  auto get = [](const Level* l) -> const discovery::Level& { return l->rules; };
  std::string dir = abs_root_;
  std::size_t start = prefix.size();
  for (;;) {
    const std::size_t slash = abs.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string name = abs.substr(start, last ? std::string::npos : slash - start);
    if (name.empty() || name.front() == '.') return std::nullopt;  // hidden entries, "." and ".."
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const WalkEntry::Type type = type_of_dtype(dtype_of_mode(st.st_mode));
    const bool is_dir = type == WalkEntry::Type::dir;
    if (check_levels(chain, get, path, is_dir) == IgnoreMatch::ignore) return std::nullopt;
    if (last) return type;
    if (!is_dir) return std::nullopt;
    holds_git = has_git_marker(path);
    in_repo = in_repo || holds_git;
    chain.push_back(&level(path, in_repo, holds_git));
    dir = path;
    start = slash + 1;
  }
}

std::optional<fs::path> global_excludes_file(const std::optional<fs::path>& git_dir) {
  // Its own start and stop: libgit2 reads the user's config folders when it
  // starts, so a lookup while nobody else holds the library sees them anew.
  git_libgit2_init();
  std::optional<fs::path> result;
  git_config* cfg = nullptr;
  if (git_config_new(&cfg) == 0) {
    // Lowest precedence first; git skips the system file on GIT_CONFIG_NOSYSTEM.
    auto add_found = [&](int (*find)(git_buf*), git_config_level_t level) {
      git_buf path = GIT_BUF_INIT;
      if (find(&path) == 0 && path.ptr != nullptr && !platform::blocking_config_file(path.ptr))
        git_config_add_file_ondisk(cfg, path.ptr, level, nullptr, 0);
      git_buf_dispose(&path);
    };
    auto nosystem = platform::get_env("GIT_CONFIG_NOSYSTEM");
    int skip_system = 0;
    if (!nosystem || git_config_parse_bool(&skip_system, nosystem->c_str()) != 0 || !skip_system)
      add_found(git_config_find_system, GIT_CONFIG_LEVEL_SYSTEM);
    add_found(git_config_find_xdg, GIT_CONFIG_LEVEL_XDG);
    add_found(git_config_find_global, GIT_CONFIG_LEVEL_GLOBAL);
    // A configuration that would make the library wait (a FIFO it
    // includes) is left out as an unreadable one is.
    if (git_dir && !platform::blocking_config_file(*git_dir / "config"))
      git_config_add_file_ondisk(cfg, (*git_dir / "config").c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 0);
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_path(&buf, cfg, "core.excludesfile") == 0 && buf.ptr != nullptr) result = fs::path(buf.ptr);
    git_buf_dispose(&buf);
    git_config_free(cfg);
  }
  git_libgit2_shutdown();
  if (result) return result;
  if (auto dir = platform::config_dir()) return *dir / "git" / "ignore";
  return std::nullopt;
}

void walk_text(const fs::path& root, const WalkOptions& options,
               const std::function<void(const WalkTextEntry&)>& visit) {
  if (options.parallel_for) {
    FolderQueueWalker(options, visit).run(root);
  } else {
    Walker(options, visit).run(root);
  }
}

void walk_files_grouped(const fs::path& root, const WalkOptions& options,
                        const std::function<void(std::span<const std::string_view>)>& visit) {
  if (options.parallel_for) {
    FolderQueueWalker(options, visit).run(root);
    return;
  }
  const std::function<void(const WalkTextEntry&)> one = [&](const WalkTextEntry& e) {
    if (e.type == WalkEntry::Type::file) visit(std::span<const std::string_view>(&e.path, 1));
  };
  Walker(options, one).run(root);
}

void walk(const fs::path& root, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit) {
  walk_text(root, options, [&](const WalkTextEntry& t) {
    WalkEntry e;
    e.type = t.type;
    e.path = t.path;
    e.error = t.error;
    visit(e);
  });
}

}  // namespace tessarin::discovery
