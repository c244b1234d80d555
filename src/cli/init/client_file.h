// Reading and replacing the files of other programs that init edits. A
// replacement is atomic (a temporary beside the file, renamed over it), keeps
// the file's mode and owner, and lands on the final target of a symbolic
// link, which stays a link; so a failed write leaves the old file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::cli::init {

// The text, or none when the file does not exist. Other failures are
// "reading {path}" with the system's reason.
Result<std::optional<std::string>> read_existing_text(const std::filesystem::path& path);
// The same into memory from `blocks`.
Result<std::optional<std::pmr::string>> read_existing_text(const std::filesystem::path& path,
                                                           std::pmr::memory_resource& blocks);
// Replaces the file's content; failures are "writing {path}".
Result<void> replace_text(const std::filesystem::path& path, std::string_view data);
// replace_text with `check` run while the bytes are written and flushed on
// another thread (after it, on this one, when no thread can be started):
// the temporary is renamed over the file only once both succeed, else
// removed, and a failed check's error is returned as it is.
Result<void> replace_text_checked(const std::filesystem::path& path, std::string_view data,
                                  const std::function<Result<void>()>& check);
// Test seam: makes the flush thread's start fail with this errno (0 clears).
void set_flush_thread_start_failure_for_testing(int error);
// Creates the folder with its parents; failures are "creating {folder}".
Result<void> create_folder(const std::filesystem::path& folder);
// The folder that holds `path`, when it names one.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace tessarin::cli::init
