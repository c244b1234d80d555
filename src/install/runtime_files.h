// The runtime and discovery files that daemon and sidecar leave in a data
// folder ("{kind}.linux.{suffix}", older installs "{kind}.{suffix}"): their
// readers, the number rules they share, and the sidecar liveness check.
// Synchronous; nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::install {

enum class IoErrorKind : std::uint8_t { NotFound, InvalidData, InvalidInput, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// A value or the error that kept it from being read.
template <typename T>
struct IoOutcome {
  std::optional<T> value;
  IoError error;
  bool ok() const { return value.has_value(); }
};

// "{kind}.linux.{suffix}", e.g. "sidecar.linux.port".
std::string runtime_file_name(std::string_view kind, std::string_view suffix);

// `.tessarin/sidecar.linux.session`, relative to a project root.
std::filesystem::path sidecar_session_file_path();

// The UTF-8 text of `current` in `folder`; only when that file does not
// exist, the outcome of reading `older` instead.
IoOutcome<std::string> read_runtime_file(const std::filesystem::path& folder, std::string_view current,
                                         std::string_view older);

// The number rules of the port and pid files: blanks around it ignored, an
// optional "+", digits only, within `max`. The error is InvalidData with the
// parse reason ("number too large to fit in target type", ...).
IoOutcome<std::uint64_t> parse_runtime_number(std::string_view text, std::uint64_t max);
// `{service}.{os}.{suffix}` in `folder` (else `{service}.{suffix}`), read as
// a number of at most `max` by the rules above.
IoOutcome<std::uint64_t> read_runtime_number_file(const std::filesystem::path& folder, std::string_view service,
                                                  std::string_view suffix, std::uint64_t max);

IoOutcome<std::uint16_t> read_sidecar_port_file(const std::filesystem::path& data_folder);
IoOutcome<std::uint32_t> read_sidecar_pid_file(const std::filesystem::path& data_folder);

// Whether a TCP connection to host:port opens within 200 ms. InvalidInput
// ("invalid socket address syntax") when the host is no numeric address.
IoOutcome<bool> probe_sidecar_port(std::string_view host, std::uint16_t port);

enum class SidecarState : std::uint8_t { Alive, Dead, Unknown, None };
std::string_view sidecar_state_word(SidecarState state);  // "alive", "dead", "unknown", "none"

struct SidecarStatus {
  std::optional<std::string> issues;  // "; "-joined, pid issue first
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  SidecarState state = SidecarState::None;
};

// None when no sidecar file of either naming exists; never fails.
SidecarStatus inspect_sidecar_status(const std::filesystem::path& data_folder, std::string_view host);

}  // namespace tessarin::install
