/*
 * Keeps the traces a hook run leaves on disk and prepares the paths and query values it sends. An
 * adoption line is formatted first and then appended to a log, while the start hint is held back
 * by the modification time of a marker file. Both files are opened relative to a descriptor of the
 * data folder, which must already exist. Failures to open or write are dropped silently, so
 * callers get no sign of them.
 */
#include "cli/hook/adoption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/platform.h"

namespace tessarin::cli::hook {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogName = "hook-adoption.log";
// Only the modification time of this file matters; nothing is written into it.
constexpr const char* kMarkerName = "hook-hint-shown";

constexpr std::array<std::string_view, 4> kHintLines = {
    "[tessarin-hook] Tessarin sidecar is not running. To enable rich context:\n",
    "[tessarin-hook]   \u2022 Configure Tessarin as an MCP server in your editor settings\n",
    // The MCP server is the bare command; it takes no transport option.
    "[tessarin-hook]   \u2022 Or run: tessarin\n",
    "[tessarin-hook] (This hint appears once per session)\n",
};

// Compared with the end of a lower-cased path, so entries must be lower case. ".env" matches
// "prod.env" but not ".env.local".
constexpr std::array<std::string_view, 27> kIgnoredSuffixes = {
    ".txt", ".xml", ".csv", ".lock", ".gitignore", ".dockerignore", ".editorconfig", ".prettierrc", ".eslintrc",
    ".ini", ".cfg", ".conf", ".html", ".css", ".svg", ".png", ".jpg", ".jpeg", ".gif", ".ico", ".md", ".mdx",
    ".json", ".toml", ".yaml", ".yml", ".env"};
// The slashes on both sides make a whole folder name match: "/repo/docs/a.cpp" contains "/docs/",
// "/repo/mydocs/a.cpp" does not.
constexpr std::array<std::string_view, 9> kIgnoredSegments = {
    "/docs/", "/doc/", "/.github/", "/.planning/", "/.claude/", "/.gemini/", "/.codex/", "/node_modules/", "/.git/"};

// Resumes after a short write and retries after an interruption; any other failure drops the rest
// of the data.
void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `name` in the open data folder, never through a link, a regular file only.
platform::UniqueFd open_plain_file(int dir_fd, const char* name, int flags) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a pipe that has no other end.
  platform::UniqueFd fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.ok()) return fd;
  struct stat st {};
  // The type is checked on the open descriptor, not on the name, so the file checked is the file
  // later written.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd();
  return fd;
}

// An empty folder is what a caller holds when the working folder could not be read.
fs::path folder_or_here(const fs::path& folder) { return folder.empty() ? fs::path(".") : folder; }

// Each failure counts as not recent, so a missing folder or marker, or one that is not a regular
// file, lets the hint be shown.
bool marker_is_recent(const fs::path& folder) {
  platform::UniqueFd dir(platform::open_data_dir(folder_or_here(folder), false));
  if (!dir.ok()) return false;
  struct stat st {};
  if (::fstatat(dir.get(), kMarkerName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto elapsed = std::chrono::system_clock::now() - mtime;
  // A marker dated in the future gives a negative age and does not silence the hint. At an age of
  // 1799 seconds the hint is still held back, at 1800 it is shown again.
  return elapsed >= std::chrono::system_clock::duration::zero() && elapsed < kHintQuietPeriod;
}

void touch_marker(const fs::path& folder) {
  platform::UniqueFd dir(platform::open_data_dir(folder_or_here(folder), false));
  if (!dir.ok()) return;
  platform::UniqueFd fd = open_plain_file(dir.get(), kMarkerName, O_WRONLY | O_CREAT);
  // Opening an existing file leaves its modification time as it was, so the time is set to now
  // explicitly.
  if (fd.ok()) (void)::futimens(fd.get(), nullptr);
}

}  // namespace

std::string_view hook_workflow_name(HookWorkflow w) {
  switch (w) {
    case HookWorkflow::SourceRead: return "source-read";
    case HookWorkflow::SourceSearch: return "source-search";
    case HookWorkflow::RepoStart: return "repo-start";
    case HookWorkflow::PromptContext: return "prompt-context";
    case HookWorkflow::PostEditImpact: return "post-edit-impact";
    case HookWorkflow::PassThrough: return "";
  }
  return "";
}

std::string_view hook_outcome_name(HookOutcome o) {
  switch (o) {
    case HookOutcome::Routed: return "routed";
    case HookOutcome::DaemonFallback: return "daemon-fallback";
    case HookOutcome::NoSidecar: return "no-sidecar";
    case HookOutcome::SidecarError: return "sidecar-error";
  }
  return "";
}

// An empty workflow name yields an empty line, which the appender takes as nothing to log.
// Otherwise the fields are joined by tabs: session " abc " with SourceRead, Routed and no details
// gives abc, source-read and routed.
std::string adoption_line(HookWorkflow workflow, const std::optional<std::string>& session_id, HookOutcome outcome,
                          const std::optional<HookAdoptionDetails>& details) {
  const std::string_view name = hook_workflow_name(workflow);
  if (name.empty()) return {};
  std::string_view session = session_id ? text::trim(*session_id) : std::string_view();
  if (session.empty()) session = "-";
  if (!details) return fmt::format("{}\t{}\t{}\n", session, name, hook_outcome_name(outcome));
  return fmt::format("{}\t{}\t{}\treason={}\tsearched_path={}\tsuggestion={}\tproject_root={}\n", session, name,
                     hook_outcome_name(outcome), details->reason, details->searched_path, details->suggestion,
                     details->project_root);
}

void append_hook_adoption(HookWorkflow workflow, const std::optional<std::string>& session_id, HookOutcome outcome,
                          const std::optional<HookAdoptionDetails>& details) {
  const std::string line = adoption_line(workflow, session_id, outcome, details);
  if (line.empty()) return;
  // The session makes the data folder; a hook run where none ran makes none.
  platform::UniqueFd dir(platform::open_data_dir(".", false));
  if (!dir.ok()) return;
  // O_APPEND puts each write at the current end of the file, which the single write below relies
  // on when several hooks run at once.
  platform::UniqueFd fd = open_plain_file(dir.get(), kLogName, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd.ok()) return;
  // One write, so that lines of hooks running at once stay whole.
  (void)!::write(fd.get(), line.data(), line.size());
}

void record_hook_adoption(HookWorkflow workflow, const std::optional<std::string>& session_id,
                          const std::optional<HookAdoptionDetails>& details) {
  append_hook_adoption(workflow, session_id, HookOutcome::NoSidecar, details);
}

void show_sidecar_hint_once(const fs::path& folder) {
  if (marker_is_recent(folder)) return;
  for (std::string_view line : kHintLines) write_fd(STDERR_FILENO, line);
  // Touched after printing. Without a data folder no marker can be left, so the hint comes again
  // on the next run.
  touch_marker(folder);
}

// Backslashes and case are evened out first: "C:\Repo\Docs\a.cpp" is tested as
// "c:/repo/docs/a.cpp" and matches "/docs/". An empty path matches nothing.
bool is_hook_ignored_path(std::string_view path) {
  std::string norm(path);
  for (char& c : norm)
    if (c == '\\') c = '/';
  norm = text::to_lower(norm);
  for (std::string_view s : kIgnoredSuffixes)
    if (norm.ends_with(s)) return true;
  for (std::string_view s : kIgnoredSegments)
    if (norm.find(s) != std::string::npos) return true;
  return false;
}

// Compares whole components, so base "/work/app" does not cover "/work/application/x.cpp". With
// that base, "/work/app/src//a.cpp" becomes "src/a.cpp", and the base itself becomes "". A ".." is
// compared as written, not resolved.
std::string relative_tool_path(const HookInput& input, std::string_view base) {
  const std::string path = input.tool_input && input.tool_input->file_path ? *input.tool_input->file_path : "";
  if (base.empty() || path.empty()) return path;
  // The leading "/" is kept as a component of its own, so "/a" and "a" differ from the first part
  // on. The parts are views into the given string, which must outlive them.
  auto components = [](std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    const bool absolute = !s.empty() && s.front() == '/';
    if (absolute) parts.emplace_back("/");
    while (start <= s.size()) {
      std::size_t end = s.find('/', start);
      if (end == std::string_view::npos) end = s.size();
      const std::string_view part = s.substr(start, end - start);
      // Empty parts (repeated or trailing "/") and "." name nothing.
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    return parts;
  };
  const auto base_parts = components(base);
  const auto path_parts = components(path);
  if (path_parts.size() < base_parts.size()) return path;
  for (std::size_t i = 0; i < base_parts.size(); ++i)
    if (base_parts[i] != path_parts[i]) return path;
  std::string rest;
  for (std::size_t i = base_parts.size(); i < path_parts.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(path_parts[i]);
  }
  return text::decode_utf8_lossy(rest);
}

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Taken as unsigned so that bytes from 0x80 up format as two digits: the UTF-8 bytes of "é"
  // become "%C3%A9". "&", "=" and "%" are encoded too, so a value cannot break up the query it is
  // put into.
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace tessarin::cli::hook
