// What the hook reads of the shared daemon's files in the per-user folder:
// whether its port file can be read, its port, and the bearer token to send
// it. Nothing here fails; an unreadable file is simply no answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessarin::cli::hook {

std::optional<std::uint16_t> daemon_port_from_file();
std::optional<std::string> daemon_auth_token();

}  // namespace tessarin::cli::hook
