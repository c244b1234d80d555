#include "tools/search/untracked.h"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "discovery/root.h"
#include "discovery/walker.h"
#include "git/index_guard.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "live_index/version/store.h"
#include "observability/log.h"
#include "platform/path_stamp.h"
#include "platform/threads.h"
#include "runtime/runtime.h"
#include "tools/search/frame.h"
#include "watcher/status.h"

namespace tessarin::tools::search_tools {

namespace fs = std::filesystem;

namespace {

struct IndexCloser {
  void operator()(git_index* index) const { git_index_free(index); }
};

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

using Stamps = std::vector<std::pair<std::string, platform::PathStamp>>;

bool stamps_current(const Stamps& stamps) {
  return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return platform::path_stamp(s.first) == s.second; });
}

// Runs fn(0) … fn(n-1), each on a thread of its own (this one among them)
// as long as threads can be had.
void run_on_threads(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) fn(i);
  };
  platform::run_together(n, work);
}

// Whether `pred` holds for every item, looked at in chunks by a few
// threads at once; a chunk that fails stops the others.
template <typename T, typename Pred>
bool all_of_in_parallel(const std::vector<T>& items, std::size_t chunk, const Pred& pred) {
  const std::size_t chunks = (items.size() + chunk - 1) / chunk;
  const std::size_t threads = std::min<std::size_t>({chunks, 8, std::max<std::size_t>(1, platform::usable_cpus())});
  if (threads <= 1) return std::all_of(items.begin(), items.end(), pred);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t c = next++; c < chunks && !failed.load(); c = next++) {
      const auto from = items.begin() + static_cast<std::ptrdiff_t>(c * chunk);
      const auto to = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), (c + 1) * chunk));
      if (!std::all_of(from, to, pred)) failed.store(true);
    }
  };
  platform::run_together(threads, work);
  return !failed.load();
}

// The same for a tree's many folders: a look at each folder costs a path
// walk in the kernel, and a miss waits for all of them.
bool stamps_current_in_parallel(const Stamps& stamps) {
  return all_of_in_parallel(stamps, 128, [](const auto& s) { return platform::path_stamp(s.first) == s.second; });
}

constexpr std::string_view kLogTarget = "tessarin::tools::search::untracked";

// Paths in byte order, back to back in one text: a set of a whole tree's
// paths (git's index, kept for the session) costs their bytes and an end
// each instead of a node, a bucket and a block of their own.
class SortedPaths {
 public:
  void reserve(std::size_t paths, std::size_t bytes) {
    ends_.reserve(paths);
    text_.reserve(bytes);
  }
  void add(std::string_view path) {
    text_.append(path);
    ends_.push_back(text_.size());
  }
  // Once every path is added: in byte order, as git's index mostly is already.
  void seal() {
    bool sorted = true;
    for (std::size_t i = 1; i < ends_.size() && sorted; ++i) sorted = at(i - 1) <= at(i);
    if (!sorted) {
      std::vector<std::string_view> views(ends_.size());
      for (std::size_t i = 0; i < views.size(); ++i) views[i] = at(i);
      std::sort(views.begin(), views.end());
      SortedPaths out;
      out.reserve(views.size(), text_.size());
      for (std::string_view v : views) out.add(v);
      *this = std::move(out);
    }
    text_.shrink_to_fit();
    ends_.shrink_to_fit();
  }
  bool contains(std::string_view path) const {
    std::size_t lo = 0, hi = ends_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const int c = at(mid).compare(path);
      if (c == 0) return true;
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    return false;
  }
  std::size_t size() const { return ends_.size(); }

 private:
  std::string_view at(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Git's index as a set of paths relative to the root (owned: the index is
// freed after the read). None when the repository cannot be read.
struct GitSide {
  std::string git_dir;
  std::string below;  // the root relative to the work tree, "" or "dir/"
  SortedPaths tracked;
  std::vector<std::string> submodules;  // "dir/" of each commit the index holds, in byte order
};

// The repository found from `root`, before its index is read.
struct OpenGitSide {
  git::Repository repo;
  std::string git_dir;
  std::string below;
};

std::optional<OpenGitSide> open_git_side(const fs::path& root) {
  auto repo = git::open_repo_or_message(root);
  if (!repo) return std::nullopt;
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return std::nullopt;
  auto below = root_below_workdir(workdir, root);
  if (!below) return std::nullopt;
  OpenGitSide out;
  out.git_dir = git_repository_path(repo->get());
  out.below = *below;
  out.repo = std::move(repo).value();
  return out;
}

std::optional<GitSide> read_git_side(OpenGitSide opened) {
  GitSide out;
  out.git_dir = std::move(opened.git_dir);
  out.below = std::move(opened.below);
  git_index* raw = nullptr;
  if (git::guarded_repository_index(&raw, opened.repo.get()) != 0) return std::nullopt;
  std::unique_ptr<git_index, IndexCloser> index(raw);
  const std::size_t count = git_index_entrycount(index.get());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (e != nullptr && e->path != nullptr) bytes += std::char_traits<char>::length(e->path);
  }
  out.tracked.reserve(count, bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (e == nullptr || e->path == nullptr) continue;
    std::string_view path = e->path;
    if (!out.below.empty()) {
      if (!path.starts_with(out.below)) continue;
      path.remove_prefix(out.below.size());
    }
    out.tracked.add(path);
    if ((e->mode & 0170000) == 0160000) out.submodules.push_back(std::string(path) + "/");
  }
  out.tracked.seal();
  std::sort(out.submodules.begin(), out.submodules.end());
  return out;
}

std::optional<GitSide> read_git_side(const fs::path& root) {
  auto opened = open_git_side(root);
  if (!opened) return std::nullopt;
  return read_git_side(std::move(*opened));
}

struct UntrackedListing {
  // False when git's side could not be read: the listing is empty, and it
  // is asked anew every time, as nothing kept can say when that changes.
  bool repository = false;
  std::vector<std::string> paths;  // walked - tracked, in byte order
  // Every file the walk keeps (tracked or not) and git's index: a change in
  // the tree re-reads its folders only, a change of git's index the index only.
  std::set<std::string> walked;
  SortedPaths tracked;
  // A submodule's files are another repository's: git lists none of them
  // as untracked here, committed there or not.
  std::vector<std::string> submodules;
  // What the listing was derived from: git's index file and the rule files
  // the walk reads outside the watched tree, and every walked folder (a
  // file added, removed or renamed in it changes its time) with its ignore
  // files.
  Stamps index_source;
  Stamps exclude_source;
  Stamps tree_sources;
  std::vector<fs::path> folders;
  // The watcher's probe, once it watches every walked folder: from then on
  // the journal of its events says what changed, and the tree's stamps are
  // no longer kept.
  std::shared_ptr<const watcher::TreeActivity> activity;
  std::uint64_t activity_mark = 0;

  static void note(Stamps& stamps, std::string path) {
    platform::PathStamp stamp = platform::path_stamp(path);
    stamps.emplace_back(std::move(path), stamp);
  }
  bool in_submodule(const std::string& p) const {
    const auto after = std::upper_bound(submodules.begin(), submodules.end(), p);
    return after != submodules.begin() && p.starts_with(*std::prev(after));
  }
  void refilter() {
    paths.clear();
    for (const std::string& p : walked) {
      if (!tracked.contains(p) && !in_submodule(p)) paths.push_back(p);
    }
  }
};

std::atomic<std::uint64_t> walks{0};

bool keeps_walked_path(const std::string& path) {
  return !path.empty() && !path.starts_with("../") && text::is_valid_utf8(path);
}

// A whole tree's folders are read by a few threads at once: a miss right
// after a restore waits for this walk, which one thread made in several
// times the time of the index's own walk.
constexpr std::size_t kWalkThreads = 8;

// Adds the files the ignore-aware walk keeps below `dir` (the root or a
// folder in it) to `out`, with the folders it met. `whole`: the walk of the
// whole tree, its folders read on several threads.
void walk_files(const fs::path& root, const fs::path& dir, std::set<std::string>& out,
                const std::function<void(const fs::path&)>& folder, bool whole = false) {
  discovery::WalkOptions options;
  if (whole) {
    options.threads = std::min<std::size_t>(kWalkThreads, std::max<std::size_t>(1, platform::usable_cpus()));
    if (options.threads > 1) options.parallel_for = run_on_threads;
  }
  // The walk's paths are `dir` joined with names: the root's part is cut
  // as text (a path object per file cost more than the rest of the walk).
  std::string prefix = root.string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  discovery::walk_text(dir, options, [&](const discovery::WalkTextEntry& entry) {
    if (entry.type == discovery::WalkEntry::Type::dir) folder(fs::path(entry.path));
    // Links are reported as links, never as files: one may point out of
    // the project, and search_text would read through it.
    if (entry.type != discovery::WalkEntry::Type::file) return;
    std::string path = entry.path.starts_with(prefix) ? std::string(entry.path.substr(prefix.size()))
                                                      : fs::path(entry.path).lexically_relative(root).generic_string();
    // Mostly in byte order already: the hint makes most inserts constant.
    if (keeps_walked_path(path)) out.insert(out.end(), std::move(path));
  });
}

// The walk proper: the files below the root into `out.walked` and each
// folder met into `out.folders`, with the stamps of the folder and its
// ignore files when `stamp` (taken before it is read: an ignore file made,
// removed or renamed later changes its folder's time; only one there now
// can change alone).
void walk_folders(const fs::path& root, UntrackedListing& out, bool stamp) {
  out.walked.clear();
  out.folders.clear();
  out.tree_sources.clear();
  const auto note_folder = [&](const fs::path& dir) {
    if (stamp) {
      UntrackedListing::note(out.tree_sources, dir.string());
      for (const char* rules : {".gitignore", ".ignore"}) {
        std::string path = (dir / rules).string();
        const platform::PathStamp there = platform::path_stamp(path);
        if (there.size >= 0) out.tree_sources.emplace_back(std::move(path), there);
      }
    }
    out.folders.push_back(dir);
  };
  note_folder(root);
  walk_files(root, root, out.walked, note_folder, true);
}

// Whether the watcher behind `activity` watches every one of `folders`,
// looked at by a few threads (a rule match each).
bool covers_all(const watcher::TreeActivity& activity, const std::vector<fs::path>& folders) {
  return all_of_in_parallel(folders, 512, [&](const fs::path& f) { return activity.covers_folder(f); });
}

// The whole walk. `activity` is kept when the watcher watches every folder
// walked; its mark is read before the walk reads anything. Git's index is
// read beside the walk: they share nothing, and on a large tree each takes
// a good part of a second.
UntrackedListing walk_untracked(const fs::path& root, std::shared_ptr<const watcher::TreeActivity> activity = nullptr,
                                std::string_view asked_by = "listing") {
  UntrackedListing out;
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t mark = activity ? activity->mark() : 0;
  std::optional<OpenGitSide> opened = open_git_side(root);
  if (!opened) return out;
  // Stamped before they are read: a change during the read reads as one.
  UntrackedListing::note(out.index_source, opened->git_dir + "index");
  // git's exclude file (a linked worktree's lies in the common git folder),
  // the excludes file, the ignore files above the root: as the walk finds them.
  for (const fs::path& rules : discovery::rule_files_outside(root))
    UntrackedListing::note(out.exclude_source, rules.string());
  std::optional<GitSide> git;
  {
    std::jthread beside = platform::run_beside([&git, &opened] {
      try {
        git = read_git_side(std::move(*opened));
      } catch (const std::exception& e) {
        log::debug(kLogTarget, "git's index not read", {{"e", e.what()}});
      }
    });
    // Followed by the watcher's journal, the folders need no stamps.
    walk_folders(root, out, activity == nullptr);
  }
  if (!git) return UntrackedListing{};
  const bool covered = activity != nullptr && covers_all(*activity, out.folders);
  // A folder the watcher leaves out: the listing compares the folders with
  // the disk until it covers them, from stamps taken before each was read.
  if (activity != nullptr && !covered) walk_folders(root, out, true);
  out.repository = true;
  out.tracked = std::move(git->tracked);
  out.submodules = std::move(git->submodules);
  out.refilter();
  if (covered) {
    out.activity = std::move(activity);
    out.activity_mark = mark;
    out.folders.clear();
  }
  walks.fetch_add(1);
  log::debug(kLogTarget, "untracked listing walked",
             {{"files", out.walked.size()}, {"untracked", out.paths.size()}, {"watched", covered},
              {"asked_by", std::string(asked_by)},
              {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()}});
  return out;
}

bool is_ignore_file(const fs::path& p) {
  const std::string name = p.filename().string();
  return name == ".gitignore" || name == ".ignore";
}

// Brings a watched listing up to the tree after the events that named
// `changed`: each path is looked at alone, a folder (or the folder of an
// edited ignore file) is walked again below it. False when a folder walked
// anew is one the watcher does not watch: the listing can no longer follow
// the tree from the journal. `moved` tells whether the walked set changed.
bool apply_changes(const fs::path& root, UntrackedListing& listing, const std::vector<fs::path>& changed,
                   bool& moved) {
  discovery::WalkRules rules(root);
  std::set<std::string> done;  // folders walked anew in this round
  bool covered = true;
  const auto erase_below = [&](const std::string& rel) {
    if (rel.empty()) {
      listing.walked.clear();
      return;
    }
    listing.walked.erase(rel);
    const std::string prefix = rel + "/";
    auto it = listing.walked.lower_bound(prefix);
    while (it != listing.walked.end() && it->starts_with(prefix)) {
      it = listing.walked.erase(it);
      moved = true;
    }
  };
  const auto rewalk = [&](const std::string& rel) {
    if (!done.insert(rel).second) return;
    moved = true;
    erase_below(rel);
    const fs::path abs = rel.empty() ? root : root / rel;
    if (!rel.empty() && rules.reached_as(abs) != discovery::WalkEntry::Type::dir) return;
    walk_files(root, abs, listing.walked, [&](const fs::path& dir) {
      if (!listing.activity->covers_folder(dir)) covered = false;
    });
  };
  for (const fs::path& abs : changed) {
    std::string rel = abs.lexically_normal().lexically_relative(root).generic_string();
    if (rel.empty() || rel == "." || rel.starts_with("../")) continue;
    if (is_ignore_file(abs)) {
      const std::size_t slash = rel.rfind('/');
      rewalk(slash == std::string::npos ? std::string() : rel.substr(0, slash));
      continue;
    }
    const std::optional<discovery::WalkEntry::Type> type = rules.reached_as(abs);
    if (type == discovery::WalkEntry::Type::dir) {
      rewalk(rel);
      continue;
    }
    // A file saved in place (the common case) leaves the set as it was.
    const bool was = listing.walked.contains(rel);
    erase_below(rel);
    const bool now = type == discovery::WalkEntry::Type::file && keeps_walked_path(rel);
    if (now) listing.walked.insert(rel);
    if (was != now) moved = true;
  }
  log::debug(kLogTarget, "untracked listing updated from the watcher",
             {{"paths", changed.size()}, {"folders_walked", done.size()}});
  return covered;
}

// One listing per project, kept up to date in place by the calls that use
// it; one call at a time works on a project's listing.
struct Slot {
  std::mutex mu;
  std::uint64_t tree_generation = 0;
  std::uint64_t overflows = 0;
  std::shared_ptr<UntrackedListing> listing;  // none until the first walk
};

struct CachedListing {
  fs::path root;
  const watcher::WatcherStatus* status = nullptr;
  std::shared_ptr<Slot> slot;
};

std::mutex cache_mu;  // guards the list, not the slots
std::vector<CachedListing> cache;  // a few projects at most
constexpr std::size_t kMaxCachedProjects = 8;

std::shared_ptr<Slot> slot_of(const fs::path& root, const watcher::WatcherStatus* status) {
  std::lock_guard lock(cache_mu);
  for (const CachedListing& c : cache) {
    if (c.root == root && c.status == status) return c.slot;
  }
  if (cache.size() >= kMaxCachedProjects) cache.erase(cache.begin());
  cache.push_back({root, status, std::make_shared<Slot>()});
  return cache.back().slot;
}

}  // namespace

void forget_untracked_listing(const watcher::WatcherStatus* status) {
  if (status == nullptr) return;
  std::lock_guard lock(cache_mu);
  std::erase_if(cache, [&](const CachedListing& c) { return c.status == status; });
}

namespace {

struct WatcherMark {
  std::uint64_t tree_generation = 0;
  std::uint64_t overflows = 0;
  std::shared_ptr<const watcher::TreeActivity> activity;
  bool degraded = false;  // the watcher gave up: none will attach
};

// Read before the walk: a change during the walk makes the next call walk again.
WatcherMark watcher_mark(const watcher::WatcherStatus* status) {
  if (status == nullptr) return {};
  const std::uint64_t generation = status->tree_generation.load();
  const watcher::WatcherStatusFields fields = status->snapshot();
  return WatcherMark{generation, fields.overflow_count, status->activity(), fields.mode == watcher::WatcherMode::Degraded};
}

// What changed since a watched listing's mark. The watcher reads its queue
// at once, so a probe that finds events unread or a read under way waits
// for its reads to end (a busy machine may leave the thread unscheduled for
// a while) before the caller falls back to a whole walk, which costs far more.
constexpr std::chrono::milliseconds kJournalWaitAtMost{250};
std::atomic<std::chrono::milliseconds::rep> journal_wait_ms{kJournalWaitAtMost.count()};

std::optional<watcher::TreeActivity::Changes> journal_since(const watcher::TreeActivity& activity,
                                                            std::uint64_t mark) {
  const auto asked = std::chrono::steady_clock::now();
  auto changes = activity.changes_since_waiting(mark, std::chrono::milliseconds(journal_wait_ms.load()));
  // What a slow miss waited on: the watcher's thread, not yet back to its
  // queue on a loaded machine.
  const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  if (waited >= 1.0) {
    log::debug(kLogTarget, "untracked listing waited for the watcher's read",
               {{"waited_ms", waited}, {"answered", changes.has_value()}});
  }
  return changes;
}

// Why a listing is asked for: a miss, the walk made ahead beside the load,
// or a watcher that attached.
enum class Asker { miss, ahead, attached };

constexpr const char* kAskers[] = {"miss", "ahead", "attached"};

// The listing brought up to date, or none when only a whole walk can tell.
bool refresh_listing(const fs::path& root, Slot& c, const WatcherMark& mark, Asker asker) {
  UntrackedListing& l = *c.listing;
  bool moved = false;  // the untracked paths need working out again
  if (!l.repository) return false;
  if (c.overflows != mark.overflows || !stamps_current(l.exclude_source)) return false;
  if (l.activity) {
    if (l.activity != mark.activity) return false;  // another watcher: its journal starts elsewhere
    auto changes = journal_since(*l.activity, l.activity_mark);
    if (!changes) return false;
    if (!changes->paths.empty() && !apply_changes(root, l, changes->paths, moved)) return false;
    l.activity_mark = changes->mark;
  } else {
    // Not yet watched: any event, or any folder or ignore file changed on
    // disk, makes a walk. Once the watcher covers every folder walked, a
    // last look at the stamps (after its mark) hands the listing over to it.
    // The listing made beside the load is looked at too: a file made after
    // that walk and before any watcher attached is seen by nothing else.
    if (c.tree_generation != mark.tree_generation) return false;
    const std::uint64_t activity_mark = mark.activity ? mark.activity->mark() : 0;
    log::debug(kLogTarget, "untracked listing compared with its folders",
               {{"folders", l.folders.size()}, {"asked_by", kAskers[static_cast<int>(asker)]}});
    if (!stamps_current_in_parallel(l.tree_sources)) return false;
    if (mark.activity && std::all_of(l.folders.begin(), l.folders.end(),
                                     [&](const fs::path& f) { return mark.activity->covers_folder(f); })) {
      l.activity = mark.activity;
      l.activity_mark = activity_mark;
      l.tree_sources.clear();
      l.folders.clear();
      log::debug(kLogTarget, "untracked listing follows the watcher from now on");
    }
  }
  c.tree_generation = mark.tree_generation;
  if (!stamps_current(l.index_source)) {
    std::optional<GitSide> git = read_git_side(root);
    if (!git) return false;
    l.index_source.clear();
    UntrackedListing::note(l.index_source, git->git_dir + "index");
    l.tracked = std::move(git->tracked);
    l.submodules = std::move(git->submodules);
    moved = true;
  }
  if (moved) l.refilter();
  return true;
}

// The untracked paths of the project now: the kept listing brought up to
// date, else a whole walk.
std::vector<std::string> current_untracked(const fs::path& root, const watcher::WatcherStatus* status,
                                           Asker asker = Asker::miss) {
  const std::shared_ptr<Slot> slot = slot_of(root, status);
  std::lock_guard lock(slot->mu);
  const WatcherMark mark = watcher_mark(status);
  if (slot->listing && refresh_listing(root, *slot, mark, asker)) return slot->listing->paths;
  slot->listing = std::make_shared<UntrackedListing>(
      walk_untracked(root, mark.activity, kAskers[static_cast<int>(asker)]));
  slot->tree_generation = mark.tree_generation;
  slot->overflows = mark.overflows;
  return slot->listing->paths;
}

// Whether the journal's `changed` paths leave a watched listing as it is
// without a look at the rules: each is a file the listing holds that is
// still a plain file there (a save in place), as apply_changes would find.
bool saved_in_place(const fs::path& root, const UntrackedListing& l, const std::vector<fs::path>& changed) {
  for (const fs::path& abs : changed) {
    const std::string rel = abs.lexically_normal().lexically_relative(root).generic_string();
    if (rel.empty() || rel == "." || rel.starts_with("../")) continue;
    if (is_ignore_file(abs) || !l.walked.contains(rel)) return false;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// The kept listing when it answers as it is, looked at without waiting:
// no other call is working on it, the watcher's journal holds nothing for
// it but files saved in place, and git's index and exclude file are as read. None when any of that needs work or
// a wait, which the blocking pool then does: the hop there alone cost a
// miss more than a whole hit on a loaded machine, for a listing that
// needed no work.
std::optional<std::vector<std::string>> kept_untracked_as_is(const fs::path& root,
                                                             const watcher::WatcherStatus* status) {
  const std::shared_ptr<Slot> slot = slot_of(root, status);
  std::unique_lock lock(slot->mu, std::try_to_lock);
  if (!lock.owns_lock() || !slot->listing) return std::nullopt;
  Slot& c = *slot;
  UntrackedListing& l = *c.listing;
  const WatcherMark mark = watcher_mark(status);
  if (!l.repository || c.overflows != mark.overflows) return std::nullopt;
  std::optional<std::uint64_t> journal_mark;
  if (l.activity) {
    if (l.activity != mark.activity) return std::nullopt;
    auto changes = l.activity->changes_since(l.activity_mark);
    if (!changes || !saved_in_place(root, l, changes->paths)) return std::nullopt;
    if (!changes->paths.empty()) {
      log::debug(kLogTarget, "untracked listing updated from the watcher",
                 {{"paths", changes->paths.size()}, {"folders_walked", 0}, {"saved_in_place", true}});
    }
    journal_mark = changes->mark;
  } else {
    return std::nullopt;  // not yet watched: its folders need a look
  }
  if (!stamps_current(l.exclude_source) || !stamps_current(l.index_source)) return std::nullopt;
  if (journal_mark) l.activity_mark = *journal_mark;
  c.tree_generation = mark.tree_generation;
  return l.paths;
}

}  // namespace

void keep_untracked_listing_ready(const fs::path& root, const std::shared_ptr<watcher::WatcherStatus>& status,
                                  runtime::BlockingPool& pool, std::shared_ptr<watcher::WatchAhead> ahead) {
  if (!status) return;
  auto refresh = [root, weak = std::weak_ptr<watcher::WatcherStatus>(status), &pool](Asker asker) {
    try {
      pool.submit([root, weak, asker] {
        if (auto s = weak.lock()) (void)current_untracked(root, s.get(), asker);
      });
    } catch (const std::exception& e) {
      log::debug(kLogTarget, "untracked listing not made ahead", {{"e", e.what()}});
    }
  };
  if (!ahead) {
    status->set_activity_listener([refresh] { refresh(Asker::attached); });
    refresh(Asker::ahead);
    return;
  }
  // The watches first: the walk then follows their journal from the start.
  // Their own attachment is no reason for a second look.
  try {
    pool.submit([root, weak = std::weak_ptr<watcher::WatcherStatus>(status), refresh, ahead = std::move(ahead)] {
      (void)ahead->start();
      auto s = weak.lock();
      if (!s) return;
      s->set_activity_listener([refresh] { refresh(Asker::attached); });
      (void)current_untracked(root, s.get(), Asker::ahead);
    });
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "untracked listing not made ahead", {{"e", e.what()}});
  }
}

std::vector<std::string> list_untracked_files(const fs::path& root) { return walk_untracked(root).paths; }

std::uint64_t untracked_walk_count() { return walks.load(); }

std::chrono::milliseconds set_journal_wait_for_testing(std::chrono::milliseconds at_most) {
  return std::chrono::milliseconds(journal_wait_ms.exchange(at_most.count()));
}

std::vector<std::string> drop_indexed_paths(std::vector<std::string> paths, const live_index::LiveIndex& index) {
  std::erase_if(paths, [&index](const std::string& p) { return index.file(p) != nullptr; });
  return paths;
}

asio::awaitable<std::vector<std::string>> list_untracked_unindexed_files(const ToolContext& server,
                                                                         const live_index::LiveIndex& searched) {
  std::optional<fs::path> root = current_repo_root(server);
  if (!root) root = discovery::find_project_root();
  if (!root) co_return std::vector<std::string>{};
  std::vector<std::string> listed;
  // The status lives as long as the server context the job copies.
  std::shared_ptr<watcher::WatcherStatus> status = server.watcher_status;
  if (auto kept = kept_untracked_as_is(*root, status.get())) {
    listed = std::move(*kept);
  } else if (server.blocking != nullptr) {
    // Named, not a temporary inside co_await (g++ 12 destroys those twice).
    std::function<std::vector<std::string>()> job = [r = *root, status] { return current_untracked(r, status.get()); };
    listed = co_await runtime::spawn_blocking(*server.blocking, std::move(job));
  } else {
    listed = current_untracked(*root, status.get());
  }
  std::vector<std::string> paths;
  for (std::string& p : listed) {
    if (searched.file(p) == nullptr) paths.push_back(std::move(p));
  }
  co_return paths;
}

}  // namespace tessarin::tools::search_tools
