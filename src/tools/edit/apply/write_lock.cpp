/*
 * Keeps a mutex per canonical path, in one table for edits and another for writes, so a thread
 * holding a file's edit lock can still take its write lock. The constructor counts itself into a
 * slot before waiting on it. The destructor unlocks before counting itself out, so no slot is
 * erased while held or awaited.
 */
#include "tools/edit/apply/write_lock.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tessarin::tools::edit {

struct PathLockSet::Slot {
  std::mutex holder;
  std::size_t users = 0;  // guarded by the registry's mutex
};

// The slots of the files being edited or written now; a slot goes with its
// last user.
struct PathLockSet::Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
};

namespace {

// Both outlive every holder, at exit too.
PathLockSet::Registry& edit_registry() {
  static auto* r = new PathLockSet::Registry();
  return *r;
}
PathLockSet::Registry& write_registry() {
  static auto* r = new PathLockSet::Registry();
  return *r;
}

}  // namespace

std::string file_lock_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  // Falls back to the path's text alone, where a symlinked spelling gets a key of its own.
  if (ec) canonical = path.lexically_normal();
  return canonical.string();
}

PathLockSet::PathLockSet(Registry& registry, const std::vector<fs::path>& paths) : registry_(registry) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const fs::path& p : paths) keys.push_back(file_lock_key(p));
  std::sort(keys.begin(), keys.end());
  // Two spellings of one file would otherwise make this thread lock the same mutex twice.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  held_.reserve(keys.size());
  for (std::string& key : keys) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(registry_.mu);
      auto& at = registry_.slots[key];
      if (!at) at = std::make_shared<Slot>();
      ++at->users;
      slot = at;
    }
    // Waits without the registry's mutex, which the current holder needs to leave.
    slot->holder.lock();
    held_.emplace_back(std::move(key), std::move(slot));
  }
}

PathLockSet::~PathLockSet() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    it->second->holder.unlock();
    std::lock_guard lock(registry_.mu);
    // With one holder and one waiter, 2 drops to 1 and the slot stays.
    if (--it->second->users == 0) registry_.slots.erase(it->first);
  }
}

FileEditLock::FileEditLock(const std::vector<fs::path>& paths) : PathLockSet(edit_registry(), paths) {}

FileWriteLock::FileWriteLock(const std::vector<fs::path>& paths) : PathLockSet(write_registry(), paths) {}

}  // namespace tessarin::tools::edit
