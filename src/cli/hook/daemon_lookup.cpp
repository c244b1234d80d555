/*
 * Looks up the daemon's port and bearer token in the per-user folder, turning each failed step
 * into an empty optional. The two functions share no state and may be called in any order.
 */
#include "cli/hook/daemon_lookup.h"

#include "common/text.h"
#include "install/runtime_files.h"
#include "install/version.h"
#include "platform/platform.h"

// Stopgap until the shared readers of the daemon's files land.
namespace tessarin::cli::hook {

std::optional<std::uint16_t> daemon_port_from_file() {
  const auto home = install::tessarin_home_dir();
  if (!home) return std::nullopt;
  auto text = install::read_runtime_file(*home, install::runtime_file_name("daemon", "port"), "daemon.port");
  if (!text.ok()) return std::nullopt;
  auto n = install::parse_runtime_number(*text.value, 65535);
  if (!n.ok()) return std::nullopt;
  return static_cast<std::uint16_t>(*n.value);
}

std::optional<std::string> daemon_auth_token() {
  // The environment value wins over the token file, but one that is blank after trimming counts as
  // unset and the file is read.
  if (auto env = platform::get_env("TESSARIN_DAEMON_AUTH_TOKEN")) {
    const auto t = text::trim(*env);
    if (!t.empty()) return std::string(t);
  }
  const auto home = install::tessarin_home_dir();
  if (!home) return std::nullopt;
  auto r = platform::read_file(*home / install::runtime_file_name("daemon", "token"));
  if (!r) return std::nullopt;
  // A file of white space alone gives no token rather than an empty one.
  const auto t = text::trim(*r);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace tessarin::cli::hook
