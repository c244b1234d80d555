#include "git/repo_read.h"

#include <git2.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "git/libgit2.h"
#include "git/index_guard.h"
#include "git/index_tree_cache.h"
#include "git/loose_guard.h"
#include "git/skipped_entries.h"
#include "git/worktree_scan.h"
#include "platform/git_open_guard.h"
#include "platform/pattern_file_limit.h"
#include "platform/threads.h"

namespace tessarin::git {
namespace {

// A repository-relative path as the tree lookup takes it, or none.
std::optional<std::string> tree_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !text::is_valid_utf8(path)) return std::nullopt;
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::string_view first = std::string_view(p).substr(0, p.find('/'));
  if (first.empty() || first == "." || first == ".." || (first.size() == 2 && first[1] == ':')) return std::nullopt;
  return p;
}

void append_path(PathList& out, const char* path) {
  if (path == nullptr) return;
  std::string p(path);
  if (!text::is_valid_utf8(p)) return;
  for (auto& c : p)
    if (c == '\\') c = '/';
  out.push_back(std::move(p));
}

// GIT_ERROR, the library's last error naming a file it would wait on, or
// a rules file it would read whole past the limit.
int refuse_blocking(const std::string& path) {
  if (platform::oversized_pattern_file(path)) {
    git_error_set_str(GIT_ERROR_OS, fmt::format("'{}' is larger than {} bytes; it is not read", path,
                                                platform::kMostPatternFileBytes)
                                        .c_str());
  } else {
    git_error_set_str(GIT_ERROR_OS, fmt::format("'{}' is not a regular file; reading it could block", path).c_str());
  }
  return GIT_ERROR;
}

// The excludes or attributes file the configuration names (`key`), else
// git's default `xdg_name` below the XDG configuration folder.
std::optional<std::string> configured_rules_file(git_config* config, const char* key, const char* xdg_name) {
  git_buf found = GIT_BUF_INIT;
  const int rc = config == nullptr ? GIT_ENOTFOUND : git_config_get_path(&found, config, key);
  std::optional<std::string> out;
  if (rc == 0 && found.ptr != nullptr && *found.ptr != '\0') out = found.ptr;
  git_buf_dispose(&found);
  git_error_clear();
  if (rc == 0) return out;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/git/" + xdg_name;
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/git/" + xdg_name;
  return std::nullopt;
}

// A rules file a status reads whole that it must not: the git folder's
// exclude or attributes file past the limit, or the excludes or
// attributes file the configuration names (a repository's own
// configuration may name a FIFO) when its open would wait or it is past
// the limit.
std::optional<std::string> refused_rules_file(git_repository* repo) {
  for (const char* name : {"info/exclude", "info/attributes"}) {
    const std::string path = std::string(git_repository_commondir(repo)) + name;
    if (platform::oversized_pattern_file(path)) return path;
  }
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) raw = nullptr;
  git_error_clear();
  Held<git_config, git_config_free> config(raw);
  for (const auto& [key, xdg_name] :
       {std::pair{"core.excludesfile", "ignore"}, {"core.attributesfile", "attributes"}}) {
    if (const auto path = configured_rules_file(config.get(), key, xdg_name)) {
      if (auto refused = platform::blocking_rules_file(*path)) return refused;
    }
  }
  return std::nullopt;
}

// Resolving a revision reads loose references and reflogs blocking.
std::optional<std::string> blocking_reference(git_repository* repo, std::string_view revision) {
  return platform::blocking_reference_file(git_repository_path(repo), git_repository_commondir(repo), revision);
}

// The revision's object; a NUL inside fails like an unknown name.
Result<ObjectHolder> resolve(git_repository* repo, std::string_view revision) {
  if (revision.find('\0') != std::string_view::npos) {
    git_error_set_str(GIT_ERROR_INVALID, "revision holds a NUL character");
    return Error(fmt::format("cannot resolve ref '{}': {}", revision, error_text(GIT_EINVALIDSPEC)));
  }
  if (const auto blocking = blocking_reference(repo, revision))
    return Error(fmt::format("cannot resolve ref '{}': {}", revision, error_text(refuse_blocking(*blocking))));
  git_object* obj = nullptr;
  const std::string rev(revision);
  if (const int rc = git_revparse_single(&obj, repo, rev.c_str()); rc != 0)
    return Error(fmt::format("cannot resolve ref '{}': {}", revision, error_text(rc)));
  return ObjectHolder(obj);
}

// The two halves of a status: HEAD's tree against the index, and the index
// against the working tree (untracked files listed one by one, ignored
// ones never), each delta's old path, in the diff's order.
Result<PathList> status_half(git_repository* repo, bool head_to_index, const std::vector<std::string>* names = nullptr) {
  git_index* raw_index = nullptr;
  if (const int rc = guarded_repository_index(&raw_index, repo); rc != 0)
    return Error(failure("git status failed", rc));
  Held<git_index, git_index_free> index(raw_index);
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  std::vector<char*> spec;
  if (names != nullptr) {
    // Literal names: each is a path or a folder, never a pattern.
    for (const std::string& n : *names) spec.push_back(const_cast<char*>(n.c_str()));
    opts.pathspec = {spec.data(), spec.size()};
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  git_diff* diff = nullptr;
  int rc = 0;
  if (head_to_index) {
    // An unborn branch has no tree: every index entry counts as added. A
    // HEAD that names a commit the repository cannot read is no unborn
    // branch (git answers "bad object HEAD"): its files are not all new.
    TreeHolder tree;
    git_oid head_id;
    rc = git_reference_name_to_id(&head_id, repo, "HEAD");
    if (rc == 0) {
      git_object* head = nullptr;
      if (rc = git_revparse_single(&head, repo, "HEAD^{tree}"); rc != 0) return Error(failure("git status failed", rc));
      tree.reset(reinterpret_cast<git_tree*>(head));
    } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
      return Error(failure("git status failed", rc));
    }
    rc = git_diff_tree_to_index(&diff, repo, tree.get(), index.get(), &opts);
  } else {
    rc = git_diff_index_to_workdir(&diff, repo, index.get(), &opts);
  }
  if (rc != 0) return Error(failure("git status failed", rc));
  DiffHolder held(diff);
  SkippedEntries skipped(index.get());
  PathList out;
  const std::size_t n = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d == nullptr || d->status == GIT_DELTA_IGNORED || d->status == GIT_DELTA_UNMODIFIED) continue;
    if (!head_to_index && skipped.unchanged_in_worktree(*d)) continue;
    append_path(out, d->old_file.path);
  }
  return out;
}

// A file of the work tree that libgit2's walk of it would wait on: found
// by the status's own stat pass, which enters the folders the walk does
// (ignored ones left out); by a walk of every folder where that pass
// cannot vouch for the tree.
std::optional<std::string> blocking_in_work_tree(git_repository* repo) {
  if (auto info = refused_rules_file(repo)) return info;
  if (std::optional<StatusCandidates> found = worktree_status_candidates(repo, false))
    return std::move(found->blocking);
  const char* workdir = git_repository_workdir(repo);
  return workdir == nullptr ? std::nullopt : platform::blocking_work_tree_file(workdir, true);
}

// Below this many index entries one walk of the working tree is quicker
// than opening a handle per part.
constexpr std::size_t kSplitFromEntries = 2000;
constexpr std::size_t kMostParts = 8;

// The top-level names of the working tree and of the index (a folder the
// index holds may be gone from the disk), in parts of about equal numbers
// of index entries; none when the tree is small or has one such name.
std::vector<std::vector<std::string>> worktree_parts(git_repository* repo, const char* workdir) {
  std::vector<std::vector<std::string>> parts;
  git_index* index = nullptr;
  if (guarded_repository_index(&index, repo) != 0) return parts;
  Held<git_index, git_index_free> held(index);
  const std::size_t entries = git_index_entrycount(index);
  if (entries < kSplitFromEntries) return parts;
  std::map<std::string, std::size_t> weight;  // top-level name: index entries under it
  for (std::size_t i = 0; i < entries; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e == nullptr || e->path == nullptr) continue;
    const std::string_view p(e->path);
    ++weight[std::string(p.substr(0, p.find('/')))];
  }
  if (DIR* dir = ::opendir(workdir)) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view n(d->d_name);
      if (n != "." && n != ".." && n != ".git") weight.try_emplace(std::string(n), 1);
    }
    ::closedir(dir);
  }
  weight.erase(".git");
  const std::size_t count = std::min<std::size_t>(
      {kMostParts, weight.size(), std::max<std::size_t>(1, platform::usable_cpus())});
  if (count < 2) return parts;
  std::vector<std::pair<std::size_t, std::string>> by_weight;
  for (auto& [n, w] : weight) by_weight.emplace_back(w, n);
  std::sort(by_weight.begin(), by_weight.end(), std::greater<>());
  parts.resize(count);
  std::vector<std::size_t> load(count, 0);
  for (auto& [w, n] : by_weight) {
    const std::size_t at = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[at] += w;
    parts[at].push_back(std::move(n));
  }
  return parts;
}

Repository reopen(const char* workdir) {
  git_repository* raw = nullptr;
  if (open_repository(&raw, workdir, false) != 0) return Repository();
  return Repository(raw);
}

// The working-tree half in parts by top-level name, each on a handle and a
// thread of its own: a walk of a large tree is most of the status.
Result<PathList> worktree_half_in_parts(git_repository* repo) {
  std::vector<std::vector<std::string>> parts = worktree_parts(repo, git_repository_workdir(repo));
  if (parts.empty()) return status_half(repo, false);
  struct Part {
    const std::vector<std::string>* names = nullptr;
    Repository handle;
    std::optional<Result<PathList>> listed;
  };
  std::vector<Part> work(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    work[i].names = &parts[i];
    work[i].handle = reopen(git_repository_workdir(repo));
  }
  auto run_part = [](Part& part) {
    try {
      if (!part.handle) {
        part.listed.emplace(Error(std::string("git status failed: cannot open the repository again")));
        return;
      }
      part.listed.emplace(status_half(part.handle.get(), false, part.names));
    } catch (const std::exception& e) {
      part.listed.emplace(Error(std::string("git status failed: ") + e.what()));
    }
  };
  std::vector<std::thread> workers;
  for (Part& part : work) {
    try {
      workers.emplace_back(run_part, std::ref(part));
    } catch (const std::system_error&) {
      // No thread to be had: this part once the others are done.
    }
  }
  for (std::thread& w : workers) w.join();
  PathList out;
  for (Part& part : work) {
    if (!part.listed) run_part(part);
    if (!*part.listed) return part.listed->error();
    PathList& rest = part.listed->value();
    out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  }
  return out;
}

// HEAD's tree against the index: nothing when the tree that git cached in
// the index file for its whole content is HEAD's own, else the library's
// diff.
Result<PathList> staged_half(git_repository* repo) {
  if (const auto cached = cached_root_tree_of_file(std::string(git_repository_path(repo)) + "index")) {
    git_object* head = nullptr;
    if (git_revparse_single(&head, repo, "HEAD^{tree}") == 0) {
      ObjectHolder held(head);
      if (std::memcmp(git_object_id(head)->id, cached->data(), cached->size()) == 0) return PathList{};
    }
  }
  return status_half(repo, true);
}

// Past this share of the index named for a look (a compare, perhaps a
// hash) the narrowed status is no quicker than the whole one in parts.
// Untracked names do not count: the library only judges them against the
// ignore rules, which the whole status does as well, and on handles of its
// own that each read the index again (a built tree's ignored outputs beside
// its sources cost the parts about twice the CPU of one narrowed status).
constexpr std::size_t kMostNamedPerEntries = 4;

// Index against working tree: a stat pass names what may have changed and
// libgit2 judges only those names; where the pass cannot vouch for the
// tree, or names a large share of it, the whole status runs.
Result<PathList> worktree_half(git_repository* repo) {
  std::optional<StatusCandidates> found = worktree_status_candidates(repo);
  auto blocking = found ? found->blocking : platform::blocking_work_tree_file(git_repository_workdir(repo), true);
  if (!blocking) blocking = refused_rules_file(repo);
  if (blocking) return Error(failure("git status failed", refuse_blocking(*blocking)));
  if (!found) return worktree_half_in_parts(repo);
  if (found->entries >= kSplitFromEntries &&
      found->names.size() - found->untracked > found->entries / kMostNamedPerEntries)
    return worktree_half_in_parts(repo);
  PathList out;
  if (!found->names.empty()) {
    auto judged = status_half(repo, false, &found->names);
    if (!judged) return judged;
    out = std::move(*judged);
  }
  for (std::string& path : found->listed) append_path(out, path.c_str());
  return out;
}

}  // namespace

int open_repository(git_repository** out, const std::string& dir, bool search) {
  ensure_libgit2();
  *out = nullptr;
  if (dir.find('\0') != std::string::npos) {
    git_error_set_str(GIT_ERROR_INVALID, "path holds a NUL character");
    return GIT_EINVALIDSPEC;
  }
  // Opening from the folder itself, not from the git folder a discovery
  // names, keeps the `.git` file's folder as the work tree.
  const unsigned flags = search ? GIT_REPOSITORY_OPEN_CROSS_FS : GIT_REPOSITORY_OPEN_NO_SEARCH;
  if (const auto blocking = platform::blocking_git_file(dir, search)) return refuse_blocking(*blocking);
  const int rc = git_repository_open_ext(out, dir.c_str(), flags, nullptr);
  if (rc == 0) guard_loose_objects(*out);
  return rc;
}

void RepositoryCloser::operator()(git_repository* repo) const { git_repository_free(repo); }

Result<Repository> open_repo_or_message(const std::filesystem::path& dir) {
  ensure_libgit2();
  std::string d = dir.string();
  if (d.find('\0') != std::string::npos || !text::is_valid_utf8(d))
    return Error("failed to open git repository: path is not valid Unicode");
  git_repository* repo = nullptr;
  if (const int rc = open_repository(&repo, d); rc != 0) return Error(failure("failed to open git repository", rc));
  return Repository(repo);
}

Result<std::optional<std::string>> read_blob_at_revision(git_repository* repo, std::string_view revision,
                                                         std::string_view path) {
  ensure_libgit2();
  if (repo == nullptr || revision.find('\0') != std::string_view::npos) return std::optional<std::string>{};
  std::string rev(revision);
  git_object* raw = nullptr;
  if (blocking_reference(repo, rev) || git_revparse_single(&raw, repo, rev.c_str()) != 0)
    return std::optional<std::string>{};
  ObjectHolder obj(raw);
  if (git_object_peel(&raw, obj.get(), GIT_OBJECT_TREE) != 0) return std::optional<std::string>{};
  ObjectHolder tree(raw);
  auto rel = tree_path(path);
  if (!rel) return std::optional<std::string>{};
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, reinterpret_cast<git_tree*>(tree.get()), rel->c_str()) != 0)
    return std::optional<std::string>{};
  TreeEntryHolder entry(raw_entry);
  if (const int rc = git_tree_entry_to_object(&raw, repo, entry.get()); rc != 0)
    return Error(failure("cannot read object", rc));
  ObjectHolder target(raw);
  if (git_object_type(target.get()) != GIT_OBJECT_BLOB) return std::optional<std::string>{};
  auto* blob = reinterpret_cast<git_blob*>(target.get());
  if (git_blob_is_binary(blob)) return std::optional<std::string>{};
  std::string content(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
  if (!text::is_valid_utf8(content)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(content));
}

std::optional<std::uint64_t> object_size(git_repository* repo, const git_oid& id) {
  ensure_libgit2();
  git_odb* raw = nullptr;
  if (repo == nullptr || git_repository_odb(&raw, repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Held<git_odb, git_odb_free> odb(raw);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

Result<std::optional<std::string>> read_workdir_file(git_repository* repo, std::string_view path,
                                                     std::optional<std::uint64_t> max_bytes) {
  ensure_libgit2();
  const char* workdir = repo == nullptr ? nullptr : git_repository_workdir(repo);
  if (workdir == nullptr) return Error("bare repository has no working directory");
  if (path.find('\0') != std::string_view::npos) return std::optional<std::string>{};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(workdir, ec);
  if (ec) return std::optional<std::string>{};
  fs::path file = fs::path(workdir) / fs::path(std::string(path));
  // A tracked link may point anywhere; only files inside the working
  // directory are read.
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::optional<std::string>{};
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::optional<std::string>{};
  // Never blocks on a FIFO or device put there after the path was listed:
  // the open does not wait, and the open file itself must be regular.
  int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENXIO || errno == ELOOP) return std::optional<std::string>{};
    return Error(std::string("cannot read working tree file: ") + std::strerror(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(std::string("cannot read working tree file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes) return std::optional<std::string>{};
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("cannot read working tree file: ") + std::strerror(errno));
    }
    content.append(buf, static_cast<std::size_t>(n));
    // A file that grew past the limit while read is left out too.
    if (max_bytes && content.size() > *max_bytes) return std::optional<std::string>{};
  }
  if (!text::is_valid_utf8(content)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(content));
}

Result<PathList> collect_status_entries(git_repository* repo) {
  ensure_libgit2();
  // The two halves run at once, the staged half on a handle of its own (a
  // handle is not shared between threads); their union in path order is
  // the status list's order. Without a working tree the library's own
  // status answers, with its refusal.
  const char* workdir = repo == nullptr ? nullptr : git_repository_workdir(repo);
  Repository second = workdir == nullptr ? Repository() : reopen(workdir);
  if (!second) {
    if (workdir != nullptr) {
      if (const auto blocking = blocking_in_work_tree(repo))
        return Error(failure("git status failed", refuse_blocking(*blocking)));
    }
    git_status_options opts;
    git_status_init_options(&opts, GIT_STATUS_OPTIONS_VERSION);
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* raw = nullptr;
    if (const int rc = refuse_oversized_index_count(repo); rc != 0) return Error(failure("git status failed", rc));
    if (const int rc = git_status_list_new(&raw, repo, &opts); rc != 0) return Error(failure("git status failed", rc));
    StatusListHolder list(raw);
    git_index* raw_index = nullptr;
    if (const int rc = guarded_repository_index(&raw_index, repo); rc != 0)
      return Error(failure("git status failed", rc));
    Held<git_index, git_index_free> index(raw_index);
    SkippedEntries skipped(index.get());
    PathList out;
    const std::size_t n = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < n; ++i) {
      const git_status_entry* e = git_status_byindex(list.get(), i);
      if (e == nullptr || (e->status & GIT_STATUS_IGNORED) != 0) continue;
      if (e->head_to_index == nullptr && e->index_to_workdir != nullptr &&
          skipped.unchanged_in_worktree(*e->index_to_workdir))
        continue;
      const git_diff_delta* d = e->head_to_index != nullptr ? e->head_to_index : e->index_to_workdir;
      if (d != nullptr) append_path(out, d->old_file.path);
    }
    return out;
  }
  std::optional<Result<PathList>> staged;
  auto run_staged = [&] {
    try {
      staged.emplace(staged_half(second.get()));
    } catch (const std::exception& e) {
      staged.emplace(Error(std::string("git status failed: ") + e.what()));
    }
  };
  std::thread staged_thread;
  try {
    staged_thread = std::thread(run_staged);
  } catch (const std::system_error&) {
    // No thread to be had: the staged half after the working tree's.
  }
  Result<PathList> worktree = worktree_half(repo);
  if (staged_thread.joinable()) {
    staged_thread.join();
  } else {
    run_staged();
  }
  if (!*staged) return staged->error();
  if (!worktree) return worktree.error();
  PathList out = std::move(staged->value());
  out.insert(out.end(), std::make_move_iterator(worktree->begin()), std::make_move_iterator(worktree->end()));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PathList collect_diff_paths(git_diff* diff) {
  PathList out;
  const std::size_t n = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d == nullptr) continue;
    append_path(out, d->new_file.path != nullptr ? d->new_file.path : d->old_file.path);
  }
  return out;
}

Result<PathList> diff_workdir_against_ref(git_repository* repo, std::string_view revision) {
  ensure_libgit2();
  auto obj = resolve(repo, revision);
  if (!obj) return obj.error();
  git_object* raw = nullptr;
  if (const int rc = git_object_peel(&raw, obj->get(), GIT_OBJECT_TREE); rc != 0)
    return Error(failure("cannot peel to tree", rc));
  ObjectHolder tree(raw);
  if (git_repository_workdir(repo) != nullptr) {
    if (const auto blocking = blocking_in_work_tree(repo))
      return Error(failure("diff failed", refuse_blocking(*blocking)));
  }
  if (const int rc = refuse_oversized_index_count(repo); rc != 0) return Error(failure("diff failed", rc));
  git_diff* diff = nullptr;
  if (const int rc =
          git_diff_tree_to_workdir_with_index(&diff, repo, reinterpret_cast<git_tree*>(tree.get()), nullptr);
      rc != 0)
    return Error(failure("diff failed", rc));
  DiffHolder held(diff);
  git_index* raw_index = nullptr;
  if (const int rc = guarded_repository_index(&raw_index, repo); rc != 0) return Error(failure("diff failed", rc));
  Held<git_index, git_index_free> index(raw_index);
  SkippedEntries skipped(index.get());
  PathList out;
  const std::size_t n = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d == nullptr || skipped.unchanged_from_tree(*d)) continue;
    append_path(out, d->new_file.path != nullptr ? d->new_file.path : d->old_file.path);
  }
  return out;
}

Result<PathList> diff_refs_at_merge_base(git_repository* repo, std::string_view base, std::string_view target) {
  ensure_libgit2();
  auto base_obj = resolve(repo, base);
  if (!base_obj) return base_obj.error();
  auto target_obj = resolve(repo, target);
  if (!target_obj) return target_obj.error();
  git_oid merge_base;
  if (const int rc = git_merge_base(&merge_base, repo, git_object_id(base_obj->get()), git_object_id(target_obj->get()));
      rc != 0)
    return Error(failure("cannot find merge base", rc));
  git_commit* raw_commit = nullptr;
  if (const int rc = git_commit_lookup(&raw_commit, repo, &merge_base); rc != 0)
    return Error(failure("cannot find merge base commit", rc));
  CommitHolder commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc != 0)
    return Error(failure("cannot get merge base tree", rc));
  TreeHolder base_tree(raw_tree);
  git_object* raw = nullptr;
  if (const int rc = git_object_peel(&raw, target_obj->get(), GIT_OBJECT_TREE); rc != 0)
    return Error(failure("cannot peel target to tree", rc));
  ObjectHolder target_tree(raw);
  git_diff* diff = nullptr;
  if (const int rc = git_diff_tree_to_tree(&diff, repo, base_tree.get(), reinterpret_cast<git_tree*>(target_tree.get()),
                                           nullptr);
      rc != 0)
    return Error(failure("diff failed", rc));
  DiffHolder held(diff);
  return collect_diff_paths(diff);
}

}  // namespace tessarin::git
