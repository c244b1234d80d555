#include "main/entry.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "analytics/command.h"
#include "cli/command_line.h"
#include "cli/commands/trust.h"
#include "cli/hook/command.h"
#include "cli/init/command.h"
#include "cli/update.h"
#include "daemon/server.h"
#include "install/version.h"
#include "platform/memory.h"
#include "runtime/runtime.h"

namespace tessarin::main {
namespace {

void write_all(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int print_version_report() {
  auto latest = install::fetch_latest_version(std::chrono::milliseconds(1500));
  std::string out = fmt::format("tessarin {}\n", install::kVersion);
  if (latest && install::version_is_newer(*latest, install::kVersion))
    out += fmt::format("Update available: {} (run `tessarin update`)\n", *latest);
  write_all(stdout, out);
  return 0;
}

int finish(const Result<void>& r) {
  if (r.ok()) return 0;
  write_all(stderr, format_error_report(r.error()));
  return 1;
}

// The shared daemon on a multi-threaded runtime that lives until the process
// ends: a request still running past the shutdown bound is abandoned.
[[noreturn]] void run_daemon_command(const std::vector<std::string>& args) {
  // Its projects come and go for as long as it runs: what a closed one held
  // must leave the resident size with it.
  platform::restart_with_long_lived_allocator(args);
  auto* rt = new runtime::Runtime(0);
  Result<void> r;
  try {
    r = rt->block_on(daemon::run_daemon());
  } catch (const std::exception& e) {
    r = Error(e.what());
  }
  const int code = finish(r);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

analytics::AnalyticsRequest analytics_request(const cli::AnalyticsCommand& command) {
  using analytics::AnalyticsMode;
  return std::visit(
      [](const auto& c) -> analytics::AnalyticsRequest {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::AnalyticsExport>) return {AnalyticsMode::Export, c.db_path, c.limit};
        if constexpr (std::is_same_v<T, cli::AnalyticsSummary>) return {AnalyticsMode::Summary, c.db_path, {}};
        if constexpr (std::is_same_v<T, cli::AnalyticsReset>) return {AnalyticsMode::Reset, c.db_path, {}};
        return {AnalyticsMode::Status, c.db_path, {}};
      },
      command);
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) return out + "    " + causes[0] + "\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string cause = causes[i];
    std::string indented;
    for (char c : cause) {
      indented.push_back(c);
      if (c == '\n') indented += "       ";
    }
    out += fmt::format("{:>5}: {}\n", i, indented);
  }
  return out;
}

int run_entry(const std::vector<std::string>& args) {
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
    install::record_running_version();
    return print_version_report();
  }

  cli::ParseOutcome parsed = cli::parse_command_line(args);
  const cli::HookCmd* hook = parsed.kind == cli::ParseOutcome::Kind::print_and_exit || !parsed.cli.command
                                 ? nullptr
                                 : std::get_if<cli::HookCmd>(&*parsed.cli.command);
  if (hook != nullptr) {
    // The hook runs on every agent read: it neither records the version
    // (each other command does) nor tears down the statics on its way out.
    // It never fails its client: whatever happens, it ends with 0.
    cli::hook::run_hook_command(hook->event);
    std::_Exit(0);
  }
  // The server records it once its first answer is on its way, the daemon
  // once it serves.
  const bool serving = parsed.kind != cli::ParseOutcome::Kind::print_and_exit &&
                       (!parsed.cli.command || std::holds_alternative<cli::DaemonCmd>(*parsed.cli.command));
  if (!serving) install::record_running_version();
  if (parsed.kind == cli::ParseOutcome::Kind::print_and_exit) {
    write_all(parsed.to_stderr ? stderr : stdout, parsed.text);
    return parsed.exit_code;
  }
  if (!parsed.cli.command) {
    // Background work (a cold build, say) is abandoned with the process
    // rather than awaited: the session has already shut down in order.
    int code = finish(run_mcp_server());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  const cli::CliCommand& cmd = *parsed.cli.command;
  if (const auto* a = std::get_if<cli::AnalyticsCmd>(&cmd)) {
    return finish(analytics::run_analytics_command(analytics_request(a->command)));
  }
  if (const auto* init = std::get_if<cli::InitCmd>(&cmd)) {
    // Every file it wrote is flushed and renamed by now: the statics' clean-up
    // would only touch, page by page, parts of the program init never used.
    const int code = finish(cli::init::run_init(init->client));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  if (std::holds_alternative<cli::DaemonCmd>(cmd)) run_daemon_command(args);
  if (const auto* trust = std::get_if<cli::TrustCmd>(&cmd)) {
    auto printed = cli::run_trust_command(trust->command);
    if (!printed) return finish(printed.error());
    write_all(stdout, *printed);
    return 0;
  }
  return finish(cli::run_update_command());
}

}  // namespace tessarin::main
