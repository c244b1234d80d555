#include "main/entry.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/commands/trust.h"
#include "daemon/server.h"
#include "install/version.h"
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

Result<void> not_available(std::string_view command) {
  return Error(fmt::format("the `{}` command is not available in this build", command));
}

// The shared daemon on a multi-threaded runtime that lives until the process
// ends: a request still running past the shutdown bound is abandoned.
[[noreturn]] void run_daemon_command() {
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
  // The server records it once its first answer is on its way.
  const bool serving = parsed.kind != cli::ParseOutcome::Kind::print_and_exit && !parsed.cli.command;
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
  if (std::holds_alternative<cli::HookCmd>(cmd)) {
    // The hook never fails its client: it says why on stderr and ends with 0.
    write_all(stderr, format_error_report(not_available("hook").error()));
    return 0;
  }
  if (std::holds_alternative<cli::AnalyticsCmd>(cmd)) return finish(not_available("analytics"));
  if (std::holds_alternative<cli::InitCmd>(cmd)) return finish(not_available("init"));
  if (std::holds_alternative<cli::DaemonCmd>(cmd)) run_daemon_command();
  if (const auto* trust = std::get_if<cli::TrustCmd>(&cmd)) {
    auto printed = cli::run_trust_command(trust->command);
    if (!printed) return finish(printed.error());
    write_all(stdout, *printed);
    return 0;
  }
  return finish(not_available("update"));
}

}  // namespace tessarin::main
