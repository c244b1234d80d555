// The OS watcher on Linux: inotify watches on every folder of the tree
// (hidden and ignored folders get none), a listing of the files under each
// watch, and a thread that polls the inotify descriptor beside a stop
// eventfd and turns what it reads into per-path changes for the debouncer.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "discovery/gitignore.h"
#include "watcher/debouncer.h"
#include "watcher/tree_activity.h"
#include "watcher/watch_event.h"

namespace tessarin::watcher {

struct InotifyOptions {
  // Folders it excludes get no watch.
  std::shared_ptr<const discovery::GitignoreMatcher> ignore;
  // `ignore` is the tree's own ignore files: an edit of one reads them
  // again and places or drops the watches they now call for.
  bool follow_ignore_files = false;
  // Test seams: at most this many watches (0: the system's limit alone), and
  // a flag that keeps the thread from reading while it is set.
  std::size_t watch_cap_for_testing = 0;
  std::shared_ptr<std::atomic<bool>> pause_reading_for_testing;
};

class InotifyWatcher {
 public:
  // Watches `root` and starts the thread. The root's own watch failing is
  // the error; a folder below it that cannot be watched is skipped (the
  // watch limit is reported to the debouncer as an error).
  static std::variant<std::unique_ptr<InotifyWatcher>, WatchError> start(const std::filesystem::path& root,
                                                                          std::shared_ptr<Debouncer> debouncer,
                                                                          InotifyOptions options);
  ~InotifyWatcher();  // stops and joins the thread
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  std::size_t watch_count() const { return watch_count_.load(); }
  // The folders of the current walk that got no watch because the limit
  // was reached (the tops of the subtrees left unwatched).
  std::vector<std::filesystem::path> unwatched_folders() const;
  // What a search asks before trusting what it derived from the tree.
  std::shared_ptr<const TreeActivity> activity() const { return activity_; }

 private:
  // A folder's path is kept as its text: a path object holds a list of
  // its components beside it, each a path again, which for every watched
  // folder of a deep tree cost more than the text itself.
  struct Dir {
    std::string abs;
    int parent = -1;  // wd of the parent folder, -1 for the root
    std::string name;
    std::set<std::string> files;
    std::map<std::string, int> subdirs;
    // Whether this user could list and enter it when it was last read: one
    // that it could not holds nothing the index may list.
    bool usable = true;
  };
  using DirMap = std::unordered_map<int, Dir>;

  InotifyWatcher(std::filesystem::path root, std::shared_ptr<Debouncer> debouncer, InotifyOptions options);

  // Adds watches for `abs` and the folders below it into `dirs`; records the
  // files found. Returns the new folder's wd, or -1.
  int add_tree(DirMap& dirs, const std::filesystem::path& abs, int parent, const std::string& name,
               std::vector<std::filesystem::path>* found_files);
  int add_watch(DirMap& dirs, const std::filesystem::path& abs);
  void fill_dir(DirMap& dirs, int wd, std::vector<std::filesystem::path>* found_files);
  // The same for a whole tree (the start's walk, and the one after a lost
  // queue), its folders read and watched by a few threads at once.
  void fill_tree(DirMap& dirs, int wd, std::vector<std::filesystem::path>* found_files);
  // The error side of add_watch for `abs`, after the system's `err`.
  void note_unwatched(const std::filesystem::path& abs, int err);
  bool skipped_folder(const std::filesystem::path& abs) const;
  // Forgets the tree under `wd`, giving Remove for every file it knew.
  void drop_tree(int wd, bool remove_watches);
  void rewalk();
  // What a read of part of the tree changed: Create for each file found
  // that `before` lacks, Remove for each of `before` not found.
  void notify_difference(const std::unordered_set<std::string>& before, const std::vector<std::filesystem::path>& found);
  // The tree's ignore files read again and the watches below the folders
  // whose ignore file changed placed to suit.
  void reread_ignore_files();
  // Reads the tree below `top` again (its files and watches), sending what
  // it finds added or gone.
  void rewalk_below(int top);
  void run();
  void handle(int wd, std::uint32_t mask, const std::string& name);
  // A subfolder's access changed: see handle.
  void folder_access_changed(int parent, const std::string& name, const std::filesystem::path& abs);
  void root_gone();

  const std::filesystem::path root_;
  std::shared_ptr<Debouncer> debouncer_;
  InotifyOptions options_;
  int fd_ = -1;
  int stop_fd_ = -1;
  int root_wd_ = -1;
  DirMap dirs_;
  bool limit_reported_ = false;  // in the current walk; under fill_mu_ while fill_tree runs
  std::mutex fill_mu_;
  mutable std::mutex unwatched_mu_;
  std::vector<std::filesystem::path> unwatched_;
  bool root_gone_ = false;
  std::set<int> ignore_files_changed_;  // their folders, in the read being handled
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::size_t> watch_count_{0};
  std::shared_ptr<TreeActivity> activity_;
  std::thread thread_;
};

}  // namespace tessarin::watcher
