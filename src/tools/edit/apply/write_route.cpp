/*
 * Hands routing requests and after-write notices to the feature hook registry, and renders a
 * finished route as text.
 */
#include "tools/edit/apply/write_route.h"

#include <fmt/format.h>

namespace tessarin::tools::edit {

Result<WriteRoute> route_write_through_hooks(const WriteRouteRequest& request) {
  return live_index::feature_hook_registry().route(request);
}

void notify_hooks_after_write(const WriteRouteRequest& request, const std::filesystem::path& written_path) {
  live_index::feature_hook_registry().notify(request, written_path);
}

std::string format_worktree_route_lines(const std::optional<std::string>& working_directory, const WriteRoute& route) {
  // Without a working directory the result is empty, so appending it adds nothing; otherwise the
  // leading newline separates it from earlier text.
  if (!working_directory) return {};
  return fmt::format("\nworking_directory: {}\nrerouted: {}\nwrote_to: {}\nindexed_path: {}", *working_directory,
                     route.rerouted ? "true" : "false", route.wrote_to.string(), route.indexed_path.string());
}

}  // namespace tessarin::tools::edit
