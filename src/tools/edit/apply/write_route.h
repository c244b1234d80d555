// Where an edit's write goes and who hears of it: the process-wide feature
// hooks, asked once per file before the write and told after it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "live_index/version/feature_hooks.h"

namespace tessarin::tools::edit {

using live_index::WriteRoute;
using live_index::WriteRouteRequest;

// The last registered routing hook's answer (identity when none routes). An
// error's message is the text to report; nothing is written for that file.
Result<WriteRoute> route_write_through_hooks(const WriteRouteRequest& request);

// Every hook's after_write, in registration order; only after a successful
// write and its re-index.
void notify_hooks_after_write(const WriteRouteRequest& request, const std::filesystem::path& written_path);

// Empty without a working directory; otherwise four lines, each after a line
// break, so the caller appends them to its last line.
std::string format_worktree_route_lines(const std::optional<std::string>& working_directory, const WriteRoute& route);

}  // namespace tessarin::tools::edit
