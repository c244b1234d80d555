// Runs a comparison program (rg, cat, fzf …) from a benchmark and waits for
// it, its standard output sent to /dev/null.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace tessarin::bench {

struct SpawnIo {
  const char* stdin_path = nullptr;  // standard input read from this file
  bool quiet_stderr = false;         // standard error to /dev/null as well
  const char* cwd = nullptr;         // run in this folder
};

// `args[0]` is looked up on PATH unless it holds a '/'. False when the
// program could not be started; `status`, when given, gets its wait status.
inline bool run_to_end(const std::vector<std::string>& args, const SpawnIo& io = {}, int* status = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (io.stdin_path != nullptr) posix_spawn_file_actions_addopen(&actions, 0, io.stdin_path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (io.quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (io.cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, io.cwd);
  pid_t pid = 0;
  bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (started) {
    int waited = 0;
    waitpid(pid, &waited, 0);
    if (status != nullptr) *status = waited;
  }
  return started;
}

// `ctags -R` of `root` into a scratch tag file, timed in seconds; -1 when
// ctags fails. Not into /dev/null: some of ctags' parsers truncate the tag
// file as they go, which fails there and ends the run early with the error.
inline double ctags_recursive_seconds(const std::filesystem::path& root) {
  const std::filesystem::path tags =
      std::filesystem::temp_directory_path() / ("tessarin-bench-tags-" + std::to_string(getpid()));
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  const bool started = run_to_end({"ctags", "-R", "-f", tags.string(), "."}, {nullptr, true, root.c_str()}, &status);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove(tags, ec);
  return started && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace tessarin::bench
