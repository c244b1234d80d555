// Tells when one file of a folder has been written: closed after a write or
// renamed into place. Only events after the watch was made count, so a
// caller makes the watch first and then looks at the file; what it missed
// in between is then either in what it read or still to come as an event.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessarin::platform {

class FileWriteWatch {
 public:
  // None when the folder cannot be watched (then poll as before).
  static std::optional<FileWriteWatch> open(const std::filesystem::path& folder, std::string name);
  FileWriteWatch(FileWriteWatch&& other) noexcept;
  FileWriteWatch& operator=(FileWriteWatch&&) = delete;
  ~FileWriteWatch();

  // Readable while events wait (non-blocking).
  int fd() const { return fd_; }
  // Reads every waiting event; true when one was a write of the file.
  bool take_writes();

 private:
  FileWriteWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

}  // namespace tessarin::platform
