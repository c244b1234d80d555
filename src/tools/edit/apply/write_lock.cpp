#include "tools/edit/apply/write_lock.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tessarin::tools::edit {

struct FileWriteLock::Slot {
  std::mutex writer;
  std::size_t users = 0;  // guarded by the registry's mutex
};

namespace {

// The slots of the files being written now; a slot goes with its last user.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<FileWriteLock::Slot>> slots;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every writer, at exit too
  return *r;
}

std::string key_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) canonical = path.lexically_normal();
  return canonical.string();
}

}  // namespace

FileWriteLock::FileWriteLock(const std::vector<fs::path>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const fs::path& p : paths) keys.push_back(key_of(p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Registry& r = registry();
  held_.reserve(keys.size());
  for (std::string& key : keys) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(r.mu);
      auto& at = r.slots[key];
      if (!at) at = std::make_shared<Slot>();
      ++at->users;
      slot = at;
    }
    slot->writer.lock();
    held_.emplace_back(std::move(key), std::move(slot));
  }
}

FileWriteLock::~FileWriteLock() {
  Registry& r = registry();
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    it->second->writer.unlock();
    std::lock_guard lock(r.mu);
    if (--it->second->users == 0) r.slots.erase(it->first);
  }
}

}  // namespace tessarin::tools::edit
