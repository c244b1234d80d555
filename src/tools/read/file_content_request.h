// get_file_content before any file is touched: the offset/limit aliases and
// the validation that refuses a request or names its one read kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tools/core/tool_inputs.h"
#include "tools/render/file_views.h"

namespace tessarin::tools::read_tools {

// A validated request: exactly one read kind's fields are filled in.
struct FileContentRequest {
  std::string path;
  std::optional<std::string> around_match;   // trimmed
  std::optional<std::string> around_symbol;  // trimmed
  std::optional<std::string> mode;           // inferred name, or the caller's text
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;
  std::optional<std::uint32_t> around_line;
  std::optional<std::uint32_t> match_occurrence;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::uint32_t> context_lines;
  std::optional<std::uint32_t> chunk_index;
  std::optional<std::uint32_t> max_lines;
  bool show_line_numbers = false;
  bool header = false;
  bool explicit_mode = false;
  bool operator==(const FileContentRequest&) const = default;
};

// Turns offset/limit into start_line/end_line; a refusal text leaves the
// input as it was.
std::optional<std::string> check_offset_limit_aliases(GetFileContentInput& input);

// A request, or the refusal text. Needs neither the index nor the file.
std::variant<FileContentRequest, std::string> validate_get_file_content_request(const GetFileContentInput& input);

// The given parameters among the twelve the mode messages list.
std::string present_parameter_names(const GetFileContentInput& input);

// The renderers' view of a request.
render::FileViewOptions file_view_options(const FileContentRequest& request);

}  // namespace tessarin::tools::read_tools
