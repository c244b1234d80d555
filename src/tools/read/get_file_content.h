// get_file_content: the raw text of one project file, whole or a window,
// from the index, or from the disk for a file inside the root that the
// index does not hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/core/result_status.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::read_tools {

// Disk reads above this size are refused.
inline constexpr std::uint64_t kMaxDiskReadBytes = 104857600;

// The body: the answer text. `input.path` is normalised in place, so the
// tool method classifies with the path the answer names.
asio::awaitable<std::string> get_file_content(const ToolContext& server, GetFileContentInput& input);

// What the disk holds at a path inside the root, for a file the index does not.
struct DiskRead {
  enum class Kind { Text, Outside, Missing, NotAFile, ReadError };
  Kind kind = Kind::Missing;
  std::string text;  // Text: the content; ReadError: the reason
};
DiskRead read_file_in_repo(const std::filesystem::path& root, std::string_view path);

}  // namespace tessarin::tools::read_tools
