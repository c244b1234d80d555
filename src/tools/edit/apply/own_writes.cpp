#include "tools/edit/apply/own_writes.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/edit/apply/write_lock.h"

namespace tessarin::tools::edit {

namespace {

// Enough for every edit of one burst on a file; older ones are never asked
// about, since a plan is only ever a few edits behind.
constexpr std::size_t kWritesPerFile = 64;
constexpr std::size_t kFiles = 1024;

struct FileWrites {
  std::deque<std::pair<std::string, std::string>> steps;  // (before, after), oldest first
  std::uint64_t last_use = 0;
};

struct Ledger {
  std::mutex mu;
  std::unordered_map<std::string, FileWrites> files;
  std::uint64_t clock = 0;
};

Ledger& ledger() {
  static auto* l = new Ledger();  // outlives every writer, at exit too
  return *l;
}

}  // namespace

void record_own_write(const std::filesystem::path& path, std::string_view before_digest,
                      std::string_view after_digest) {
  if (before_digest == after_digest) return;
  const std::string key = file_lock_key(path);
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  if (l.files.size() >= kFiles && !l.files.contains(key)) {
    auto oldest = l.files.begin();
    for (auto it = l.files.begin(); it != l.files.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    l.files.erase(oldest);
  }
  FileWrites& f = l.files[key];
  f.last_use = ++l.clock;
  f.steps.emplace_back(std::string(before_digest), std::string(after_digest));
  if (f.steps.size() > kWritesPerFile) f.steps.pop_front();
}

bool moved_on_only_by_own_writes(const std::filesystem::path& path, std::string_view from_digest,
                                 std::string_view to_digest) {
  if (from_digest == to_digest) return true;
  const std::string key = file_lock_key(path);
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  auto at = l.files.find(key);
  if (at == l.files.end()) return false;
  // A file may come back to an earlier state, so the steps are searched as
  // a graph rather than followed as a line.
  std::unordered_set<std::string_view> reached{from_digest};
  std::vector<std::string_view> open{from_digest};
  while (!open.empty()) {
    const std::string_view now = open.back();
    open.pop_back();
    for (const auto& [before, after] : at->second.steps) {
      if (before != now || !reached.insert(after).second) continue;
      if (after == to_digest) return true;
      open.push_back(after);
    }
  }
  return false;
}

}  // namespace tessarin::tools::edit
