#include "watcher/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "discovery/discover.h"
#include "platform/threads.h"

namespace fs = std::filesystem;

namespace tessarin::watcher {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

enum class EntryType { Dir, File, Other };

EntryType entry_type(const fs::path& dir, const dirent* e) {
  switch (e->d_type) {
    case DT_DIR: return EntryType::Dir;
    case DT_REG: return EntryType::File;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
  }
  struct stat st {};
  if (::lstat((dir / e->d_name).c_str(), &st) != 0) return EntryType::Other;
  if (S_ISDIR(st.st_mode)) return EntryType::Dir;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  return EntryType::Other;
}

// Whether this process may list a folder and reach what it holds.
bool folder_usable(const fs::path& abs) { return ::faccessat(AT_FDCWD, abs.c_str(), R_OK | X_OK, AT_EACCESS) == 0; }

}  // namespace

InotifyWatcher::InotifyWatcher(fs::path root, std::shared_ptr<Debouncer> debouncer, InotifyOptions options)
    : root_(std::move(root)), debouncer_(std::move(debouncer)), options_(std::move(options)) {}

std::variant<std::unique_ptr<InotifyWatcher>, WatchError> InotifyWatcher::start(const fs::path& root,
                                                                                 std::shared_ptr<Debouncer> debouncer,
                                                                                 InotifyOptions options) {
  std::error_code ec;
  const auto st = fs::status(root, ec);
  if (st.type() == fs::file_type::not_found || (ec && st.type() == fs::file_type::none))
    return generic_error("watch root does not exist", {root});
  if (!fs::is_directory(st)) return generic_error("watch root is not a directory", {root});

  std::unique_ptr<InotifyWatcher> w(new InotifyWatcher(root, std::move(debouncer), std::move(options)));
  w->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return io_error(errno);
  w->stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_fd_ < 0) return generic_error(std::string("cannot create the watcher's stop event: ") + std::strerror(errno));

  const int wd = ::inotify_add_watch(w->fd_, root.c_str(), kMask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) {
      WatchError e;
      e.kind = WatchErrorKind::MaxFilesWatch;
      e.paths = {root};
      return e;
    }
    if (err == ENOENT) {
      WatchError e;
      e.kind = WatchErrorKind::PathNotFound;
      e.paths = {root};
      return e;
    }
    return io_error(err, {root});
  }
  w->root_wd_ = wd;
  w->activity_ = std::make_shared<TreeActivity>(root, w->options_.ignore);
  w->activity_->attach(w->fd_);
  w->dirs_[wd] = Dir{root, -1, "", {}, {}};
  w->fill_tree(w->dirs_, wd, nullptr);
  w->watch_count_.store(w->dirs_.size());
  try {
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return io_error(e.code().value());
  }
  return w;
}

InotifyWatcher::~InotifyWatcher() {
  stop_requested_.store(true);
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (activity_) activity_->detach();
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool InotifyWatcher::skipped_folder(const fs::path& abs) const {
  return watcher_skips_folder(root_, options_.ignore.get(), abs);
}

int InotifyWatcher::add_watch(DirMap& dirs, const fs::path& abs) {
  int wd = -1;
  int err = 0;
  if (options_.watch_cap_for_testing != 0 && dirs.size() >= options_.watch_cap_for_testing) {
    err = ENOSPC;
  } else {
    wd = ::inotify_add_watch(fd_, abs.c_str(), kMask);
    if (wd < 0) err = errno;
  }
  if (wd >= 0) {
    // The same folder reached twice (a bind mount): no second walk of it.
    if (dirs.count(wd) != 0) return -1;
    return wd;
  }
  note_unwatched(abs, err);
  return -1;
}

void InotifyWatcher::note_unwatched(const fs::path& abs, int err) {
  // A folder that vanished or cannot be read is simply not watched; one
  // that is there without a watch leaves the tree's probes no answer.
  if (err != ENOENT && err != ENOTDIR && activity_) activity_->note_gap();
  if (err == ENOSPC) {
    // A part of the tree read again reports its folders again.
    std::lock_guard lock(unwatched_mu_);
    if (std::find(unwatched_.begin(), unwatched_.end(), abs) == unwatched_.end()) unwatched_.push_back(abs);
  }
  if (err == ENOSPC && !limit_reported_) {
    limit_reported_ = true;
    WatchError e;
    e.kind = WatchErrorKind::MaxFilesWatch;
    e.paths = {abs};
    debouncer_->notify_error(std::move(e));
  }
}

int InotifyWatcher::add_tree(DirMap& dirs, const fs::path& abs, int parent, const std::string& name,
                             std::vector<fs::path>* found_files) {
  const int wd = add_watch(dirs, abs);
  if (wd < 0) return -1;
  dirs[wd] = Dir{abs.native(), parent, name, {}, {}};
  if (parent >= 0) {
    if (auto p = dirs.find(parent); p != dirs.end()) p->second.subdirs[name] = wd;
  }
  fill_dir(dirs, wd, found_files);
  return wd;
}

void InotifyWatcher::fill_dir(DirMap& dirs, int wd, std::vector<fs::path>* found_files) {
  const fs::path abs(dirs.at(wd).abs);
  dirs.at(wd).usable = folder_usable(abs);
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    switch (entry_type(abs, e)) {
      case EntryType::Dir: subdirs.emplace_back(e->d_name); break;
      case EntryType::File:
        dirs.at(wd).files.insert(e->d_name);
        if (found_files != nullptr) found_files->push_back(abs / e->d_name);
        break;
      case EntryType::Other: break;
    }
  }
  ::closedir(d);
  for (const std::string& name : subdirs) {
    if (stop_requested_.load()) return;
    const fs::path child = abs / name;
    if (skipped_folder(child)) continue;
    add_tree(dirs, child, wd, name, found_files);
  }
}

void InotifyWatcher::fill_tree(DirMap& dirs, int top, std::vector<fs::path>* found_files) {
  // Reading a folder and placing its watch cost a path walk in the kernel
  // each; alone, one thread took about a second for 20,000 folders. The
  // map and the reports are shared under fill_mu_; the listings, the rules
  // and the system calls are not.
  constexpr std::size_t kThreads = 8;
  const std::size_t threads = std::min<std::size_t>(kThreads, std::max<std::size_t>(1, platform::usable_cpus()));
  std::condition_variable cv;
  std::vector<int> queue{top};  // folders watched, not yet read
  std::size_t busy = 0;
  // Watches asked for and not yet in the map, for the test's cap.
  std::size_t asked = 0;
  struct Child {
    std::string name;
    fs::path abs;
    int wd = -1;
    int err = 0;
    bool asked = false;
  };
  // One folder's listing read and its folders' watches placed, outside
  // the lock.
  const auto read_one = [&](const fs::path& abs, std::set<std::string>& files, std::vector<Child>& children,
                            std::vector<fs::path>& found) {
    const bool usable = folder_usable(abs);
    if (DIR* d = ::opendir(abs.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        switch (entry_type(abs, e)) {
          case EntryType::Dir: {
            fs::path child = abs / e->d_name;
            if (!skipped_folder(child)) children.push_back({e->d_name, std::move(child), -1, 0, false});
            break;
          }
          case EntryType::File:
            files.insert(e->d_name);
            if (found_files != nullptr) found.push_back(abs / e->d_name);
            break;
          case EntryType::Other: break;
        }
      }
      ::closedir(d);
    }
    for (Child& c : children) {
      if (stop_requested_.load()) break;
      if (options_.watch_cap_for_testing != 0) {
        std::lock_guard cap(fill_mu_);
        if (dirs.size() + asked >= options_.watch_cap_for_testing) {
          c.err = ENOSPC;
          continue;
        }
        ++asked;
        c.asked = true;
      }
      c.wd = ::inotify_add_watch(fd_, c.abs.c_str(), kMask);
      if (c.wd < 0) c.err = errno;
    }
    return usable;
  };
  const auto work = [&] {
    std::vector<fs::path> found;
    std::unique_lock lock(fill_mu_);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty() || stop_requested_.load()) break;
      const int wd = queue.back();
      queue.pop_back();
      ++busy;
      // However the folder's turn ends, it is no longer being read.
      struct Done {
        std::size_t& busy;
        std::condition_variable& cv;
        ~Done() {
          --busy;
          cv.notify_all();
        }
      } done{busy, cv};
      try {
        const fs::path abs(dirs.at(wd).abs);
        lock.unlock();
        std::set<std::string> files;
        std::vector<Child> children;
        const bool usable = read_one(abs, files, children, found);
        lock.lock();
        Dir& dir = dirs.at(wd);
        dir.usable = usable;
        dir.files = std::move(files);
        for (Child& c : children) {
          if (c.asked) --asked;
          if (c.wd < 0) {
            if (c.err != 0) note_unwatched(c.abs, c.err);
            continue;
          }
          // The same folder reached twice (a bind mount): no second walk of it.
          if (dirs.count(c.wd) != 0) continue;
          dirs[c.wd] = Dir{c.abs.native(), wd, c.name, {}, {}};
          dir.subdirs[c.name] = c.wd;
          queue.push_back(c.wd);
        }
      } catch (const std::exception&) {
        // Out of memory, most likely: the folder may be left without a
        // watch or a listing, which the tree's probes must not read as quiet.
        if (!lock.owns_lock()) lock.lock();
        if (activity_) activity_->note_gap();
      }
    }
    cv.notify_all();
    if (found_files != nullptr) found_files->insert(found_files->end(), found.begin(), found.end());
  };
  platform::run_together(threads, work);
}

void InotifyWatcher::drop_tree(int wd, bool remove_watches) {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  Dir dir = std::move(it->second);
  dirs_.erase(it);
  for (const auto& [name, child] : dir.subdirs) drop_tree(child, remove_watches);
  const fs::path folder(dir.abs);
  for (const std::string& f : dir.files) debouncer_->notify(folder / f, RawChange::Remove);
  if (remove_watches) ::inotify_rm_watch(fd_, wd);
}

std::vector<fs::path> InotifyWatcher::unwatched_folders() const {
  std::lock_guard lock(unwatched_mu_);
  return unwatched_;
}

void InotifyWatcher::notify_difference(const std::unordered_set<std::string>& before,
                                       const std::vector<fs::path>& found) {
  std::unordered_set<std::string> now;
  now.reserve(found.size());
  for (const fs::path& p : found) now.insert(p.native());
  for (const fs::path& p : found) {
    if (before.count(p.native()) == 0) debouncer_->notify(p, RawChange::Create);
  }
  for (const std::string& p : before) {
    if (now.count(p) == 0) debouncer_->notify(fs::path(p), RawChange::Remove);
  }
}

void InotifyWatcher::rewalk() {
  limit_reported_ = false;
  activity_->clear_gaps();
  {
    std::lock_guard lock(unwatched_mu_);
    unwatched_.clear();
  }
  const int wd = ::inotify_add_watch(fd_, root_.c_str(), kMask);
  if (wd < 0) {
    root_gone();
    return;
  }
  DirMap fresh;
  fresh[wd] = Dir{root_.native(), -1, "", {}, {}};
  std::vector<fs::path> found;
  fill_tree(fresh, wd, &found);
  std::unordered_set<std::string> before;
  for (const auto& [w, dir] : dirs_) {
    const fs::path folder(dir.abs);
    for (const std::string& f : dir.files) before.insert((folder / f).native());
    if (fresh.count(w) == 0) ::inotify_rm_watch(fd_, w);
  }
  notify_difference(before, found);
  dirs_ = std::move(fresh);
  root_wd_ = wd;
}

void InotifyWatcher::reread_ignore_files() {
  // A folder the old rules left out would stay unwatched, its new files
  // never seen; one they now leave out is dropped. An ignore file's rules
  // reach only below its folder, so only that part of the tree is read.
  std::shared_ptr<const discovery::GitignoreMatcher> rules;
  if (auto matcher = discovery::build_gitignore_matcher(root_))
    rules = std::make_shared<const discovery::GitignoreMatcher>(std::move(*matcher));
  options_.ignore = rules;
  activity_->set_ignore(std::move(rules));
  std::set<int> tops;
  for (int wd : ignore_files_changed_) {
    // Below another changed folder: read with it.
    bool below = false;
    for (auto it = dirs_.find(wd); it != dirs_.end() && !below; it = dirs_.find(it->second.parent))
      below = it->second.parent >= 0 && ignore_files_changed_.count(it->second.parent) != 0;
    if (!below && dirs_.count(wd) != 0) tops.insert(wd);
  }
  ignore_files_changed_.clear();
  for (int wd : tops) rewalk_below(wd);
  watch_count_.store(dirs_.size());
}

void InotifyWatcher::rewalk_below(int top) {
  auto it = dirs_.find(top);
  if (it == dirs_.end()) return;
  DirMap fresh;
  fresh[top] = Dir{it->second.abs, it->second.parent, it->second.name, {}, {}};
  std::vector<fs::path> found;
  fill_tree(fresh, top, &found);
  std::unordered_set<std::string> before;
  std::vector<int> old{top};
  for (std::size_t i = 0; i < old.size(); ++i) {
    const auto d = dirs_.find(old[i]);
    if (d == dirs_.end()) continue;
    const fs::path folder(d->second.abs);
    for (const std::string& f : d->second.files) before.insert((folder / f).native());
    for (const auto& [name, child] : d->second.subdirs) old.push_back(child);
  }
  for (int w : old) {
    if (fresh.count(w) == 0) ::inotify_rm_watch(fd_, w);
    dirs_.erase(w);
  }
  for (auto& [w, dir] : fresh) dirs_[w] = std::move(dir);
  notify_difference(before, found);
}

void InotifyWatcher::root_gone() {
  root_gone_ = true;
  debouncer_->finish();
}

void InotifyWatcher::handle(int wd, std::uint32_t mask, const std::string& name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    activity_->note_lost_changes();
    debouncer_->notify_error(generic_error("inotify event queue overflow"));
    rewalk();
    return;
  }
  if (wd == root_wd_ && (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
    root_gone();
    return;
  }
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  if ((mask & IN_IGNORED) != 0) {
    // The kernel dropped a watch we still list (its folder went away unseen).
    activity_->note_change(fs::path(it->second.abs));
    if (auto p = dirs_.find(it->second.parent); p != dirs_.end()) p->second.subdirs.erase(it->second.name);
    drop_tree(wd, false);
    return;
  }
  if (name.empty()) return;
  Dir& dir = it->second;
  const fs::path abs = fs::path(dir.abs) / name;
  activity_->note_change(abs);
  if ((mask & IN_ISDIR) != 0) {
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      if (auto s = dir.subdirs.find(name); s != dir.subdirs.end()) {
        const int old = s->second;
        dir.subdirs.erase(s);
        drop_tree(old, true);
      }
      if (skipped_folder(abs)) return;
      limit_reported_ = false;
      std::vector<fs::path> found;
      add_tree(dirs_, abs, wd, name, &found);
      for (const fs::path& f : found) debouncer_->notify(f, RawChange::Create);
    } else if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      if (auto s = dir.subdirs.find(name); s != dir.subdirs.end()) {
        const int child = s->second;
        dir.subdirs.erase(s);
        drop_tree(child, true);
      }
    } else if ((mask & IN_ATTRIB) != 0) {
      folder_access_changed(wd, name, abs);
    }
    watch_count_.store(dirs_.size());
    return;
  }
  if (options_.follow_ignore_files && (name == ".gitignore" || name == ".ignore")) ignore_files_changed_.insert(wd);
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    dir.files.insert(name);
    debouncer_->notify(abs, RawChange::Create);
  } else if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    dir.files.erase(name);
    debouncer_->notify(abs, RawChange::Remove);
  } else if ((mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0) {
    dir.files.insert(name);
    debouncer_->notify(abs, RawChange::Modify);
  }
}

void InotifyWatcher::folder_access_changed(int parent, const std::string& name, const fs::path& abs) {
  // A chmod: a folder this user can no longer list or enter leaves as a
  // removed one does (a cold load would not reach it), and one it now can
  // is read as a new one, so its files come back without a restart. Only
  // a change of that answer costs more than one access check: archives
  // and checkouts set folder times by the thousand.
  Dir& dir = dirs_.at(parent);
  const bool usable = folder_usable(abs);
  const auto s = dir.subdirs.find(name);
  const bool watched = s != dir.subdirs.end();
  if (watched && dirs_.at(s->second).usable == usable) return;
  if (!watched && !usable) return;
  if (watched) {
    const int old = s->second;
    dir.subdirs.erase(s);
    drop_tree(old, true);
  }
  // Nothing changes below it while this user cannot enter it, and the
  // change that opens it again comes as this same event: no gap to note.
  if (!usable || skipped_folder(abs)) return;
  limit_reported_ = false;
  std::vector<fs::path> found;
  add_tree(dirs_, abs, parent, name, &found);
  for (const fs::path& f : found) debouncer_->notify(f, RawChange::Create);
}

void InotifyWatcher::run() {
  // However the thread ends, nothing it no longer reads may read as quiet.
  struct Detach {
    TreeActivity& activity;
    ~Detach() { activity.detach(); }
  } detach{*activity_};
  alignas(inotify_event) char buf[64 * 1024];
  const auto& pause = options_.pause_reading_for_testing;
  for (;;) {
    const bool paused = pause && pause->load();
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(fds, paused ? 1 : 2, pause ? 20 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      debouncer_->notify_error(io_error(errno));
      debouncer_->finish();
      return;
    }
    if ((fds[0].revents & POLLIN) != 0 || stop_requested_.load()) return;
    if (paused || (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    for (;;) {
      if (pause && pause->load()) break;
      activity_->begin_read();
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) activity_->end_read(false);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        debouncer_->notify_error(io_error(errno));
        debouncer_->finish();
        return;
      }
      if (len == 0) break;
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
        handle(ev->wd, ev->mask, name);
        if (root_gone_) return;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // Once per read: a save or a checkout touches an ignore file in
      // several events.
      if (!ignore_files_changed_.empty()) reread_ignore_files();
      activity_->end_read(true);
      if (stop_requested_.load()) return;
    }
    watch_count_.store(dirs_.size());
  }
}

}  // namespace tessarin::watcher
