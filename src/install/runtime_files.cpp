/*
 * Reads the small port, pid and session files of a data folder and condenses the sidecar's into
 * one status. A number passes from read_text_file through read_runtime_file, which chooses between
 * the current and the older name, to parse_runtime_number, and is then narrowed to its type.
 * Failures travel back in IoOutcome, and their kind matters: NotFound selects the older name and
 * the "missing" wording, so each layer must hand it on unchanged. inspect_sidecar_status sits on
 * top and adds a connection attempt. No state is kept between calls.
 */
#include "install/runtime_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/tcp_connect.h"

namespace tessarin::install {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

// ENOENT alone becomes NotFound. Mapping another errno to it would make read_runtime_file fall
// back to the older file and hide the real failure.
IoError os_error(int err) {
  IoError e;
  e.kind = err == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other;
  e.message = fmt::format("{} (os error {})", platform::errno_text(err), err);
  return e;
}

// O_NONBLOCK keeps the open from waiting on a fifo that has no writer. The owner is checked with
// fstat on the open descriptor, so the check concerns the very file that is read, even if the name
// is replaced meanwhile.
IoOutcome<std::string> read_text_file(const fs::path& path) {
  IoOutcome<std::string> out;
  // Never through a link, and only a file of this user's: a planted link
  // would hand its target's bytes out as a token or a port.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.ok()) {
    out.error = os_error(errno);
    if (errno == ELOOP) out.error.message = fmt::format("refusing {}: it is a symbolic link", path.string());
    return out;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    out.error = os_error(errno);
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    out.error = {IoErrorKind::Other, fmt::format("refusing {}: it is owned by uid {}, not by this user", path.string(),
                                                 st.st_uid)};
    return out;
  }
  std::string data;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered any bytes; try again.
      if (errno == EINTR) continue;
      out.error = os_error(errno);
      return out;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a multi-byte character may straddle two 4096-byte reads.
  if (!text::is_valid_utf8(data)) {
    out.error = {IoErrorKind::InvalidData, "stream did not contain valid UTF-8"};
    return out;
  }
  out.value = std::move(data);
  return out;
}

// The cast loses nothing as long as `max` fits in T, so both must be changed together: 65535 goes
// with uint16_t, 4294967295 with uint32_t.
template <typename T>
IoOutcome<T> read_number_file(const fs::path& folder, std::string_view suffix, std::uint64_t max) {
  IoOutcome<T> out;
  auto n = read_runtime_number_file(folder, "sidecar", suffix, max);
  if (!n.ok()) {
    out.error = std::move(n.error);
    return out;
  }
  out.value = static_cast<T>(*n.value);
  return out;
}

// status follows links: a dangling link counts as absent, whereas a link to an existing file
// counts as present and is then refused by read_text_file.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

std::string runtime_file_name(std::string_view kind, std::string_view suffix) {
  return fmt::format("{}.{}.{}", kind, platform::kOsTag, suffix);
}

fs::path sidecar_session_file_path() { return fs::path(".tessarin") / runtime_file_name("sidecar", "session"); }

IoOutcome<std::string> read_runtime_file(const fs::path& folder, std::string_view current, std::string_view older) {
  auto first = read_text_file(folder / std::string(current));
  // A current file that exists but is refused or unreadable is reported as such, so an old
  // leftover cannot stand in for it. When both are absent, the caller gets the older file's
  // NotFound.
  if (first.ok() || first.error.kind != IoErrorKind::NotFound) return first;
  return read_text_file(folder / std::string(older));
}

IoOutcome<std::uint64_t> read_runtime_number_file(const fs::path& folder, std::string_view service,
                                                  std::string_view suffix, std::uint64_t max) {
  auto text = read_runtime_file(folder, runtime_file_name(service, suffix), fmt::format("{}.{}", service, suffix));
  if (!text.ok()) {
    IoOutcome<std::uint64_t> out;
    out.error = std::move(text.error);
    return out;
  }
  return parse_runtime_number(*text.value, max);
}

IoOutcome<std::uint64_t> parse_runtime_number(std::string_view raw, std::uint64_t max) {
  IoOutcome<std::uint64_t> out;
  const std::string_view s = text::trim(raw);
  std::string why;
  std::optional<std::uint64_t> v;
  if (s == "+") {
    why = "invalid digit found in string";  // a sign with no digits after it
  } else {
    v = text::parse_u64(s, &why);
    // parse_u64 works in 64 bits, so the narrower range is enforced here: "70000" parses, but with
    // max 65535 it is dropped and reported as too large.
    if (v && *v > max) {
      v.reset();
      why = "number too large to fit in target type";
    }
  }
  if (!v) {
    out.error = {IoErrorKind::InvalidData, why};
    return out;
  }
  out.value = v;
  return out;
}

IoOutcome<std::uint16_t> read_sidecar_port_file(const fs::path& data_folder) {
  return read_number_file<std::uint16_t>(data_folder, "port", 65535);
}

IoOutcome<std::uint32_t> read_sidecar_pid_file(const fs::path& data_folder) {
  return read_number_file<std::uint32_t>(data_folder, "pid", 4294967295u);
}

IoOutcome<bool> probe_sidecar_port(std::string_view host, std::uint16_t port) {
  IoOutcome<bool> out;
  const auto addr = platform::literal_socket_address(host, port);
  if (!addr) {
    out.error = {IoErrorKind::InvalidInput, "invalid socket address syntax"};
    return out;
  }
  // Non-blocking, so that the connect can be bounded by the deadline instead of the system's much
  // longer timeout. UniqueFd closes the socket on return.
  platform::UniqueFd fd(::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // A socket that cannot be created gives false, the same as a refused or late connection; an
  // error is returned just for an address that does not parse.
  out.value = fd.ok() && platform::connect_before(fd.get(), addr->get(), addr->length,
                                                  std::chrono::steady_clock::now() + kProbeTimeout) == 0;
  return out;
}

std::string_view sidecar_state_word(SidecarState state) {
  switch (state) {
    case SidecarState::Alive: return "alive";
    case SidecarState::Dead: return "dead";
    case SidecarState::Unknown: return "unknown";
    case SidecarState::None: return "none";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new state is left out.
  return "none";
}

SidecarStatus inspect_sidecar_status(const fs::path& data_folder, std::string_view host) {
  SidecarStatus status;
  bool any = false;
  // The session file counts as well: if it is the sole file, the result is Unknown with the issues
  // "sidecar.pid missing; sidecar.port missing", not None.
  for (const char* suffix : {"port", "pid", "session"}) any = any || file_exists(data_folder / runtime_file_name("sidecar", suffix));
  for (const char* suffix : {"port", "pid", "session"}) any = any || file_exists(data_folder / fmt::format("sidecar.{}", suffix));
  if (!any) return status;

  std::vector<std::string> issues;
  auto pid = read_sidecar_pid_file(data_folder);
  if (pid.ok()) {
    status.pid = pid.value;
  } else if (pid.error.kind == IoErrorKind::NotFound) {
    // The issue texts use the untagged name, whichever of the two names was tried.
    issues.emplace_back("sidecar.pid missing");
  } else {
    issues.push_back("sidecar.pid invalid: " + pid.error.message);
  }
  // Stands unless the probe below gives an answer; a missing or invalid port leaves it.
  status.state = SidecarState::Unknown;
  auto port = read_sidecar_port_file(data_folder);
  if (port.ok()) {
    status.port = port.value;
    // The port alone decides between Alive and Dead. The pid is reported but not checked against
    // running processes.
    auto alive = probe_sidecar_port(host, *port.value);
    if (alive.ok()) {
      status.state = *alive.value ? SidecarState::Alive : SidecarState::Dead;
    } else {
      issues.push_back("sidecar port probe unavailable: " + alive.error.message);
    }
  } else if (port.error.kind == IoErrorKind::NotFound) {
    issues.emplace_back("sidecar.port missing");
  } else {
    issues.push_back("sidecar.port invalid: " + port.error.message);
  }
  // Left unset when there is nothing to report, so a caller can test for its presence.
  if (!issues.empty()) status.issues = fmt::format("{}", fmt::join(issues, "; "));
  return status;
}

}  // namespace tessarin::install
