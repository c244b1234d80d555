#include "discovery/walker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <git2.h>

#include "discovery/gitignore.h"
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

// Git reads the ignore files inside a work tree only when they are not
// symbolic links; the exclude files outside it may be links.
std::optional<IgnoreFile> load_rules(const std::string& file, Links links) {
  struct stat st;
  int rc = links == Links::follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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

std::string normal_absolute(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  void run(const fs::path& root_path) {
    std::string root = root_path.string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string abs_root = normal_absolute(root_path);

    const std::vector<std::string> ancestors = ancestors_of(abs_root);
    const std::optional<std::string> workdir = enclosing_workdir(abs_root);
    for (const auto& a : ancestors) {
      bool in_repo = workdir && (a == *workdir || a.rfind(*workdir + "/", 0) == 0 || *workdir == "/");
      levels_.push_back(load_level(a, in_repo, workdir && a == *workdir));
    }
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
        WalkEntry e;
        e.type = WalkEntry::Type::error;
        e.path = path;
        e.error = std::strerror(errno);
        visit_(e);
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
          WalkEntry e;
          e.type = WalkEntry::Type::error;
          e.path = path;
          e.error = std::strerror(errno);
          visit_(e);
          continue;
        }
        dtype = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      type = dtype == DT_DIR ? WalkEntry::Type::dir
             : dtype == DT_LNK ? WalkEntry::Type::symlink
             : dtype == DT_REG ? WalkEntry::Type::file
                               : WalkEntry::Type::other;
      bool is_dir = type == WalkEntry::Type::dir;
      if (check(abs, is_dir) == IgnoreMatch::ignore) continue;
      WalkEntry e;
      e.type = type;
      e.path = path;
      visit_(e);
      if (is_dir) open(path, abs, f.in_repo);  // `f` may dangle after this
    }
  }

  const WalkOptions& options_;
  const std::function<void(const WalkEntry&)>& visit_;
  std::vector<Level> levels_;
};

}  // namespace

struct WalkRules::Level {
  discovery::Level rules;
};

WalkRules::WalkRules(const fs::path& root, const WalkOptions& options)
    : options_(options), abs_root_(normal_absolute(root)) {
  const std::optional<std::string> workdir = enclosing_workdir(abs_root_);
  for (const std::string& a : ancestors_of(abs_root_)) {
    bool in_repo = workdir && (a == *workdir || a.rfind(*workdir + "/", 0) == 0 || *workdir == "/");
    ancestors_.push_back(
        std::make_shared<const Level>(Level{load_level(a, in_repo, workdir && a == *workdir, options_)}));
  }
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
    const WalkEntry::Type type = S_ISDIR(st.st_mode)   ? WalkEntry::Type::dir
                                 : S_ISLNK(st.st_mode) ? WalkEntry::Type::symlink
                                 : S_ISREG(st.st_mode) ? WalkEntry::Type::file
                                                       : WalkEntry::Type::other;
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
      if (find(&path) == 0 && path.ptr != nullptr) git_config_add_file_ondisk(cfg, path.ptr, level, nullptr, 0);
      git_buf_dispose(&path);
    };
    auto nosystem = platform::get_env("GIT_CONFIG_NOSYSTEM");
    int skip_system = 0;
    if (!nosystem || git_config_parse_bool(&skip_system, nosystem->c_str()) != 0 || !skip_system)
      add_found(git_config_find_system, GIT_CONFIG_LEVEL_SYSTEM);
    add_found(git_config_find_xdg, GIT_CONFIG_LEVEL_XDG);
    add_found(git_config_find_global, GIT_CONFIG_LEVEL_GLOBAL);
    if (git_dir) git_config_add_file_ondisk(cfg, (*git_dir / "config").c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 0);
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

void walk(const fs::path& root, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit) {
  Walker(options, visit).run(root);
}

}  // namespace tessarin::discovery
