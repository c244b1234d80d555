// One edit per file at a time. An edit holds the FileEditLock of the files
// it edits from before it brings their index entries up to date with the
// disk, through finding the symbol, computing the new text, the guarded
// write and the re-index; so a second edit of the same file starts from the
// first one's bytes instead of failing on them. Inside that, the
// FileWriteLock of the file written is held from the check that its bytes
// are still the ones the edit was computed from to the rename and the
// re-index, for writers that hold no edit lock. Edit locks are always taken
// before write locks, each kind in key order, so no two edits wait on each
// other in a circle. Edits of other files never wait on each other.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessarin::tools::edit {

// The canonical form a path is locked and recorded under (a missing file's
// by its canonical folder).
std::string file_lock_key(const std::filesystem::path& path);

class PathLockSet {
 public:
  struct Slot;
  struct Registry;
  PathLockSet(const PathLockSet&) = delete;
  PathLockSet& operator=(const PathLockSet&) = delete;

 protected:
  // Waits for every path's lock in `registry`, each key once, in key order.
  PathLockSet(Registry& registry, const std::vector<std::filesystem::path>& paths);
  ~PathLockSet();

 private:
  Registry& registry_;
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> held_;
};

class FileEditLock : PathLockSet {
 public:
  explicit FileEditLock(const std::vector<std::filesystem::path>& paths);
  explicit FileEditLock(const std::filesystem::path& path) : FileEditLock(std::vector<std::filesystem::path>{path}) {}
};

class FileWriteLock : PathLockSet {
 public:
  explicit FileWriteLock(const std::vector<std::filesystem::path>& paths);
  explicit FileWriteLock(const std::filesystem::path& path) : FileWriteLock(std::vector<std::filesystem::path>{path}) {}
};

}  // namespace tessarin::tools::edit
