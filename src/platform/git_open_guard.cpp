#include "platform/git_open_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/pattern_file_limit.h"

namespace tessarin::platform {
namespace {

enum class Kind { Absent, File, Folder, Blocking };

// What an open of `path` meets (links followed). The null device reads
// as an empty file and never waits.
Kind kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::Absent;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return Kind::File;
  return Kind::Blocking;
}

// A plain file's first bytes, read without waiting; empty otherwise.
std::string read_small(const std::string& path) {
  constexpr std::size_t kMost = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[8192];
    while (out.size() < kMost) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string joined(const std::string& base, const std::string& rel) {
  if (!rel.empty() && rel.front() == '/') return rel;
  if (!base.empty() && base.back() == '/') return base + rel;
  return base + "/" + rel;
}

// A configuration value as git reads it: quotes dropped, escapes taken,
// a comment outside quotes ends it.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      out += c;
    }
  }
  return trim(out);
}

class Guard {
 public:
  std::optional<std::string> found;

  // A file libgit2 may open: noted when it would wait.
  bool blocks(const std::string& path) {
    if (found) return true;
    if (kind_of(path) == Kind::Blocking) found = std::filesystem::path(path).lexically_normal().string();
    return found.has_value();
  }

  // An ignore or attributes file libgit2 would read whole: noted past the limit.
  void oversized(const std::string& path) {
    if (!found && oversized_pattern_file(path)) found = std::filesystem::path(path).lexically_normal().string();
  }

  // A configuration file and, depth first, every file its include.path
  // and includeIf.*.path lines name (libgit2 stops at ten levels).
  void config(const std::string& path, int depth) {
    if (found || depth > 10 || !visited_.insert(path).second) return;
    if (blocks(path) || kind_of(path) != Kind::File) return;
    const std::string text = read_small(path);
    bool in_include = false;
    std::size_t start = 0;
    while (start < text.size() && !found) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.starts_with('[')) {
        const std::size_t close = line.find(']');
        if (close == std::string_view::npos) continue;
        std::string_view header = line.substr(1, close - 1);
        const std::size_t cut = header.find_first_of(" \t.\"");
        const std::string section = text::ascii_lower(header.substr(0, cut));
        in_include = section == "include" || section == "includeif";
        line.remove_prefix(close + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      }
      if (!in_include) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos || !text::ascii_iequals(trim(line.substr(0, eq)), "path")) continue;
      std::string value = config_value(line.substr(eq + 1));
      if (value.empty()) continue;
      if (value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) continue;
        value = joined(home, value.substr(2));
      }
      config(joined(folder_of(path), value), depth + 1);
    }
  }

  // The git folder's own files, and those of the common folder it names.
  void git_folder(const std::string& gitdir) {
    std::string common = gitdir;
    if (blocks(joined(gitdir, "commondir"))) return;
    if (kind_of(joined(gitdir, "commondir")) == Kind::File) {
      const std::string named = trim(read_small(joined(gitdir, "commondir")));
      if (!named.empty()) common = joined(gitdir, named);
    }
    for (const char* name : {"HEAD", "index", "gitdir", "config.worktree"}) {
      if (blocks(joined(gitdir, name))) return;
    }
    config(joined(common, "config"), 0);
    config(joined(gitdir, "config.worktree"), 0);
    if (found) return;
    for (const std::string& dir : {gitdir, common}) {
      for (const char* name : {"packed-refs", "shallow", "info/exclude", "info/attributes", "info/grafts",
                               "objects/info/alternates", "objects/info/commit-graph"}) {
        if (blocks(joined(dir, name))) return;
      }
    }
    // The loose reference HEAD names.
    const std::string head = trim(read_small(joined(gitdir, "HEAD")));
    if (head.starts_with("ref:")) {
      const std::string ref = trim(std::string_view(head).substr(4));
      if (!ref.empty() && ref.front() != '/' && ref.find("..") == std::string::npos &&
          (blocks(joined(gitdir, ref)) || blocks(joined(common, ref))))
        return;
    }
    objects_folder(joined(common, "objects"), 0);
  }

  // An objects folder's packs and alternates, and those of the folders
  // its alternates name (libgit2 follows five levels).
  void objects_folder(const std::string& objects, int depth) {
    if (found || depth > 5 || !visited_.insert(objects).second) return;
    const std::string packs = joined(objects, "pack");
    if (DIR* d = ::opendir(packs.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        if (blocks(joined(packs, std::string(n)))) break;
      }
      ::closedir(d);
    }
    const std::string alternates = joined(objects, "info/alternates");
    if (found || blocks(alternates)) return;
    const std::string text = read_small(alternates);
    std::size_t start = 0;
    while (start < text.size() && !found) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = trim(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.front() == '#') continue;
      objects_folder(joined(objects, line), depth + 1);
    }
  }

  // The loose references resolving `revision` may read: each file git's
  // lookup rules make of the name it starts with, in the git folder and
  // the common one, and those a symbolic one leads on to; every reflog
  // when it names a reflog entry ("@{").
  void revision(const std::string& gitdir, const std::string& common, std::string_view rev) {
    const std::size_t reflog = rev.find("@{");
    std::string_view name = rev.substr(0, std::min(rev.find_first_of("~^:"), reflog));
    if (name.empty() || name == "@") name = "HEAD";
    if (reflog != std::string_view::npos) {
      for (const std::string& dir : {gitdir, common}) tree(joined(dir, "logs"));
    }
    reference(gitdir, common, std::string(name), 0);
  }

  void reference(const std::string& gitdir, const std::string& common, const std::string& name, int depth) {
    constexpr int kMostLinks = 5;
    if (found || depth > kMostLinks || name.empty() || name.front() == '/' || name.find("..") != std::string::npos)
      return;
    for (const std::string& dir : {gitdir, common}) {
      for (const char* rule : {"", "refs/", "refs/tags/", "refs/heads/", "refs/remotes/"}) {
        const std::string path = joined(dir, rule + name);
        if (blocks(path) || (std::string_view(rule) == "refs/remotes/" && blocks(joined(path, "HEAD")))) return;
        if (kind_of(path) != Kind::File) continue;
        const std::string text = trim(read_small(path));
        if (text.starts_with("ref:")) reference(gitdir, common, trim(std::string_view(text).substr(4)), depth + 1);
        if (found) return;
      }
    }
  }

  // Each file below `dir` (links to folders not followed).
  void tree(const std::string& dir) {
    std::vector<std::string> todo{dir};
    while (!todo.empty() && !found) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      for_each_entry(at, [&](const std::string& path, std::string_view, unsigned char type) {
        if (type == DT_DIR) {
          todo.push_back(path);
        } else if (type != DT_REG) {
          blocks(path);
        }
      });
    }
  }

  // The work tree's ignore and attribute files at or below `dir`, which
  // libgit2 reads as it walks or judges a path, and the repositories
  // nested there (submodules), which it opens to judge them. Links to
  // folders are not followed, nor is a `.git` folder entered.
  void work_tree(const std::string& dir, bool top) {
    std::vector<std::pair<std::string, bool>> todo{{dir, top}};  // a folder, and whether its `.git` is the top's
    while (!todo.empty() && !found) {
      auto [at, own] = std::move(todo.back());
      todo.pop_back();
      bool nested = false;
      for_each_entry(at, [&](const std::string& path, std::string_view name, unsigned char type) {
        if (name == ".git") {
          nested = !own;
        } else if (type == DT_DIR) {
          todo.emplace_back(path, false);
        } else if (name == ".gitignore" || name == ".gitattributes") {
          if (type == DT_REG) {
            oversized(path);
          } else {
            blocks(path);
          }
        }
      });
      if (nested && !found) found = blocking_git_file(at, false);
    }
  }

 private:
  // Calls `visit(path, name, type)` for each entry of `dir` but "." and
  // "..", until one is found; the type is lstat's where the listing has none.
  template <typename Visit>
  void for_each_entry(const std::string& dir, Visit&& visit) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      const std::string path = joined(dir, std::string(n));
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = IFTODT(st.st_mode);
      }
      visit(path, n, type);
      if (found) break;
    }
    ::closedir(d);
  }

  std::set<std::string> visited_;
};

// A folder that is a git folder itself, as libgit2 judges one.
bool looks_like_git_folder(const std::string& dir) {
  return kind_of(joined(dir, "HEAD")) == Kind::File && kind_of(joined(dir, "objects")) == Kind::Folder;
}

}  // namespace

std::optional<std::string> blocking_git_file(const std::string& dir, bool search) {
  Guard guard;
  std::string at = dir;
  while (!at.empty() && at.size() > 1 && at.back() == '/') at.pop_back();
  for (;;) {
    const std::string dot = joined(at, ".git");
    std::optional<std::string> gitdir;
    switch (kind_of(dot)) {
      case Kind::Folder: gitdir = dot; break;
      case Kind::File: {
        const std::string text = read_small(dot);
        if (text.starts_with("gitdir:")) {
          const std::string named = trim(std::string_view(text).substr(7));
          if (!named.empty()) gitdir = joined(at, named);
        }
        break;
      }
      default: break;
    }
    if (!gitdir && looks_like_git_folder(at)) {
      guard.git_folder(at);
      return guard.found;
    }
    if (gitdir) {
      for (const char* name : {".gitignore", ".gitattributes"})
        if (guard.blocks(joined(at, name))) return guard.found;
      guard.git_folder(*gitdir);
      return guard.found;
    }
    if (!search) return std::nullopt;
    std::string parent = folder_of(at);
    if (parent == at) return std::nullopt;
    at = std::move(parent);
  }
}

std::optional<std::string> blocking_reference_file(const std::string& gitdir, const std::string& commondir,
                                                   std::string_view revision) {
  Guard guard;
  guard.revision(gitdir, commondir, revision);
  return guard.found;
}

bool oversized_pattern_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) > kMostPatternFileBytes;
}

std::optional<std::string> blocking_work_tree_file(const std::string& dir, bool top) {
  Guard guard;
  guard.work_tree(dir, top);
  return guard.found;
}

std::optional<std::string> blocking_config_file(const std::string& path) {
  Guard guard;
  guard.config(path, 0);
  return guard.found;
}

std::optional<std::string> blocking_rules_file(const std::string& path) {
  Guard guard;
  if (!guard.blocks(path)) guard.oversized(path);
  return guard.found;
}

}  // namespace tessarin::platform
