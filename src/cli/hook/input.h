// What the client's hook writes on standard input, read as one `HookInput`.
// Input that is not exactly one such object (a syntax error, a known member
// of another type or given twice, trailing bytes) is the empty input: the
// hook then fails open instead of guessing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::cli::hook {

struct HookToolInput {
  std::optional<std::string> pattern;
  std::optional<std::string> file_path;
  std::optional<std::string> path;
};

struct HookInput {
  std::optional<std::string> tool_name;
  std::optional<HookToolInput> tool_input;
  std::optional<std::string> cwd;
  std::optional<std::string> prompt;
};

// Beyond this much input the rest is drained unread and the input is empty.
inline constexpr std::size_t kMaxHookInputBytes = std::size_t{16} << 20;

// A client writes its hook input at once and closes the pipe; input still
// open after this long is the empty input, so the hook still fails open.
inline constexpr std::chrono::milliseconds kHookInputTime{2000};

// `null` is absent; unknown members, of any type, are skipped.
HookInput parse_hook_input(std::string_view json_text);

// The lines of `fd` up to its end, the first read error or the first line
// that is not UTF-8, each followed by a line feed. Past the size limit the
// stream is read to its end and nothing is kept; a stream that has not
// ended within `limit` gives nothing either.
std::string read_hook_text(int fd, std::chrono::milliseconds limit = kHookInputTime);

}  // namespace tessarin::cli::hook
