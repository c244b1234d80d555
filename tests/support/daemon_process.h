// Runs the built binary as `tessarin daemon` in a temporary per-user
// folder: waits (bounded) for its port file, collects its log, and ends it
// by pid (SIGINT/SIGTERM, SIGKILL as the last resort) before it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/support.h"

namespace tessarin::testkit {

class DaemonProcess {
 public:
  // `env` adds to (or, with an empty optional, removes from) the daemon's
  // environment; TESSARIN_HOME is `home`.
  DaemonProcess(const std::filesystem::path& home, const std::map<std::string, std::optional<std::string>>& env = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until the port file names a port and that port's /health names
  // this process; false after `limit` or when the process ended first.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends `sig` and waits (bounded) for the exit; the exit code, or -1.
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the exit without signalling.
  int wait_exit(std::chrono::milliseconds limit);
  // The log so far (standard error).
  const std::string& log();
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit);

 private:
  void drain();
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::uint16_t port_ = 0;
  std::string log_;
};

std::string read_text(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);

// The processes running `tessarin daemon` whose environment sets
// TESSARIN_HOME to `home`, as /proc shows them now.
std::set<pid_t> daemons_of(const std::filesystem::path& home);
// Kills each of them and waits (bounded) until none is left.
void kill_daemons_of(const std::filesystem::path& home);

}  // namespace tessarin::testkit
