// Reading and replacing the files of other programs that init edits. A
// replacement is atomic (a temporary beside the file, renamed over it), keeps
// the file's mode and owner, and lands on the final target of a symbolic
// link, which stays a link; so a failed write leaves the old file whole. A
// file whose mode denies its user writing is refused, not replaced. A file
// read first is replaced only while it is still what was read (or, read as
// missing, while still missing): a save by the client meanwhile stays and
// the replacement fails with kChangedMeanwhile. A file read that is still
// what was read and already holds the new text is left as it is.
#pragma once

#include <filesystem>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace tessarin::cli::init {

// The cause a replacement fails with when another program changed the file
// after init read it; nothing of the replacement is left.
inline constexpr std::string_view kChangedMeanwhile = "another program changed the file while init ran";
// Whether `e` failed so, anywhere in its chain.
bool changed_meanwhile(const Error& e);

// The text, or none when the file does not exist. Other failures are
// "reading {path}" with the system's reason; a fifo or a device in the
// file's place is refused unread, as it would never end the read.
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
// replace_text in two steps: the new bytes written beside the file and
// flushed, then renamed over it by commit_text. A staged text dropped
// uncommitted leaves no file behind. Failures are "writing {path}".
class StagedText {
 public:
  StagedText(std::filesystem::path path, platform::UniqueFd dir, platform::StagedReplacement staged)
      : path_(std::move(path)), dir_(std::move(dir)), staged_(std::move(staged)) {}
  StagedText(StagedText&&) = default;

 private:
  friend Result<void> commit_text(StagedText& text);
  std::filesystem::path path_;
  platform::UniqueFd dir_;  // staged_ refers to it
  platform::StagedReplacement staged_;
};
Result<StagedText> stage_text(const std::filesystem::path& path, std::string_view data);
Result<void> commit_text(StagedText& text);
// The files of one client, written all or nothing: every text is staged
// (written and flushed beside its file) before the first is renamed into
// place, so a file that cannot be written leaves every other as it was.
class FileBatch {
 public:
  void add(std::filesystem::path path, std::string text) { files_.emplace_back(std::move(path), std::move(text)); }
  Result<void> commit();

 private:
  std::vector<std::pair<std::filesystem::path, std::string>> files_;
};
// `body` on a thread of its own, or none when no thread can be started.
std::optional<std::thread> start_side_thread(std::function<void()> body);
// Test seam: makes the side threads' start fail with this errno (0 clears).
void set_flush_thread_start_failure_for_testing(int error);
// Creates the folder with its parents; failures are "creating {folder}".
Result<void> create_folder(const std::filesystem::path& folder);
// Refuses `file` when it, or a folder between `root` and it, is a symbolic
// link: a project's own files (a clone's committed links among them) are
// written only inside the project. `root` itself may be reached through
// links. A file outside `root` passes. Failures are "writing {file}".
Result<void> refuse_links_below(const std::filesystem::path& root, const std::filesystem::path& file);
// The folder that holds `path`, when it names one.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace tessarin::cli::init
