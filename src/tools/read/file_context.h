// The file-context view: a file's outline, imports, consumers, most used
// symbols and git activity under the provenance footer. get_file_context
// and the sidecar's outline answers are made here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/read/shared_steps.h"

namespace tessarin::tools::handlers {

using tools::read_tools::SidecarState;

struct OutlineQuery {
  std::optional<std::uint64_t> max_tokens;
  std::string path;  // as the index keys it
  std::optional<std::vector<std::string>> sections;
};

struct NotFound {
  int status = 404;
};

// False when the freshness guard re-read the file from disk or failed to;
// true otherwise, also when no check can run. A path that resolves outside
// the root (a link out included) is never re-read: at most its entry is
// stat'ed, to see that it is the unchanged indexed file.
bool check_path_freshness(const SidecarState& state, std::string_view path);
// The same answer when it needs no guard (one lstat at most), else null.
std::optional<bool> freshness_without_guard(const SidecarState& state, std::string_view path);

std::string format_sidecar_provenance(std::string_view match_type, bool fresh, std::string_view parse_state,
                                      std::string_view completeness, std::string_view scope,
                                      std::string_view evidence);

// The answer text, or the 404 status for a path the index does not hold.
std::variant<std::string, NotFound> render_file_context(const SidecarState& state, OutlineQuery query,
                                                        bool show_saved_line, bool count_fire);

// render_file_context's text when it is kept for the current version and
// the file needs no re-read, counted the same; else null (nothing counted).
// It never waits: no guard runs and nothing is rendered.
std::optional<std::string> kept_file_context(const SidecarState& state, const OutlineQuery& query,
                                             bool show_saved_line, bool count_fire);

// "critical", "hot", "warm", "cool" or "frozen" by the churn score.
std::string_view heat_level(float churn);

}  // namespace tessarin::tools::handlers
