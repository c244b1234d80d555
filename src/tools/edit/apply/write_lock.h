// One writer per file. An edit holds the locks of the files it writes from
// the check that their bytes are still the ones it was computed from to the
// rename and the re-index, so a second edit of the same file sees the
// first one's bytes instead of overwriting them. Edits of other files never
// wait on each other.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessarin::tools::edit {

class FileWriteLock {
 public:
  // Waits for every path's lock. Paths are keyed by their canonical form (a
  // missing file by its canonical folder) and taken in key order, each once,
  // so two batches never wait on each other in a circle.
  explicit FileWriteLock(const std::vector<std::filesystem::path>& paths);
  explicit FileWriteLock(const std::filesystem::path& path) : FileWriteLock(std::vector<std::filesystem::path>{path}) {}
  ~FileWriteLock();
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;

  struct Slot;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> held_;
};

}  // namespace tessarin::tools::edit
