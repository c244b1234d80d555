/*
 * Runs the update as a chain of step functions that run_update_command calls in order. Only the
 * install and verify steps return a Result, and an error from either ends the chain; the other
 * steps report through say() or stay silent, and the run still counts as a success. The npm path
 * found by the install step is handed on to the shadow step, while the launcher is looked up on
 * PATH again at each use, because the install may have changed which copy is found.
 */
#include "cli/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "daemon/client/health_probe.h"
#include "daemon/client/stop.h"
#include "install/path_shadow.h"
#include "install/runtime_files.h"
#include "install/sidecar_files.h"
#include "install/version.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tessarin::cli {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using daemon::client::DaemonStopKind;

namespace {

constexpr std::string_view kNpm = "npm";
constexpr std::string_view kLauncher = "tessarin";
// Bounds the registry lookup in verify_step, which falls back to a weaker check when no answer
// comes.
constexpr std::chrono::seconds kRegistryTimeout{3};
// Bare names looked for in the bin folder under the tessarin home; leftovers_step touches nothing
// else there.
constexpr std::string_view kLeftovers[] = {"tessarin.exe", "tessarin", "tessarin.version", "tessarin-desktop.cmd"};

// Both the child's arguments and the command quoted in errors come from here, so the text shown
// matches what ran. On x64 the last argument is "tessarin-linux-x64@latest", naming the platform
// package beside the main one.
std::array<std::string, 4> install_args() {
  return {"install", "-g", "tessarin@latest", fmt::format("{}@latest", kPlatformPackage)};
}

// One write a message; with stderr gone nothing can report the rest.
void say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    // A signal can interrupt the write before any byte went out; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", platform::errno_text(err), err); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on the output so far, not on the index: "a" and "b" with ", " give "a,
    // b", and an empty list gives an empty string.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The daemon client's probe: the listener must be this user's, and every
// failure is no answer.
daemon::client::HealthProbe health_probe() {
  return [](std::uint16_t port) { return daemon::client::probe_daemon_health(port); };
}

// Drives the asynchronous stop to its end on a private io_context, so the caller sees a plain
// blocking call. None means there is nothing to tell: no daemon was running, or the attempt
// failed, which does not hold up the update.
std::optional<std::string> daemon_note() {
  std::optional<Result<daemon::client::DaemonStopOutcome>> outcome;
  try {
    asio::io_context ctx(1);
    // The coroutine writes to outcome by reference, which is sound because ctx.run() returns
    // within this frame. An exception inside it goes to the completion handler, which drops it,
    // and outcome then stays empty.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          outcome.emplace(co_await daemon::client::stop_daemon_for_update(health_probe()));
        },
        [](std::exception_ptr) {});
    ctx.run();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!outcome || !outcome->ok()) return std::nullopt;
  const daemon::client::DaemonStopOutcome& stop = outcome->value();
  switch (stop.kind) {
    case DaemonStopKind::Stopped:
      return fmt::format("daemon (pid {})", stop.pid);
    case DaemonStopKind::StillRunning:
      return fmt::format(
          "daemon (pid {}) did NOT stop in time — left discoverable; rerun update or stop it manually", stop.pid);
    case DaemonStopKind::OwnershipCheckFailed:
      return std::string("daemon left running (failed ownership safety check)");
    case DaemonStopKind::NotRunning:
      break;
  }
  return std::nullopt;
}

void stop_daemon_step() {
  std::vector<std::string> notes;
  if (auto note = daemon_note()) notes.push_back(std::move(*note));
  // A relative path, so the sidecar record looked at is the one in the folder the command was
  // started from.
  const fs::path data_folder(".tessarin");
  // Only a record judged Dead is removed; in any other state the files stay.
  if (install::inspect_sidecar_status(data_folder, "127.0.0.1").state == install::SidecarState::Dead) {
    install::remove_sidecar_files(data_folder);
    notes.emplace_back("cleared a stale sidecar record");
  }
  say(notes.empty() ? std::string("tessarin update: no running daemon found.\n")
                    : fmt::format("tessarin update: stopped {}.\n", join(notes, ", ")));
}

void prune_step() {
  auto home = install::tessarin_home_dir();
  if (!home) return;
  const install::VersionsMap record = install::read_versions_file(*home);
  const install::VersionsMap pruned = install::prune_stale_versions(record);
  // Sizes are compared, not contents, so this relies on pruning only ever dropping entries. It
  // also keeps the subtraction below from reaching zero, and skips a needless rewrite of the
  // record.
  if (pruned.size() == record.size()) return;
  const std::size_t removed = record.size() - pruned.size();
  // Completes the stem "entr" in both messages: 1 removed gives "entry", 3 give "entries".
  const char* plural = removed == 1 ? "y" : "ies";
  // A record that could not be written (a full disk, an unsafe folder) still
  // holds the entries: saying they went would be untrue.
  if (auto written = install::write_versions_file(*home, pruned); !written) {
    say(fmt::format("tessarin update: could not prune {} stale version-registry entr{}: {}\n", removed, plural,
                    written.error().message()));
    return;
  }
  say(fmt::format("tessarin update: pruned {} stale version-registry entr{}\n", removed, plural));
}

platform::ProcessSpec child(const fs::path& program, std::vector<std::string> args, platform::StreamMode streams) {
  platform::ProcessSpec spec;
  spec.argv.push_back(program.string());
  for (auto& a : args) spec.argv.push_back(std::move(a));
  // A child whose output is captured gets no stdin, so it cannot sit waiting for input nobody
  // knows it wants; only an inheriting child, such as the npm install, keeps the terminal.
  spec.in = streams == platform::StreamMode::Inherit ? platform::StreamMode::Inherit : platform::StreamMode::Null;
  spec.out = streams;
  spec.err = streams;
  return spec;
}

// Returns the npm path that ran, so that shadow_step later asks the same npm for its prefix. A
// program missing from PATH is reported in the same form as one that could not be started, using
// ENOENT.
Result<fs::path> install_step(const std::string& command_text) {
  auto npm = install::find_program_on_path(kNpm);
  if (!npm) return Error::wrap(fmt::format("failed to start `{}`", command_text), Error(os_error_text(ENOENT)));
  auto args = install_args();
  auto spec = child(*npm, {args.begin(), args.end()}, platform::StreamMode::Inherit);
  spec.cwd = install::npm_working_folder();
  auto ran = platform::run_process(spec);
  if (!ran) return Error::wrap(fmt::format("failed to start `{}`", command_text), ran.error());
  // The message says the registry was already pruned, which holds only while prune_step runs
  // before this step.
  if (ran->exit_code != 0)
    return Error(fmt::format(
        "tessarin update failed: `{}` exited unsuccessfully.\nOn Windows this is usually a running tessarin or MCP "
        "client (Cursor, Claude) holding the binary (EBUSY). Close your MCP clients and rerun `tessarin update`. (The "
        "version registry was already pruned.)",
        command_text));
  return *npm;
}

Error incomplete_install(std::string_view reported, std::string_view expected) {
  return Error(fmt::format(
      "tessarin update incomplete: npm reported success but `tessarin --version` still reports {}, behind {}. The "
      "resolved `tessarin` is not the one just installed. Likely causes:\n"
      "  - stale nested platform package — retry: npm install -g tessarin@latest {}@latest --force\n"
      "  - a PATH-shadowing install — run `which -a tessarin`; a root /usr/local copy can win over your npm prefix\n"
      "  - on WSL, a Windows npm prefix bleeding in via /mnt — put your Linux npm prefix bin ahead of /usr/local and "
      "/mnt on PATH\n"
      "  - on Windows, a running tessarin can lock its own .exe — run the npm install from a separate shell",
      reported, expected, kPlatformPackage));
}

// Judges the install by what the launcher prints, not by its exit code. A launcher that cannot be
// found or started gives only a warning and success, so the later steps still run; one that runs
// without naming a version, or names one that is too old, is an error.
Result<void> verify_step() {
  std::optional<platform::ProcessOutcome> ran;
  if (auto launcher = install::find_program_on_path(kLauncher)) {
    auto spec = child(*launcher, {"--version"}, platform::StreamMode::Capture);
    spec.cwd = install::npm_working_folder();
    if (auto r = platform::run_process(spec)) ran = std::move(*r);
  }
  if (!ran) {
    say("tessarin update: WARNING — could not run `tessarin --version` to verify the result (the npm prefix bin may "
        "not be on PATH). The install ran; confirm with `tessarin --version`.\n");
    return ok_result();
  }
  const LauncherReport report = read_launcher_report(ran->out, ran->err);
  if (!report.version)
    return Error(fmt::format(
        "tessarin update incomplete: the freshly-installed `tessarin` launcher could not resolve a native binary. "
        "Launcher reported:\n  {}\nThis is usually a stale/missing platform package or a WSL Windows-prefix bleed. "
        "Try: npm install -g tessarin@latest {}@latest --force; on WSL, ensure your Linux npm prefix bin is on PATH "
        "ahead of /usr/local and /mnt.",
        report.complaint, kPlatformPackage));
  const std::string& reported = *report.version;
  if (auto latest = install::fetch_latest_version(kRegistryTimeout)) {
    // Only a registry version newer than the reported one fails; an equal or older one passes.
    if (install::version_is_newer(*latest, reported)) return incomplete_install(reported, *latest);
    say(fmt::format("tessarin update complete — `tessarin --version` now reports {}.\n", reported));
    return ok_result();
  }
  // Without the registry, the version built into this running program is the lowest acceptable
  // answer. Passing shows only that the launcher is not behind it, so the message does not claim
  // the latest.
  if (install::version_is_newer(install::kVersion, reported)) return incomplete_install(reported, install::kVersion);
  say(fmt::format(
      "tessarin update: `tessarin --version` reports {} (could not reach the npm registry to confirm it is the very "
      "latest).\n",
      reported));
  return ok_result();
}

// Advice only: if npm cannot tell its prefix, the step ends silently and the update goes on.
void shadow_step(const fs::path& npm) {
  auto spec = child(npm, {"prefix", "-g"}, platform::StreamMode::Capture);
  spec.cwd = install::npm_working_folder();
  auto ran = platform::run_process(spec);
  if (!ran || ran->exit_code != 0) return;
  // npm ends its output with a newline, which would otherwise become part of the path. A prefix of
  // "/usr/local" leads to "/usr/local/bin/tessarin" below.
  const std::string prefix(text::trim(text::decode_utf8_lossy(ran->out)));
  if (prefix.empty()) return;
  // npm's POSIX layout keeps global launchers in <prefix>/bin.
  const fs::path installed = fs::path(prefix) / "bin" / std::string(kLauncher);
  if (auto shadow = install::diagnose_path_shadow(installed.string()))
    say(install::format_install_drift_warnings(*shadow) + "\n");
}

// True only if the launcher was found, started and exited with 0. The caller removes the old
// leftovers on true alone, since clients not yet moved over may still point at them.
bool reregister_step() {
  bool done = false;
  if (auto launcher = install::find_program_on_path(kLauncher)) {
    auto spec = child(*launcher, {"init", "--client", "all"}, platform::StreamMode::Inherit);
    auto ran = platform::run_process(spec);
    done = ran && ran->exit_code == 0;
  }
  say(done ? "tessarin update: re-registered all MCP clients onto the new binary.\n"
           : "tessarin update: client re-registration did not complete — run `tessarin init --client all` manually. "
             "Leaving the durable-install leftovers in place until then.\n");
  return done;
}

void leftovers_step() {
  auto home = install::tessarin_home_dir();
  if (!home) return;
  const fs::path folder = *home / "bin";
  std::optional<fs::path> running;
  // Resolved through links so that it can be compared with each candidate; it stays empty if the
  // path cannot be resolved.
  if (auto exe = platform::current_exe()) {
    std::error_code ec;
    fs::path c = fs::canonical(*exe, ec);
    if (!ec) running = std::move(c);
  }
  std::vector<std::string> removed;
  for (std::string_view name : kLeftovers) {
    const fs::path candidate = folder / std::string(name);
    struct stat st {};
    // lstat looks at a link itself, so a link whose target is gone is still found and can be
    // removed.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (running) {
      std::error_code ec;
      const fs::path c = fs::canonical(candidate, ec);
      // Keeps the file this process runs from, and also a link that leads to it.
      if (!ec && c == *running) continue;
    }
    // Only a file or a link goes; a folder of that name is not ours to empty.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // Unlinking a link leaves its target alone. A name that could not be removed is just missing
    // from the message.
    if (::unlink(candidate.c_str()) == 0) removed.emplace_back(name);
  }
  if (removed.empty()) return;
  say(fmt::format("tessarin update: removed retired durable-install leftover(s) from {}: {}\n", folder.string(),
                  join(removed, ", ")));
}

}  // namespace

std::string format_npm_command(const std::array<std::string, 4>& install_args) {
  std::string out(kNpm);
  for (const auto& a : install_args) out += " " + a;
  return out;
}

// A version on stdout wins whatever stderr holds, and complaint then stays empty. With stderr "
// \nfail\n" the first line trims to nothing, pos moves to 2, and the second line gives "fail".
LauncherReport read_launcher_report(std::string_view out, std::string_view err) {
  LauncherReport report;
  report.version = install::version_in_output(out);
  if (report.version) return report;
  // The local shares its name with the text namespace, but a name before :: is looked up only
  // among namespaces and types, so text::trim below still works.
  const std::string text = text::decode_utf8_lossy(err);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack a newline; it then ends at the text's end, and pos lands past it,
    // which stops the loop.
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = text::trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.empty()) {
      report.complaint = std::string(line);
      return report;
    }
  }
  report.complaint = "launcher produced no version output";
  return report;
}

Result<void> run_update_command() {
  const std::string command_text = format_npm_command(install_args());
  stop_daemon_step();
  prune_step();
  auto npm = install_step(command_text);
  if (!npm) return npm.error();
  if (auto verified = verify_step(); !verified) return verified;
  shadow_step(*npm);
  // The new version is installed and verified by now, so a failed re-registration still returns
  // success and only skips the cleanup.
  if (!reregister_step()) return ok_result();
  leftovers_step();
  return ok_result();
}

}  // namespace tessarin::cli
