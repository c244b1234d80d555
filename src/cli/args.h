// The parsed command line as typed records: `Cli` holds the optional chosen
// subcommand, each with its own argument record. Values are carried unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessarin::cli {

// The order is an index: init_client_name casts the value to a position in kClientValues, so both
// lists must change together.
enum class InitClient { claude, claude_desktop, codex, gemini, kilo_code, all };
std::string_view init_client_name(InitClient c);

// Positions match kHookEvents in both directions, name to value and value to name; a value
// inserted in only one of the lists shifts every later name.
enum class HookEvent { read, edit, write, grep, session_start, prompt_submit, pre_tool };
std::string_view hook_event_name(HookEvent e);
bool is_hook_event_name(std::string_view name);
std::optional<HookEvent> hook_event_from_name(std::string_view name);

struct AnalyticsStatus {
  std::optional<std::filesystem::path> db_path;
};
struct AnalyticsSummary {
  std::optional<std::filesystem::path> db_path;
};
struct AnalyticsExport {
  std::optional<std::filesystem::path> db_path;
  // Empty when `--limit` was not given. The parser applies no cap of its own.
  std::optional<std::uint64_t> limit;
};
struct AnalyticsReset {
  std::optional<std::filesystem::path> db_path;
};
using AnalyticsCommand = std::variant<AnalyticsStatus, AnalyticsSummary, AnalyticsExport, AnalyticsReset>;

struct ProjectConfigStatus {
  std::filesystem::path project;
};
struct ProjectConfigAccept {
  std::filesystem::path project;
  // Kept as typed; parsing checks only that it is valid UTF-8.
  std::string hash;
};
struct ProjectConfigRevoke {
  std::filesystem::path project;
};
using ProjectConfigCommand = std::variant<ProjectConfigStatus, ProjectConfigAccept, ProjectConfigRevoke>;
struct TrustCommand {  // the one variant, `project-config`
  ProjectConfigCommand project_config;
};

struct AnalyticsCmd {
  AnalyticsCommand command;
};
struct InitCmd {
  InitClient client = InitClient::all;
};
struct DaemonCmd {};
struct HookCmd {
  // Empty when `hook` is given without a subcommand, which the parser accepts.
  std::optional<HookEvent> event;
};
struct TrustCmd {
  TrustCommand command;
};
struct UpdateCmd {};
using CliCommand = std::variant<AnalyticsCmd, InitCmd, DaemonCmd, HookCmd, TrustCmd, UpdateCmd>;

struct Cli {
  // Empty when the program is started without arguments.
  std::optional<CliCommand> command;
};

}  // namespace tessarin::cli
