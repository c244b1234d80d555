#include "platform/git_open_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "common/text.h"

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
    const std::string packs = joined(common, "objects/pack");
    if (DIR* d = ::opendir(packs.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        if (blocks(joined(packs, std::string(n)))) break;
      }
      ::closedir(d);
    }
  }

 private:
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

std::optional<std::string> blocking_config_file(const std::string& path) {
  Guard guard;
  guard.config(path, 0);
  return guard.found;
}

}  // namespace tessarin::platform
