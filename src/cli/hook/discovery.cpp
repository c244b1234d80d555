/*
 * Finds a running session either through small files opened relative to the data folder's
 * descriptor or through two HTTP listings asked of the daemon. A listing is checked as a whole
 * before any entry is used, and both requests draw on one deadline. Session ids from the daemon
 * pass through valid_session_id before they are returned. sidecar_route_path only trims the id it
 * is given, so an id read from a file needs that check first.
 */
#include "cli/hook/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/hook/adoption.h"
#include "cli/hook/http_client.h"
#include "common/text.h"
#include "install/daemon_files.h"
#include "platform/platform.h"

namespace tessarin::cli::hook {
namespace {

namespace fs = std::filesystem;
using install::IoError;
using install::IoErrorKind;
using install::IoOutcome;

// Discovery files hold a number or an id; anything longer is not one.
constexpr std::size_t kMaxDiscoveryFileBytes = 4096;

// NotFound is kept apart from other errors because read_discovery_file tries the older name on
// that kind alone.
IoError os_error(int err) {
  return {err == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other,
          fmt::format("{} (os error {})", platform::errno_text(err), err)};
}

IoOutcome<std::string> read_small_file(int dir_fd, const std::string& name) {
  IoOutcome<std::string> out;
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open of a
  // FIFO without a writer from hanging before the type check below can turn it away.
  platform::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    out.error = os_error(errno);
    return out;
  }
  struct stat st {};
  // The type is taken from the open descriptor, not from the name, so the file checked is the file
  // read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    out.error = os_error(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = os_error(EISDIR);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = {IoErrorKind::InvalidData, "not a regular file"};
    return out;
  }
  std::string data;
  char buf[1024];
  // The loop may run past the limit, which is how a file of exactly 4096 bytes (accepted) is told
  // from a longer one (refused). With reads of 1024 bytes, no more than 5120 bytes are ever held.
  while (data.size() <= kMaxDiscoveryFileBytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = os_error(errno);
      return out;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxDiscoveryFileBytes) {
    out.error = {IoErrorKind::InvalidData, fmt::format("file larger than {} bytes", kMaxDiscoveryFileBytes)};
    return out;
  }
  if (!text::is_valid_utf8(data)) {
    out.error = {IoErrorKind::InvalidData, "stream did not contain valid UTF-8"};
    return out;
  }
  out.value = std::move(data);
  return out;
}

// The tagged file of `kind`.`suffix`, else (only when it does not exist) the older name.
IoOutcome<std::string> read_discovery_file(std::string_view suffix) {
  IoOutcome<std::string> out;
  platform::UniqueFd dir(platform::open_data_dir(".", false));
  if (!dir.ok()) {
    out.error = os_error(errno);
    return out;
  }
  auto first = read_small_file(dir.get(), install::runtime_file_name("sidecar", suffix));
  // A tagged file that exists but is a link, too large or not UTF-8 ends the search with its own
  // error, so an older file cannot mask the trouble.
  if (first.ok() || first.error.kind != IoErrorKind::NotFound) return first;
  return read_small_file(dir.get(), fmt::format("sidecar.{}", suffix));
}

// No value once the deadline has come, so callers stop there instead of starting a request with a
// zero or negative limit.
std::optional<std::chrono::nanoseconds> time_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

// An array of objects, each holding the named members with their types.
std::optional<nlohmann::json> strict_listing(const std::string& body) {
  // With exceptions switched off, broken JSON comes back as a discarded value. An empty array
  // passes and later simply yields no match.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  for (const auto& e : j)
    if (!e.is_object()) return std::nullopt;
  return j;
}

// True `text` asks for a string, false for an unsigned integer; -1 and 1.5 both fail, so the later
// reads as std::uint64_t need no conversion.
bool has(const nlohmann::json& e, const char* key, bool text) {
  const auto it = e.find(key);
  if (it == e.end()) return false;
  return text ? it->is_string() : it->is_number_unsigned();
}

}  // namespace

fs::path sidecar_port_file_path() { return fs::path(".tessarin") / install::runtime_file_name("sidecar", "port"); }

IoOutcome<std::uint16_t> read_sidecar_port() {
  IoOutcome<std::uint16_t> out;
  auto text = read_discovery_file("port");
  if (!text.ok()) {
    out.error = std::move(text.error);
    return out;
  }
  auto n = install::parse_runtime_number(*text.value, 65535);
  if (!n.ok()) {
    out.error = std::move(n.error);
    return out;
  }
  // The narrowing relies on the bound of 65535 passed to parse_runtime_number above.
  out.value = static_cast<std::uint16_t>(*n.value);
  return out;
}

std::optional<std::uint32_t> read_sidecar_pid() {
  auto text = read_discovery_file("pid");
  if (!text.ok()) return std::nullopt;
  auto n = install::parse_runtime_number(*text.value, 4294967295u);
  if (!n.ok()) return std::nullopt;
  return static_cast<std::uint32_t>(*n.value);
}

std::optional<std::string> read_sidecar_session_text() {
  auto text = read_discovery_file("session");
  if (!text.ok()) return std::nullopt;
  return std::move(*text.value);
}

std::optional<std::string> valid_session_id(std::string_view raw) {
  const std::string_view id = text::trim(raw);
  constexpr std::string_view kPrefix = "session-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kPrefix.size());
  // Twenty digits is the length of the largest 64-bit number, but only the length is limited, not
  // the value. "session-42" with a trailing line break gives "session-42"; "session-" and
  // "session-4a" give nothing.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(id);
}

std::string sidecar_route_path(std::string_view endpoint, const std::optional<std::string>& session_id) {
  if (session_id) {
    const std::string_view id = text::trim(*session_id);
    // A blank id counts as none. Endpoint "/x" with "session-7" becomes
    // "/v1/sessions/session-7/sidecar/x".
    if (!id.empty()) return fmt::format("/v1/sessions/{}/sidecar{}", id, endpoint);
  }
  return std::string(endpoint);
}

std::string project_root_key(const fs::path& path) {
  // "/srv/app//" and "/srv/app" both end as "/srv/app", while "/" stays whole because of the size
  // test.
  std::string key = text::decode_utf8_lossy(path.native());
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::optional<HookDaemonTarget> hook_daemon_fallback(const fs::path& working_folder) {
  return hook_daemon_fallback(working_folder, std::chrono::steady_clock::now() + kDaemonFallbackBudget);
}

std::optional<HookDaemonTarget> hook_daemon_fallback(const fs::path& working_folder,
                                                     std::chrono::steady_clock::time_point deadline) {
  // Roots are compared as text, so links and ".." have to be resolved first. If that fails, the
  // folder is compared as it was given.
  auto canonical = platform::canonicalize(working_folder);
  const fs::path& folder = canonical ? *canonical : working_folder;
  // The daemon lists its roots as JSON text, which holds UTF-8 only: a
  // folder named otherwise is none of them, though its lossy form may be
  // the name of another folder the daemon serves.
  if (!text::is_valid_utf8(folder.native())) return std::nullopt;
  const auto daemon_port = install::read_daemon_port_file();
  if (!daemon_port.ok()) return std::nullopt;
  const std::optional<std::uint16_t> port = daemon_port.value;
  auto left = time_left(deadline);
  if (!left) return std::nullopt;
  auto projects_body = sidecar_http_get(*port, "/v1/projects", std::string(), *left);
  if (!projects_body) return std::nullopt;

  const std::string key = project_root_key(folder);
  const auto projects = strict_listing(*projects_body);
  if (!projects) return std::nullopt;
  for (const auto& e : *projects)
    if (!has(e, "project_id", true) || !has(e, "canonical_root", true) || !has(e, "session_count", false))
      return std::nullopt;
  // Points into `projects`, which therefore has to outlive every use of the match below.
  const nlohmann::json* match = nullptr;
  for (const auto& e : *projects) {
    if (project_root_key(fs::path(e["canonical_root"].get<std::string>())) == key) {
      match = &e;
      break;
    }
  }
  // A project without sessions ends the search here and saves the second request.
  if (!match || (*match)["session_count"].get<std::uint64_t>() == 0) return std::nullopt;

  // The second request gets only what the first left over: after 320 ms of a 500 ms budget, at
  // most 180 ms.
  left = time_left(deadline);
  if (!left) return std::nullopt;
  const std::string path =
      fmt::format("/v1/projects/{}/sessions", percent_encode((*match)["project_id"].get<std::string>()));
  auto sessions_body = sidecar_http_get(*port, path, std::string(), *left);
  if (!sessions_body) return std::nullopt;
  const auto sessions = strict_listing(*sessions_body);
  if (!sessions) return std::nullopt;
  for (const auto& e : *sessions)
    if (!has(e, "session_id", true) || !has(e, "last_seen_at_unix_secs", false)) return std::nullopt;
  std::optional<std::string> chosen;
  std::uint64_t best = 0;
  // The latest last-seen time wins, and a tie goes to the later entry: times 100, 250, 250 choose
  // the third. An entry with a malformed id is passed over without refusing the listing. Testing
  // `chosen` first lets a valid entry with time 0 be taken.
  for (const auto& e : *sessions) {
    auto id = valid_session_id(e["session_id"].get<std::string>());
    if (!id) continue;
    const auto seen = e["last_seen_at_unix_secs"].get<std::uint64_t>();
    if (!chosen || seen >= best) {
      chosen = std::move(id);
      best = seen;
    }
  }
  if (!chosen) return std::nullopt;
  return HookDaemonTarget{std::move(*chosen), *port};
}

}  // namespace tessarin::cli::hook
