// The compact repository map: index totals and languages, one line per
// directory of the top two folder levels, and the project's top-level types,
// within 4000 bytes. get_repo_map's compact detail and the sidecar's map
// answer serve it.
#pragma once

#include <string>
#include <variant>

#include "tools/read/shared_steps.h"

namespace tessarin::tools::handlers {

using tools::read_tools::SidecarState;

// A status the sidecar endpoint sends instead of a text.
struct HttpStatus {
  int code = 500;
};

// Always a text here; the status form is the one the endpoint shares.
std::variant<std::string, HttpStatus> build_repo_map(const SidecarState& state);

}  // namespace tessarin::tools::handlers
