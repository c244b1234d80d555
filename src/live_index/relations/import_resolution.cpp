#include "live_index/relations/import_resolution.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/text.h"
#include "live_index/relations/build_include_dirs.h"
#include "live_index/relations/path_parts.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;

bool c_family(LanguageId l) { return l == LanguageId::C || l == LanguageId::Cpp; }

std::size_t common_dir_parts(std::string_view a_dir, std::string_view b_dir) {
  std::size_t n = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t ea = std::min(a_dir.find('/', at), a_dir.size());
    const std::size_t eb = std::min(b_dir.find('/', at), b_dir.size());
    if (ea == at || ea != eb || a_dir.substr(at, ea - at) != b_dir.substr(at, eb - at)) return n;
    ++n;
    if (ea == a_dir.size() || eb == b_dir.size()) return n;
    at = ea + 1;
  }
}

// The indexed files named `rel` below some directory (or at the top), the
// one nearest `from` first: most leading directories shared, then the
// shortest path, then byte order; `skip` never, nor one below a directory
// (given with its slash) that `root_fits` turns down for `from`. Empty when
// none.
std::string_view nearest_with_suffix(
    const LiveIndex& index, std::string_view from, std::string_view rel, bool (*language_fits)(LanguageId),
    std::string_view skip = {},
    bool (*root_fits)(const LiveIndex&, std::string_view from, std::string_view root) = nullptr) {
  const auto name = lower_file_name(rel);
  if (!name) return {};
  const PathList* list = index.paths_by_file_name.find(*name);
  if (list == nullptr) return {};
  const std::string_view from_dir = folder_of(from);
  std::string_view best;
  std::size_t best_common = 0;
  list->for_each([&](std::string_view p) {
    if (p.size() < rel.size() || !p.ends_with(rel)) return;
    if (p.size() > rel.size() && p[p.size() - rel.size() - 1] != '/') return;
    if (!skip.empty() && p == skip) return;
    if (root_fits != nullptr && !root_fits(index, from, p.substr(0, p.size() - rel.size()))) return;
    if (language_fits != nullptr) {
      const IndexedFile* f = index.file(p);
      if (f == nullptr || !language_fits(f->language)) return;
    }
    const std::size_t common = common_dir_parts(from_dir, folder_of(p));
    if (best.empty() || common > best_common ||
        (common == best_common && (p.size() < best.size() || (p.size() == best.size() && p < best)))) {
      best = p;
      best_common = common;
    }
  });
  return best;
}

std::string_view indexed_atom(const LiveIndex& index, const std::string& path) {
  if (index.file(path) == nullptr) return {};
  return path_atom(index, path);
}

// The standard C and POSIX headers: the compiler's own, never a project file,
// whatever vendored copy of one the tree holds.
constexpr std::string_view kSystemHeaders[] = {
    "aio.h",        "arpa/inet.h",   "assert.h",     "complex.h",     "cpio.h",        "ctype.h",
    "dirent.h",     "dlfcn.h",       "errno.h",      "fcntl.h",       "fenv.h",        "float.h",
    "fmtmsg.h",     "fnmatch.h",     "ftw.h",        "glob.h",        "grp.h",         "iconv.h",
    "inttypes.h",   "iso646.h",      "langinfo.h",   "libgen.h",      "limits.h",      "locale.h",
    "math.h",       "monetary.h",    "mqueue.h",     "ndbm.h",        "net/if.h",      "netdb.h",
    "netinet/in.h", "netinet/tcp.h", "nl_types.h",   "poll.h",        "pthread.h",     "pwd.h",
    "regex.h",      "sched.h",       "search.h",     "semaphore.h",   "setjmp.h",      "signal.h",
    "spawn.h",      "stdalign.h",    "stdarg.h",     "stdatomic.h",   "stdbit.h",      "stdbool.h",
    "stdckdint.h",  "stddef.h",      "stdint.h",     "stdio.h",       "stdlib.h",      "stdnoreturn.h",
    "string.h",     "strings.h",     "stropts.h",    "sys/ipc.h",     "sys/mman.h",    "sys/msg.h",
    "sys/resource.h", "sys/select.h", "sys/sem.h",   "sys/shm.h",     "sys/socket.h",  "sys/stat.h",
    "sys/statvfs.h", "sys/time.h",   "sys/times.h",  "sys/types.h",   "sys/uio.h",     "sys/un.h",
    "sys/utsname.h", "sys/wait.h",   "syslog.h",     "tar.h",         "termios.h",     "tgmath.h",
    "threads.h",    "time.h",        "trace.h",      "uchar.h",       "ulimit.h",      "unistd.h",
    "utime.h",      "utmpx.h",       "wchar.h",      "wctype.h",      "wordexp.h",
};

bool is_system_header(std::string_view rel) {
  return std::find(std::begin(kSystemHeaders), std::end(kSystemHeaders), rel) != std::end(kSystemHeaders);
}

// An include's text without its quotes or brackets; `quoted` says which.
std::string_view include_text(const ReferenceRecord& r, bool& quoted) {
  std::string_view text = r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view(r.name);
  quoted = true;
  if (text.starts_with('<')) {
    quoted = false;
    text.remove_prefix(1);
    if (text.ends_with('>')) text.remove_suffix(1);
  } else if (text.ends_with('>')) {
    quoted = false;
    text.remove_suffix(1);
  } else {
    if (text.starts_with('"')) text.remove_prefix(1);
    if (text.ends_with('"')) text.remove_suffix(1);
  }
  return text;
}

// Sorted: "" is the project's top. `from_build_files`: those the project's
// build files name, each with the build file's folder.
struct IncludeRoots {
  std::vector<std::string> dirs;
  std::vector<BuildIncludeDir> from_build_files;
};

// Whether `folder` is `ancestor` or lies below it ("" holds everything).
bool within(std::string_view folder, std::string_view ancestor) {
  return ancestor.empty() || folder == ancestor ||
         (folder.size() > ancestor.size() && folder.starts_with(ancestor) && folder[ancestor.size()] == '/');
}

std::string_view resolve_quoted(const LiveIndex& index, std::string_view from, std::string_view text) {
  if (auto local = join_normalized(folder_of(from), text)) {
    if (std::string_view hit = indexed_atom(index, *local); !hit.empty()) return hit;
  }
  const auto rel = join_normalized({}, text);
  if (!rel || rel->empty()) return {};
  return nearest_with_suffix(index, from, *rel, c_family);
}

IncludeRoots build_include_roots(const LiveIndex& index) {
  {
    std::unordered_set<std::string> seen;
    index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
      if (!c_family(file->language)) return;
      for (const ReferenceRecord& r : file->references) {
        if (r.kind != ReferenceKind::Import) continue;
        bool quoted = true;
        const std::string_view text = include_text(r, quoted);
        if (!quoted || text.empty()) continue;
        const std::string_view hit = resolve_quoted(index, path, text);
        const auto rel = join_normalized({}, text);
        if (hit.empty() || !rel || rel->empty() || hit.size() < rel->size() || !hit.ends_with(*rel)) continue;
        // Beside the including file is the quoted form's own lookup, no root.
        if (join_normalized(folder_of(path), text) == hit) continue;
        const std::string_view root = hit.substr(0, hit.size() - rel->size());
        seen.emplace(root.empty() ? root : root.substr(0, root.size() - 1));
      }
    });
    // And the folders the project's own build files pass to the compiler.
    IncludeRoots out;
    out.from_build_files = build_file_include_dirs_by_folder(index);
    for (const BuildIncludeDir& d : out.from_build_files) seen.insert(d.dir);
    out.dirs.assign(seen.begin(), seen.end());
    std::sort(out.dirs.begin(), out.dirs.end());
    return out;
  }
}

// The roots of the last file map asked about, kept while that map lives: a
// query resolves many includes over one version.
std::shared_ptr<const IncludeRoots> include_roots(const LiveIndex& index) {
  static std::mutex mu;
  static std::weak_ptr<const void> built_for;
  static std::shared_ptr<const IncludeRoots> value;
  const std::shared_ptr<const void> identity = index.files.identity();
  std::lock_guard lock(mu);
  if (value && built_for.lock() == identity) return value;
  value = std::make_shared<const IncludeRoots>(build_include_roots(index));
  built_for = identity;
  return value;
}

// An angle include: under a root the project's quoted includes or its build
// files use, the one nearest the including file; a standard header never,
// nor one beside the including file that only quoted includes elsewhere
// make a root (redis's src/cli_common.c's <sds.h> is hiredis's).
std::string_view resolve_angle(const LiveIndex& index, std::string_view from, std::string_view text) {
  const auto rel = join_normalized({}, text);
  if (!rel || rel->empty() || is_system_header(*rel)) return {};
  const auto roots = include_roots(index);
  std::string_view best;
  std::size_t best_common = 0;
  const std::string_view own = folder_of(from);
  for (const std::string& dir : roots->dirs) {
    // The compiler searches the including file's own folder for quoted
    // includes only: it is an angle include's root when a build file over
    // that folder names it, not because other folders' includes or build
    // files (tests/modules' -I../../src) reach into it.
    if (dir == own && std::none_of(roots->from_build_files.begin(), roots->from_build_files.end(),
                                   [&](const BuildIncludeDir& d) { return d.dir == dir && within(own, d.build_folder); }))
      continue;
    const std::string path = dir.empty() ? *rel : dir + "/" + *rel;
    const IndexedFile* f = index.file(path);
    if (f == nullptr || !c_family(f->language)) continue;
    const std::string_view hit = path_atom(index, path);
    if (hit.empty()) continue;
    const std::size_t common = common_dir_parts(folder_of(from), folder_of(hit));
    if (best.empty() || common > best_common) {
      best = hit;
      best_common = common;
    }
  }
  return best;
}

std::string_view resolve_include(const LiveIndex& index, std::string_view from, const ReferenceRecord& r) {
  bool quoted = true;
  const std::string_view text = include_text(r, quoted);
  if (text.empty()) return {};
  return quoted ? resolve_quoted(index, from, text) : resolve_angle(index, from, text);
}

bool is_python(LanguageId l) { return l == LanguageId::Python; }

// Whether the folder `dir` (empty: the top) holds an __init__.py.
bool python_package(const LiveIndex& index, std::string_view dir) {
  return !dir.empty() && index.file(std::string(dir) + "/__init__.py") != nullptr;
}

// Whether an absolute import in `from` can search the folder `root` (empty:
// the top; else with its slash). Never a package: Python 3 reaches its
// modules only through the package's name or a relative import. A plain
// folder inside a package (a test's data) only for the scripts run from it,
// whose own folder is where their imports start; any other plain folder may
// be on the path (a src/ layout).
bool python_search_root(const LiveIndex& index, std::string_view from, std::string_view root) {
  if (root.empty()) return true;
  const std::string_view dir = root.substr(0, root.size() - 1);
  if (python_package(index, dir)) return false;
  if (!python_package(index, folder_of(dir))) return true;
  std::string_view own = folder_of(from);
  while (python_package(index, own)) own = folder_of(own);
  return own == dir;
}

std::string dotted_to_path(std::string_view dotted) {
  std::string out(dotted);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

std::string_view resolve_python_text(const LiveIndex& index, std::string_view from, std::string_view text) {
  if (text.empty()) return {};
  if (text.starts_with('.')) {
    const std::size_t dots = std::min(text.find_first_not_of('.'), text.size());
    const std::string_view rest = text.substr(dots);
    // One dot is the file's own package, each more one level up.
    std::string up = ".";
    for (std::size_t i = 1; i < dots; ++i) up += "/..";
    const auto package = join_normalized(folder_of(from), up);
    if (!package) return {};
    const std::string base = package->empty() ? std::string() : *package + "/";
    if (rest.empty()) return indexed_atom(index, base + "__init__.py");
    const std::string module = base + dotted_to_path(rest);
    for (const char* tail : {"/__init__.py", ".py"}) {
      if (std::string_view hit = indexed_atom(index, module + tail); !hit.empty()) return hit;
    }
    // `from . import name`: a name the package itself defines.
    if (rest.find('.') == std::string_view::npos) return indexed_atom(index, base + "__init__.py");
    return {};
  }
  const std::string module = dotted_to_path(text);
  std::string_view best;
  for (const char* tail : {"/__init__.py", ".py"}) {
    // An absolute import never names its own file nor a sibling in its
    // package: distutils/sysconfig.py's `from sysconfig import …` and
    // distutils/dir_util.py's `import sysconfig` are the top-level module.
    const std::string_view hit = nearest_with_suffix(index, from, module + tail, is_python, from, python_search_root);
    if (hit.empty()) continue;
    if (best.empty() || common_dir_parts(folder_of(from), folder_of(hit)) > common_dir_parts(folder_of(from), folder_of(best)))
      best = hit;
  }
  return best;
}

std::string_view resolve_python(const LiveIndex& index, std::string_view from, const ReferenceRecord& r) {
  return resolve_python_text(index, from, r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view(r.name));
}

void add_listed(const LiveIndex& index, const std::string& key, ImportCandidates& out) {
  if (const RefList* l = index.import_refs_by_segment.find(key)) {
    l->for_each([&](const RefEntry& e) { out[e.path].push_back(e.index); });
  }
}

}  // namespace

std::optional<std::string> join_normalized(std::string_view dir, std::string_view rel) {
  std::vector<std::string_view> parts;
  auto push = [&](std::string_view text) {
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find('/', at), text.size());
      const std::string_view part = text.substr(at, end - at);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      at = end + 1;
    }
    return true;
  };
  if (!push(dir) || !push(rel)) return std::nullopt;
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}


std::string_view resolve_python_module(const LiveIndex& index, std::string_view from, std::string_view dotted) {
  return resolve_python_text(index, from, dotted);
}

std::vector<std::string_view> js_relative_import_files(const LiveIndex& index, std::string_view from,
                                                       std::string_view specifier) {
  std::vector<std::string_view> out;
  const bool relative = specifier == "." || specifier == ".." || specifier.starts_with("./") ||
                        specifier.starts_with("../");
  if (!relative) return out;
  const auto joined = join_normalized(folder_of(from), specifier);
  if (!joined) return out;
  static constexpr std::string_view kExtensions[] = {".ts", ".tsx", ".d.ts", ".js", ".jsx", ".mjs", ".cjs",
                                                     ".mts", ".cts"};
  // A ".js" written in TypeScript names the ".ts" compiled to it.
  static constexpr std::pair<std::string_view, std::string_view> kWrittenFor[] = {
      {".js", ".ts"}, {".js", ".tsx"}, {".js", ".d.ts"}, {".jsx", ".tsx"},
      {".mjs", ".mts"}, {".cjs", ".cts"}};
  const std::string& base = *joined;
  auto consider = [&](const std::string& candidate) {
    const std::string_view atom = indexed_atom(index, candidate);
    if (!atom.empty() && std::find(out.begin(), out.end(), atom) == out.end()) out.push_back(atom);
  };
  if (!base.empty()) {
    consider(base);
    for (std::string_view ext : kExtensions) consider(base + std::string(ext));
    for (const auto& [written, source] : kWrittenFor) {
      if (base.ends_with(written))
        consider(base.substr(0, base.size() - written.size()) + std::string(source));
    }
  }
  const std::string folder = base.empty() ? std::string() : base + "/";
  for (std::string_view ext : kExtensions) consider(folder + "index" + std::string(ext));
  return out;
}

bool resolves_imports_by_path(LanguageId language) { return c_family(language) || language == LanguageId::Python; }

std::string_view resolve_import(const LiveIndex& index, std::string_view from, LanguageId from_language,
                                const ReferenceRecord& r) {
  if (r.kind != ReferenceKind::Import) return {};
  if (c_family(from_language)) return resolve_include(index, from, r);
  if (from_language == LanguageId::Python) return resolve_python(index, from, r);
  return {};
}

std::vector<std::string_view> import_targets(const LiveIndex& index, std::string_view path) {
  std::vector<std::string_view> out;
  const IndexedFile* f = index.file(path);
  if (f == nullptr) return out;
  out.push_back(path_atom(index, std::string(path)));
  if (!c_family(f->language)) return out;
  const std::size_t slash = path.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return out;
  const std::string_view ext = file_name.substr(dot + 1);
  constexpr std::string_view kHeaderExts[] = {"h", "hh", "hpp", "hxx"};
  for (std::string_view h : kHeaderExts) {
    if (ext == h) return out;
  }
  const std::string_view stem = file_name.substr(0, dot);
  auto same_stem = [&](std::string_view p) {
    const std::size_t cut = p.rfind('/');
    const std::string_view name = cut == std::string_view::npos ? p : p.substr(cut + 1);
    const std::size_t d = name.rfind('.');
    if (d == std::string_view::npos || name.substr(0, d) != stem) return false;
    return std::find(std::begin(kHeaderExts), std::end(kHeaderExts), name.substr(d + 1)) != std::end(kHeaderExts);
  };
  // The header of its stem that the file includes, as the compiler finds it.
  const std::size_t own = out.size();
  for (const ReferenceRecord& r : f->references) {
    if (r.kind != ReferenceKind::Import) continue;
    const std::string_view named = resolve_include(index, path, r);
    if (!named.empty() && same_stem(named) && std::find(out.begin(), out.end(), named) == out.end())
      out.push_back(named);
  }
  if (out.size() > own) return out;
  const std::string lowered = text::ascii_lower(stem);
  std::vector<std::string_view> beside;
  for (std::string_view h : kHeaderExts) {
    const PathList* list = index.paths_by_file_name.find(lowered + "." + std::string(h));
    if (list == nullptr) continue;
    list->for_each([&](std::string_view p) {
      if (same_stem(p) && folder_of(p) == folder_of(path)) beside.push_back(p);
    });
  }
  std::sort(beside.begin(), beside.end());
  out.insert(out.end(), beside.begin(), beside.end());
  return out;
}

std::optional<ImportCandidates> path_import_candidates(const LiveIndex& index, std::string_view target,
                                                       LanguageId language) {
  const std::size_t slash = target.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (file_name.empty()) return ImportCandidates{};
  ImportCandidates out;
  if (c_family(language)) {
    // An include naming the file ends with its name; the import segments
    // of that text keep the quote or bracket next to them.
    const std::size_t dot = file_name.find('.');
    const std::string first(file_name.substr(0, dot));
    for (const std::string& key : {first, "\"" + first, "<" + first}) add_listed(index, key, out);
    if (dot == std::string_view::npos) {
      for (const std::string& key : {first + "\"", first + ">", "\"" + first + "\"", "<" + first + ">"})
        add_listed(index, key, out);
    }
  } else {
    // A package is also named by `from . import x` in its own files, whose
    // text holds no segment of the package's path.
    if (file_name == "__init__.py") return std::nullopt;
    const std::size_t dot = file_name.rfind('.');
    add_listed(index, std::string(file_name.substr(0, dot)), out);
  }
  for (auto& [_, ix] : out) {
    std::sort(ix.begin(), ix.end());
    ix.erase(std::unique(ix.begin(), ix.end()), ix.end());
  }
  return out;
}

std::vector<std::string_view> included_files(const LiveIndex& index, std::string_view path) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen = {path};
  std::deque<std::string_view> queue = {path};
  while (!queue.empty()) {
    const std::string_view p = queue.front();
    queue.pop_front();
    const IndexedFile* f = index.file(p);
    if (f == nullptr || !c_family(f->language)) continue;
    for (const ReferenceRecord& r : f->references) {
      if (r.kind != ReferenceKind::Import) continue;
      const std::string_view hit = resolve_include(index, p, r);
      if (hit.empty() || !seen.insert(hit).second) continue;
      out.push_back(hit);
      queue.push_back(hit);
    }
  }
  return out;
}

}  // namespace tessarin::live_index
