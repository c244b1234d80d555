/*
 * Answers whether one file parses, from the live index when it holds the path and otherwise from a
 * one-off parse of the bytes on disk. The coroutine normalizes the path, offers the call to the
 * daemon, refreshes the index entry and looks it up; on a miss it picks a language by extension
 * and hands the read and parse to a blocking job. Both local routes end in the same report
 * formatter, so the answers look alike. Reports are counted in the session inventory, error
 * answers are not.
 */
#include "tools/read/validate_file_syntax.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/admission.h"
#include "edit_safety/paths.h"
#include "live_index/build/file_indexing.h"
#include "live_index/version/file_lookup.h"
#include "tools/core/session_inventory.h"
#include "tools/read/frame.h"
#include "tools/read/shared_steps.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::read_tools {

namespace {

std::string not_found(std::string_view path) { return fmt::format("File not found: {}", path); }

// The whole file, or the reason it was not read. The size is checked on the
// open descriptor and the read stops past the limit, so a file that grows
// meanwhile is refused too.
std::variant<std::string, std::string> read_capped(const std::filesystem::path& file) {
  // The path is canonical: a link or a FIFO in its place since the check is
  // neither followed nor waited on.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Both alternatives are std::string, so the index is the only thing that tells content (0) from
  // error text (1); a plain string could not select one.
  if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
  // Closes the descriptor on every return below. The error text is built from errno before this
  // destructor runs, so close() cannot disturb it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  const std::string too_large = fmt::format("file is larger than {} bytes", kSyntaxReadLimit);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
  // O_NONBLOCK lets a FIFO open at once, so anything that is not a regular file, a directory
  // included, is turned away here before the first read.
  if (!S_ISREG(st.st_mode)) return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(EINVAL));
  // The limit is inclusive: 104857600 bytes pass, one more is refused. Checking first also bounds
  // the reserve below.
  if (static_cast<std::uint64_t>(st.st_size) > kSyntaxReadLimit) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, too_large);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // Short reads are normal and just go round again; only 0 means end of file. An interrupted
    // read is retried rather than reported.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The earlier size may be stale by now. Checking after each chunk keeps `out` at most one
    // buffer, 65536 bytes, past the limit.
    if (out.size() > kSyntaxReadLimit) return std::variant<std::string, std::string>(std::in_place_index<1>, too_large);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

// `is_report` defaults to false, so the one-element returns below are error answers; only a real
// report sets it, and the caller counts tokens by it.
struct DiskAnswer {
  std::string text;
  bool is_report = false;
};

// A report from the disk content, or the error answer.
DiskAnswer report_from_disk(const ToolContext& server, const std::string& path, parsing::LanguageId language) {
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) return {not_found(path)};
  // A missing root, a path that does not resolve and something other than a regular file all give
  // the same "File not found" text, naming the path as asked and not the resolved one.
  auto resolved = edit_safety::resolve_path_in_repo(*root, path);
  if (!resolved) return {not_found(path)};
  std::error_code ec;
  // The error_code overload does not throw for a file system error; it returns false, which ends
  // as not found.
  if (!std::filesystem::is_regular_file(*resolved, ec)) return {not_found(path)};
  auto bytes = read_capped(*resolved);
  if (bytes.index() == 1) return {fmt::format("{} [error: could not read file: {}]", path, std::get<1>(bytes))};
  std::string content = std::move(std::get<0>(bytes));
  // The parse needs `content` intact, so it must finish before the next statement moves the string
  // into the indexed file. The result stays a local and is dropped once the report is formatted.
  live_index::FileIndexResult result =
      live_index::index_file_content(path, content, language, discovery::classify_path_tags(path));
  const live_index::IndexedFile file = live_index::build_indexed_file(std::move(result), std::move(content));
  return {format_syntax_report(path, file), true};
}

void record_tokens(const ToolContext& server, std::string_view text) {
  if (server.session_inventory) {
    server.session_inventory->record_tool_tokens("validate_file_syntax", inventory_tokens(text.size()));
  }
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this test ".." would pass the check below, its last dot being at index 1, and yield an
  // empty extension.
  if (last.empty() || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The view points into `path`. "src/a.tar.gz" gives "gz", ".profile" gives none, and "name."
  // gives an empty view, which is not the same as none.
  const std::string_view ext = last.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string format_syntax_report(std::string_view path, const live_index::IndexedFile& file) {
  std::string out = fmt::format("Syntax validation: {}\nLanguage: {}\n", path, parsing::language_name(file.language));
  // There is no default: a new parse state needs its own case, or the report lacks its Status
  // line.
  switch (file.parse_status.state) {
    case live_index::ParseState::Parsed: out += "Status: ok"; break;
    case live_index::ParseState::Partial: out += "Status: partial"; break;
    case live_index::ParseState::Failed: out += "Status: failed"; break;
  }
  if (file.parse_status.state != live_index::ParseState::Parsed) {
    out += "\nDiagnostic: ";
    // A structured diagnostic wins; without one the status message stands in. The byte span
    // appears only when the diagnostic carries it.
    out += file.diagnostic ? live_index::format_parse_diagnostic(*file.diagnostic) : file.parse_status.message;
    if (file.diagnostic && file.diagnostic->span) {
      out += fmt::format("\nByte span: {}..{}", file.diagnostic->span->first, file.diagnostic->span->second);
    }
  }
  out += fmt::format("\nSymbols extracted: {}", file.symbols.size());
  return out;
}

// `input` is taken by value and `path` is a local, so both live in the coroutine frame while it is
// suspended; the blocking jobs may therefore capture `path` by reference. `server` is a reference
// the caller must keep alive until the coroutine ends.
asio::awaitable<std::string> validate_file_syntax(const ToolContext& server, ValidateFileSyntaxInput input) {
  const std::string path = live_index::normalize_index_path(input.path);
  // Written back so that the daemon receives the normalized path too.
  input.path = path;
  if (auto answer = co_await forward_to_daemon(server, "validate_file_syntax", input)) co_return *answer;
  // The estimate is carried for the daemon and not consulted here.
  co_await run_blocking(server, [&server, &path] { return refresh_if_stale(server, path); });
  {
    // The report is built as an owned string while `version` is in scope, since `file` is a
    // pointer obtained through it. The block ends before the slower disk route starts.
    IndexVersion version = load_index_version(server);
    if (const live_index::IndexedFile* file = version->file(path)) {
      std::string text = format_syntax_report(path, *file);
      record_tokens(server, text);
      co_return text;
    }
  }
  // No extension is looked up as the empty one, so both cases share the answer below.
  const std::optional<parsing::LanguageId> language =
      parsing::language_from_extension(path_extension(path).value_or(std::string_view{}));
  if (!language) {
    co_return fmt::format("Syntax validation unavailable for {}: unsupported or unknown file extension.", path);
  }
  const parsing::LanguageId lang = *language;
  co_return co_await run_blocking(server, [&server, &path, lang] {
    DiskAnswer answer = report_from_disk(server, path, lang);
    if (answer.is_report) record_tokens(server, answer.text);
    // A member of a local is not moved implicitly on return; without std::move the text would be
    // copied.
    return std::move(answer.text);
  });
}

}  // namespace tessarin::tools::read_tools
