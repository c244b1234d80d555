// Helpers shared by the tests: fixture paths, temporary folders, running the
// built executable.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessarin::testkit {

std::filesystem::path fixtures_dir();
std::filesystem::path source_dir();
std::filesystem::path tessarin_binary();
// An executable of that name on PATH, or the empty path.
std::filesystem::path find_on_path(const std::string& exe);

// A fresh folder under the system temp dir, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` (parents created) and returns the full path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or not started
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;
  std::string stdin_data;
  std::filesystem::path cwd;                          // empty: inherit
  std::map<std::string, std::string> env;             // added or replaced
  std::vector<std::string> unset_env;                 // removed
  int timeout_ms = 30000;                             // SIGKILL after this
};

// A started child: its id and our ends of its stdin, stdout and stderr
// pipes (pid -1 when it could not start). SIGPIPE is ignored from then on.
struct Spawned {
  int pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};
// Starts `exe` with opts' args, env and cwd (stdin_data and timeout unused).
// TESSARIN_NO_DAEMON is "1" unless opts name it (in env or unset_env), so
// no test starts the shared daemon by accident.
Spawned spawn_process(const std::filesystem::path& exe, const ProcessOptions& opts);

// Runs `exe` to completion, feeding stdin_data then closing stdin.
ProcessResult run_process(const std::filesystem::path& exe, const ProcessOptions& opts);

// Why the official MCP client cannot run here, empty when it can: node on
// PATH and the SDK fetched into the checkout's node_modules.
std::string sdk_client_missing();
// Runs a client script (a path in the checkout) under node, from the
// checkout so that node resolves the SDK there; `args` follow the script.
ProcessResult run_sdk_script(const std::string& script, const std::vector<std::string>& args,
                             int timeout_ms = 280000);

// The lines of `text` as a command prints them: no empty last line.
std::vector<std::string> output_lines(const std::string& text);

}  // namespace tessarin::testkit
