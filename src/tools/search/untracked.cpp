#include "tools/search/untracked.h"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "common/text.h"
#include "discovery/root.h"
#include "discovery/walker.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "live_index/version/store.h"
#include "runtime/runtime.h"
#include "tools/search/frame.h"
#include "watcher/status.h"

namespace tessarin::tools::search_tools {

namespace fs = std::filesystem;

namespace {

struct IndexCloser {
  void operator()(git_index* index) const { git_index_free(index); }
};

bool is_symlink_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `root` relative to the working directory ("" when they are the same),
// or none when the root lies outside it.
std::optional<std::string> root_below_workdir(const fs::path& workdir, const fs::path& root) {
  std::error_code ec;
  fs::path w = fs::weakly_canonical(workdir, ec);
  if (ec) w = workdir;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) r = root;
  fs::path rel = r.lexically_relative(w);
  if (rel.empty()) return std::nullopt;
  std::string s = rel.generic_string();
  if (s == ".") return std::string();
  if (s == ".." || s.starts_with("../")) return std::nullopt;
  return s + "/";
}

// What identifies one state of a file or folder; a missing one is all zero.
struct IndexFileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = -1;
  std::uint64_t inode = 0;
  bool operator==(const IndexFileStamp&) const = default;
};

IndexFileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

using Stamps = std::vector<std::pair<std::string, IndexFileStamp>>;

bool stamps_current(const Stamps& stamps) {
  return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return stamp_of(s.first) == s.second; });
}

struct UntrackedListing {
  std::vector<std::string> paths;
  // What the listing was derived from: git's index file and exclude file
  // (outside the watched tree), and every walked folder (a file added,
  // removed or renamed in it changes its time) with its ignore files.
  Stamps git_sources;
  Stamps tree_sources;
  // The watcher's probe at the walk, when it watches every walked folder:
  // while it stays quiet the tree's stamps need no look.
  std::shared_ptr<const watcher::TreeActivity> activity;
  std::uint64_t activity_mark = 0;

  static void note(Stamps& stamps, std::string path) {
    IndexFileStamp stamp = stamp_of(path);
    stamps.emplace_back(std::move(path), stamp);
  }
  bool still_current(const watcher::TreeActivity* now) const {
    if (!stamps_current(git_sources)) return false;
    if (activity && activity.get() == now && activity->quiet_since(activity_mark)) return true;
    return stamps_current(tree_sources);
  }
};

// The files the ignore-aware walk finds that git's index has no entry for:
// the index file is read, no tracked file is compared or hashed. `activity`
// is kept when the watcher watches every folder walked.
UntrackedListing walk_untracked(const fs::path& root, std::shared_ptr<const watcher::TreeActivity> activity = nullptr) {
  UntrackedListing out;
  const std::uint64_t mark = activity ? activity->mark() : 0;  // before the walk reads anything
  bool covered = activity != nullptr;
  auto repo = git::open_repo_or_message(root);
  if (!repo) return out;
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return out;
  auto below = root_below_workdir(workdir, root);
  if (!below) return out;
  const std::string git_dir = git_repository_path(repo->get());
  UntrackedListing::note(out.git_sources, git_dir + "index");
  UntrackedListing::note(out.git_sources, git_dir + "info/exclude");
  const auto note_folder = [&](const fs::path& dir) {
    UntrackedListing::note(out.tree_sources, dir.string());
    for (const char* rules : {".gitignore", ".ignore"}) UntrackedListing::note(out.tree_sources, (dir / rules).string());
    if (covered && !activity->covers_folder(dir)) covered = false;
  };
  note_folder(root);
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo->get()) != 0) return out;
  std::unique_ptr<git_index, IndexCloser> index(raw);
  std::unordered_set<std::string_view> tracked;
  const std::size_t count = git_index_entrycount(index.get());
  tracked.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (e == nullptr || e->path == nullptr) continue;
    std::string_view path = e->path;
    if (!below->empty()) {
      if (!path.starts_with(*below)) continue;
      path.remove_prefix(below->size());
    }
    tracked.insert(path);
  }
  discovery::walk(root, {}, [&](const discovery::WalkEntry& entry) {
    if (entry.type == discovery::WalkEntry::Type::dir) note_folder(entry.path);
    // A link may point out of the project; search_text would read through it.
    if (entry.type != discovery::WalkEntry::Type::file || is_symlink_at(entry.path)) return;
    std::string path = entry.path.lexically_relative(root).generic_string();
    if (path.empty() || path.starts_with("../") || !text::is_valid_utf8(path)) return;
    if (tracked.contains(path)) return;
    out.paths.push_back(std::move(path));
  });
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  if (covered) {
    out.activity = std::move(activity);
    out.activity_mark = mark;
  }
  return out;
}

// One listing per project, valid while its watcher reports no change in the
// tree and every source it was derived from is as it was.
struct CachedListing {
  fs::path root;
  const watcher::WatcherStatus* status = nullptr;
  std::uint64_t tree_generation = 0;
  std::uint64_t overflows = 0;
  std::shared_ptr<const UntrackedListing> listing;
};

std::mutex cache_mu;
std::vector<CachedListing> cache;  // a few projects at most
constexpr std::size_t kMaxCachedProjects = 8;

struct WatcherMark {
  std::uint64_t tree_generation = 0;
  std::uint64_t overflows = 0;
  std::shared_ptr<const watcher::TreeActivity> activity;
};

// Read before the walk: a change during the walk makes the next call walk again.
WatcherMark watcher_mark(const ToolContext& server) {
  if (!server.watcher_status) return {};
  const std::uint64_t generation = server.watcher_status->tree_generation.load();
  return WatcherMark{generation, server.watcher_status->snapshot().overflow_count, server.watcher_status->activity()};
}

std::shared_ptr<const UntrackedListing> cached_listing(const ToolContext& server, const fs::path& root,
                                                       const WatcherMark& mark) {
  std::lock_guard lock(cache_mu);
  for (const CachedListing& c : cache) {
    if (c.root != root || c.status != server.watcher_status.get()) continue;
    if (c.tree_generation != mark.tree_generation || c.overflows != mark.overflows) return nullptr;
    if (!c.listing->still_current(mark.activity.get())) return nullptr;
    return c.listing;
  }
  return nullptr;
}

void keep_listing(const ToolContext& server, const fs::path& root, const WatcherMark& mark,
                  std::shared_ptr<const UntrackedListing> listing) {
  std::lock_guard lock(cache_mu);
  std::erase_if(cache,
                [&](const CachedListing& c) { return c.root == root && c.status == server.watcher_status.get(); });
  if (cache.size() >= kMaxCachedProjects) cache.erase(cache.begin());
  cache.push_back({root, server.watcher_status.get(), mark.tree_generation, mark.overflows, std::move(listing)});
}

}  // namespace

std::vector<std::string> list_untracked_files(const fs::path& root) { return walk_untracked(root).paths; }

std::vector<std::string> drop_indexed_paths(std::vector<std::string> paths, const live_index::LiveIndex& index) {
  std::erase_if(paths, [&index](const std::string& p) { return index.file(p) != nullptr; });
  return paths;
}

asio::awaitable<std::vector<std::string>> list_untracked_unindexed_files(const ToolContext& server,
                                                                         const live_index::LiveIndex& searched) {
  std::optional<fs::path> root = current_repo_root(server);
  if (!root) root = discovery::find_project_root();
  if (!root) co_return std::vector<std::string>{};
  const WatcherMark mark = watcher_mark(server);
  std::shared_ptr<const UntrackedListing> listing = cached_listing(server, *root, mark);
  if (!listing) {
    if (server.blocking != nullptr) {
      // Named, not a temporary inside co_await (g++ 12 destroys those twice).
      std::function<UntrackedListing()> walk = [r = *root, a = mark.activity] { return walk_untracked(r, a); };
      listing =
          std::make_shared<const UntrackedListing>(co_await runtime::spawn_blocking(*server.blocking, std::move(walk)));
    } else {
      listing = std::make_shared<const UntrackedListing>(walk_untracked(*root, mark.activity));
    }
    keep_listing(server, *root, mark, listing);
  }
  std::vector<std::string> paths;
  for (const std::string& p : listing->paths) {
    if (searched.file(p) == nullptr) paths.push_back(p);
  }
  co_return paths;
}

}  // namespace tessarin::tools::search_tools
