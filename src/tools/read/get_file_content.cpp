/*
 * Answers a request for one file's text. The path is normalised first, then a daemon may answer,
 * then an estimate request ends early, then the index is tried and last the disk. A staleness
 * refresh runs before the index version is loaded, so the order of those two steps matters. The
 * disk is read only when the index lacks the file and a repository root is known, and that read
 * turns away links, non-regular files, oversized files and invalid UTF-8. Both sources render into
 * a bounded view and leave through the same two caps.
 */
#include "tools/read/get_file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "common/text.h"
#include "edit_safety/paths.h"
#include "live_index/version/file_lookup.h"
#include "tools/core/session_inventory.h"
#include "tools/read/file_content_request.h"
#include "tools/read/frame.h"
#include "tools/read/shared_steps.h"
#include "tools/render/budget.h"
#include "tools/render/file_views.h"
#include "tools/render/provenance.h"

// g++ 12 pairs this coroutine's frame with the wrong delete once it inlines
// it; asio allocates and frees the frame with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tools::read_tools {

namespace fs = std::filesystem;

namespace {

std::string outside_answer(std::string_view path) {
  return fmt::format(
      "Path is outside the repository root: {}. get_file_content only reads files within the indexed repository; "
      "supply a repo-relative path.",
      path);
}

// Two limits in turn: the fixed output cap first, then the caller's token budget, so a large
// max_tokens does not lift the fixed cap.
std::string capped(std::string text, std::optional<std::uint64_t> max_tokens) {
  return render::truncate_to_token_budget(render::cap_file_content_output(std::move(text)), max_tokens);
}

std::string capped(std::string_view header, render::BoundedView view, std::optional<std::uint64_t> max_tokens) {
  return render::truncate_to_token_budget(render::cap_file_content_output(header, std::move(view)), max_tokens);
}

// Looks in the index only, so a file that exists just on disk gets the not-found text. Lines are
// counted by newline characters: "a\nb" gives 3 / 4 = 0 tokens and 1 line.
std::string estimate_answer(const ToolContext& server, const std::string& path) {
  if (auto answer = index_state_answer(server)) return *answer;
  const auto file = live_index::get_file(*load_index_version(server), path);
  if (!file) return fmt::format("File not found: {}", path);
  const auto lines = std::count(file->content.begin(), file->content.end(), '\n');
  return fmt::format("Estimate for get_file_content(path=\"{}\"):\n  ~{} tokens (~{} lines)", path,
                     file->content.size() / 4, lines);
}

std::string not_found_with_suggestions(const ToolContext& server, const std::string& path) {
  return render::format_file_not_found(path, render::suggest_similar_paths(*load_index_version(server), path));
}

}  // namespace

DiskRead read_file_in_repo(const fs::path& root, std::string_view path) {
  Result<fs::path> resolved = edit_safety::resolve_path_in_repo(root, path);
  if (!resolved.ok()) {
    return {edit_safety::is_outside_repository_error(resolved.error().message()) ? DiskRead::Kind::Outside
                                                                                 : DiskRead::Kind::Missing,
            {}};
  }
  // A link on the way is no project file, wherever it leads: the path as
  // named must be the resolved one.
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return {DiskRead::Kind::Missing, {}};
  // Joined and tidied as text, without following links, so a link on the way makes this differ
  // from the resolved path. With root /r and a link a to b, the path a/x is named /r/a/x but
  // resolves to /r/b/x, and the answer is Missing.
  fs::path named = (canonical_root / fs::path(std::string(path))).lexically_normal();
  // A trailing slash survives lexically_normal as an empty last element, so "src/" would not equal
  // the resolved "src". Dropping it lets a directory get as far as the NotAFile answer.
  if (!named.has_filename()) named = named.parent_path();
  if (*resolved != named) return {DiskRead::Kind::Missing, {}};
  // The canonical path holds no link; one put in its place since is not followed.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // The entry vanished, or a link took its place, after the path was resolved. Both give the
    // same answer as a path that was not there at all.
    if (errno == ENOENT || errno == ELOOP) return {DiskRead::Kind::Missing, {}};
    return {DiskRead::Kind::ReadError, std::strerror(errno)};
  }
  // Closes the descriptor on every return below, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Taken from the open descriptor, so type and size belong to the very file that is read.
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the type test then turns away.
  struct stat st;
  if (::fstat(fd, &st) != 0) return {DiskRead::Kind::ReadError, std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return {DiskRead::Kind::NotAFile, {}};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDiskReadBytes) {
    return {DiskRead::Kind::ReadError, fmt::format("file is larger than {} bytes", kMaxDiskReadBytes)};
  }
  std::string content;
  // One byte past the size lets the read see the end without growing the
  // buffer, which would copy the whole file once more.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  // A file that grows while it is read stops at the limit too.
  for (;;) {
    if (got == content.size()) {
      // The buffer is at most the limit plus one byte, so filling it to the end proves the file is
      // too large. A file of exactly the limit leaves that byte free, the next read returns 0 and
      // the file is accepted.
      if (content.size() > kMaxDiskReadBytes) {
        return {DiskRead::Kind::ReadError, fmt::format("file is larger than {} bytes", kMaxDiskReadBytes)};
      }
      content.resize(std::min<std::size_t>(content.size() + 65536, kMaxDiskReadBytes + 1));
    }
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      // A signal came before any byte was read; got is unchanged, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return {DiskRead::Kind::ReadError, std::strerror(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the spare byte, and more when the file shrank after its size was taken.
  content.resize(got);
  if (!text::is_valid_utf8(content)) return {DiskRead::Kind::ReadError, "stream did not contain valid UTF-8"};
  return {DiskRead::Kind::Text, std::move(content)};
}

asio::awaitable<std::string> get_file_content(const ToolContext& server, GetFileContentInput& input) {
  // The forwarded record, the index lookup and the answers all take the path from this field, so
  // it has to be normalised before any of them.
  input.path = live_index::normalize_index_path(input.path);
  if (auto refusal = check_offset_limit_aliases(input)) co_return *refusal;
  // The caps apply to the daemon's answer as well, so max_tokens holds whichever process rendered
  // the text.
  if (auto answer = co_await forward_to_daemon(server, "get_file_content", input)) co_return capped(*answer, input.max_tokens);
  if (input.estimate.value_or(false)) co_return estimate_answer(server, input.path);

  auto validated = validate_get_file_content_request(input);
  if (auto* refusal = std::get_if<std::string>(&validated)) co_return *refusal;
  // Refers into validated, which lives in the coroutine frame and so stays put across the awaits
  // below.
  const FileContentRequest& request = std::get<FileContentRequest>(validated);
  const render::FileViewOptions options = file_view_options(request);

  // Its outcome is not used: the version read below holds what it re-read.
  co_await run_blocking(server, [&server, &request] { return refresh_if_stale(server, request.path); });
  const std::string header =
      request.explicit_mode ? fmt::format("\u2500\u2500 mode: {} (explicit) \u2500\u2500\n", *request.mode) : "";
  if (auto answer = index_state_answer(server)) co_return *answer;

  // Shared ownership keeps the file alive across the await below, even when a newer version
  // replaces the one it came from.
  std::shared_ptr<const live_index::IndexedFile> file =
      live_index::resolve_file_selector(*load_index_version(server), live_index::ExactPath{request.path});
  if (file) {
    // Only what the cap can show is rendered; the counts take the whole view's length.
    render::BoundedView view = render::render_file_content_within(file, options, render::kFileContentKeepBytes);
    if (server.token_stats)
      analytics::record_read_savings(*server.token_stats, "get_file_content", view.size, file->content.size() / 4);
    if (server.session_inventory)
      render::record_file_body_served(*server.session_inventory, request.path, inventory_tokens(view.size));
    const std::vector<std::string> paths{request.path};
    co_await run_blocking(server, [&server, &paths] { record_frecency_hits(server, paths); });
    co_return capped(header, std::move(view), input.max_tokens);
  }

  const std::optional<fs::path> root = current_repo_root(server);
  if (!root) co_return not_found_with_suggestions(server, request.path);
  DiskRead disk = co_await run_blocking(server, [&root, &request] { return read_file_in_repo(*root, request.path); });
  switch (disk.kind) {
    case DiskRead::Kind::Outside: co_return outside_answer(request.path);
    // Also the answer for a path that runs through a link. It carries no suggestions, unlike the
    // one for a directory or other non-regular entry.
    case DiskRead::Kind::Missing: co_return fmt::format("File not found: {}", request.path);
    case DiskRead::Kind::NotAFile: co_return not_found_with_suggestions(server, request.path);
    case DiskRead::Kind::ReadError:
      co_return fmt::format("{} [error: could not read file: {}]", request.path, disk.text);
    case DiskRead::Kind::Text: break;
  }
  render::BoundedView view = render::render_line_range_within(request.path, disk.text, options, render::kFileContentKeepBytes);
  disk.text = std::string();
  const std::vector<std::string> paths{request.path};
  co_await run_blocking(server, [&server, &paths] { record_frecency_hits(server, paths); });
  co_return capped(header, std::move(view), input.max_tokens);
}

}  // namespace tessarin::tools::read_tools
