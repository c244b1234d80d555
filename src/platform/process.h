// Child processes started from an argument vector, never through a shell:
// each stream is the null device, this process's own, or a pipe we read.
// A wait with a deadline ends the child with SIGKILL and reaps it, so no
// caller leaves a process or a zombie behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessarin::platform {

enum class StreamMode { Null, Inherit, Capture };

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path; PATH is not searched
  StreamMode in = StreamMode::Null;
  StreamMode out = StreamMode::Inherit;
  StreamMode err = StreamMode::Inherit;
  std::optional<std::filesystem::path> cwd;
  // Captured bytes kept per stream; the rest is read and dropped.
  std::size_t capture_limit = 1 << 20;
};

struct ProcessOutcome {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  bool timed_out = false;  // the deadline passed and the child was killed
  std::string out;
  std::string err;
};

// Starts the child, waits for it until `deadline` (none: for as long as it
// runs), and gathers the captured streams. Past the deadline the child gets
// SIGKILL and is reaped. A program that cannot start is an error.
Result<ProcessOutcome> run_process(const ProcessSpec& spec,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// When the process started, in clock ticks since boot: with the pid it
// names one process for good (a pid is reused, the pair is not). None
// when the process is gone or unreadable.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

}  // namespace tessarin::platform
