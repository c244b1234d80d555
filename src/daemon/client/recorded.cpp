/*
 * Decides whether the daemon behind the recorded port can serve this executable. The lookup reads
 * the port file, probes that port within what is left of the deadline, and judges the answer by
 * version and executable path. A missing file, silence and an incompatible daemon come back alike
 * as an empty success, so a caller can poll it; an error means the port file could not be read for
 * some other reason.
 */
#include "daemon/client/recorded.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "install/daemon_files.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace tessarin::daemon::client {

namespace {

constexpr const char* kTarget = "tessarin::daemon::client";

// For comparison only: "C:\Tools\App" becomes "c:/tools/app", so paths that differ just in case
// count as equal.
std::string normalized_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return text::to_lower(p);
}

}  // namespace

bool daemon_is_compatible(const DaemonHealth& health, const BuildIdentity& identity) {
  if (health.daemon_version != identity.daemon_version) return false;
  // The versions already match here, and an unknown path cannot contradict them.
  if (health.executable_path == "unknown" || identity.executable_path == "unknown") return true;
  return normalized_path(health.executable_path) == normalized_path(identity.executable_path);
}

bool daemon_is_usable(const DaemonHealth& health, const BuildIdentity& identity, bool executable_replaced) {
  if (daemon_is_compatible(health, identity)) return true;
  // Only the version may differ here; an unknown path is refused, since two unknowns would compare
  // equal without naming one install.
  return executable_replaced && health.executable_path != "unknown" && identity.executable_path != "unknown" &&
         normalized_path(health.executable_path) == normalized_path(identity.executable_path);
}

ProbeLimits limits_before(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const ProbeLimits most;
  const auto now = steady_clock::now();
  // Rounded up, so 0.3 ms left gives 1 ms rather than 0; a passed deadline gives 0 instead of a
  // negative limit.
  const auto left = deadline <= now ? milliseconds(0) : ceil<milliseconds>(deadline - now);
  return ProbeLimits{std::min(most.connect_timeout, left), std::min(most.total_timeout, left)};
}

boost::asio::awaitable<Result<std::optional<RecordedDaemon>>> read_recorded_daemon(
    const BuildIdentity& identity, std::chrono::steady_clock::time_point deadline) {
  using Outcome = Result<std::optional<RecordedDaemon>>;
  auto port = install::read_daemon_port_file();
  if (!port.ok()) {
    switch (port.error.kind) {
      case install::IoErrorKind::NotFound: co_return Outcome(std::nullopt);
      case install::IoErrorKind::InvalidData:
        log::warn(kTarget, fmt::format("ignoring corrupt tessarin daemon port file: {}", port.error.message));
        co_return Outcome(std::nullopt);
      default: co_return Outcome(Error::wrap("reading daemon port file", Error(port.error.message)));
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) co_return Outcome(std::nullopt);
  auto health = co_await probe_daemon_health(*port.value, limits_before(deadline));
  if (!health) co_return Outcome(std::nullopt);
  // The pid is the one the daemon reported, and stays empty when it reported none.
  if (daemon_is_usable(*health, identity, platform::current_exe_replaced()))
    co_return Outcome(RecordedDaemon{*port.value, health->pid});
  log::warn(kTarget, "recorded tessarin daemon is incompatible with the current executable",
            {{"recorded_port", *port.value},
             {"recorded_version", health->daemon_version},
             {"expected_version", identity.daemon_version},
             {"recorded_executable", health->executable_path},
             {"expected_executable", identity.executable_path}});
  co_return Outcome(std::nullopt);
}

}  // namespace tessarin::daemon::client
