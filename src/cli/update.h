// `tessarin update`: stops the shared daemon, prunes the versions record,
// reinstalls through npm, checks what the bare `tessarin` on PATH now
// reports, re-registers the clients through the new install and removes
// retired leftovers. Each step is a child or a file operation, one after
// the other; progress goes to stderr, one write a message. "npm" and
// "tessarin" are looked up in the absolute PATH folders only and started
// from an argument vector, never through a shell.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::cli {

#if defined(__aarch64__)
inline constexpr std::string_view kPlatformPackage = "tessarin-linux-arm64";
#else
inline constexpr std::string_view kPlatformPackage = "tessarin-linux-x64";
#endif

// "npm" and the four install arguments joined by single spaces.
std::string format_npm_command(const std::array<std::string, 4>& install_args);

// The version a launcher reported: the first word of its stdout that holds
// a "." and starts with an ASCII digit; else, from stderr, the first line
// that is not blank (trimmed), or "launcher produced no version output",
// as the error to quote.
struct LauncherReport {
  std::optional<std::string> version;
  std::string complaint;
};
LauncherReport read_launcher_report(std::string_view out, std::string_view err);

Result<void> run_update_command();

}  // namespace tessarin::cli
