/*
 * Commits an edit to disk and then refreshes the live index. route_and_write lets the hooks choose
 * the target, write_guard_for turns that route into limits, and atomic_write_with_tee checks them,
 * takes the snapshot and replaces the file. After that the index entry is rebuilt from the file on
 * disk and the hooks are notified. Errors up to the replacement are returned to the caller; a
 * failed re-read afterwards is only logged, because the new content is already in place.
 */
#include "protocol/edit/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "live_index/admission.h"
#include "live_index/file_indexing.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "protocol/edit/paths.h"

namespace fs = std::filesystem;

namespace tessarin::protocol::edit {
namespace {

constexpr std::string_view kTarget = "tessarin::protocol::edit::write";


// pread with its own offset leaves the descriptor's position alone, so the target can be compared
// here and then handed on for the snapshot, still at its start. An interrupted read is repeated at
// the same offset.
Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(platform::errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// A file that cannot be read counts as different, so the write is refused.
bool same_bytes(int fd, std::string_view expected) {
  auto now = read_all(fd);
  return now.ok() && *now == expected;
}

}  // namespace

Result<WriteGuard> write_guard_for(const live_index::WriteRoute& route, const fs::path& repo_root,
                                   std::string_view display_path, std::optional<std::string_view> expected_content) {
  WriteGuard guard;
  guard.display_path = std::string(display_path);
  if (!route.rerouted) {
    auto root = platform::canonicalize(repo_root);
    if (!root) return Error(fmt::format("cannot resolve repo root: {}", root.error().message()));
    guard.containment_root = *root;
    guard.tee_boundary = *root;
    guard.expected_content = expected_content;
  } else {
    // A rerouted target is held to its own resolved folder instead of the repository. The tee
    // boundary and expected content keep their defaults, so no content comparison is made for it.
    auto parent = platform::canonicalize(route.wrote_to.parent_path());
    if (!parent) return Error(fmt::format("path '{}' is outside the repository", display_path));
    guard.containment_root = *parent;
  }
  return guard;
}

Result<TeeOutcome> atomic_write_with_tee(const fs::path& path, std::string_view content, const WriteGuard& guard) {
  const std::string shown = path.string();
  if (shown.find('\0') != std::string::npos)
    return Error(fmt::format("cannot resolve path '{}': path contains a NUL byte", shown));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return Error(std::string("path has no parent directory"));
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty filename, so it is refused as a folder along with the
  // dot names.
  if (name.empty() || name == "." || name == "..") return Error(platform::errno_text(EISDIR));

  // The containment check, the look at the old file and the replacement all use this descriptor.
  // Going back to the path for each step could reach another folder if a link in it changed in
  // between.
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Error(platform::errno_text(errno));
  // The folder actually opened, whatever links its path went through.
  auto real_parent = platform::descriptor_path(dir.get());
  if (!real_parent || !path_is_within(*real_parent, guard.containment_root))
    return Error(fmt::format("path '{}' is outside the repository", guard.display_path));

  // O_NOFOLLOW makes a link at the final name fail with ELOOP, which is handled below, and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  platform::UniqueFd target(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int open_errno = target.ok() ? 0 : errno;
  struct stat st {};
  const bool regular = target.ok() && ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode);
  // With expected content set, a missing file, a link or anything not regular counts as changed
  // too. The check comes before the snapshot, so a refused write takes none.
  if (guard.expected_content && (!regular || !same_bytes(target.get(), *guard.expected_content)))
    return Error(std::string(kChangedOnDisk));

  const fs::path root = edit_safety::find_tee_root(*real_parent, guard.tee_boundary);
  TeeOutcome outcome = edit_safety::TeeNotTaken{};
  // Trouble with opening the old file becomes a warning and does not stop the write. ENOENT is a
  // new file with nothing to save, so the outcome stays TeeNotTaken.
  if (target.ok()) {
    outcome = edit_safety::take_tee_snapshot_from(target.get(), st, path, root);
  } else if (open_errno == ELOOP) {
    outcome = edit_safety::TeeWarning{fmt::format("{} is not a regular file", shown)};
  } else if (open_errno != ENOENT) {
    outcome =
        edit_safety::TeeWarning{fmt::format("could not inspect {}: {}", shown, platform::errno_text(open_errno))};
  }

  if (auto written = platform::atomic_replace_file_at(dir.get(), name, content); !written) return written.error();
  return outcome;
}

// The bytes come from written_path, while the entry is classified and indexed under index_path;
// the two can differ when the write was rerouted.
std::optional<live_index::IndexedFile> reread_indexed_file(const fs::path& written_path, const std::string& index_path,
                                                           parsing::LanguageId language) {
  platform::UniqueFd fd(::open(written_path.c_str(), O_RDONLY | O_CLOEXEC));
  Result<std::string> content =
      fd.ok() ? read_all(fd.get()) : Result<std::string>(Error(platform::errno_text(errno)));
  if (!content) {
    log::warn(kTarget, fmt::format("reindex_after_write: failed to re-read {}: {}", written_path.string(),
                                   content.error().message()));
    return std::nullopt;
  }
  // Stays 0 when fstat fails or the time is not positive. Using the descriptor that was read keeps
  // the time and the bytes from the same file, even if the path is replaced meanwhile.
  std::uint64_t mtime = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_mtim.tv_sec > 0) mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const live_index::PathTags tags = live_index::classify_path_tags(index_path);
  // Parsing needs the content, so it must come before the next line moves it into the entry.
  live_index::FileIndexResult parsed = live_index::index_file_content(index_path, *content, language, tags);
  live_index::IndexedFile entry = live_index::build_indexed_file(std::move(parsed), std::move(*content));
  entry.mtime = mtime;
  return entry;
}

void reindex_after_write(live_index::SharedIndex& index, const fs::path& written_path, const std::string& index_path,
                         parsing::LanguageId language) {
  // When the re-read fails, the index keeps whatever entry it had.
  if (auto entry = reread_indexed_file(written_path, index_path, language)) {
    live_index::replace_indexed_file(index, index_path, std::move(*entry));
  }
}

Result<CommittedWrite> route_and_write(live_index::SharedIndex& index, const live_index::WriteRouteRequest& request,
                                       std::string_view content, std::optional<std::string_view> expected_content,
                                       parsing::LanguageId language, const live_index::FeatureHookRegistry& hooks) {
  auto route = hooks.route(request);
  if (!route) return route.error();
  auto guard = write_guard_for(*route, request.repo_root, request.path,
                               route->rerouted ? std::nullopt : expected_content);
  if (!guard) return guard.error();
  auto tee = atomic_write_with_tee(route->wrote_to, content, *guard);
  if (!tee) return tee.error();
  // Runs before the hooks are notified, so a hook that consults the index finds the new entry if
  // the re-read worked.
  reindex_after_write(index, route->wrote_to, request.path, language);
  hooks.notify(request, route->wrote_to);
  // The route is moved only here, after the last use of its wrote_to.
  return CommittedWrite{std::move(*route), std::move(*tee)};
}

}  // namespace tessarin::protocol::edit
