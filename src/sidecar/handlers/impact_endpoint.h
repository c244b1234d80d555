// The impact endpoint: the query reader and the body that re-reads one
// written file, re-indexes it at once and reports what changed. The body is
// the change tools' impact routine with the savings line and the hook
// counters on; a path that leaves the project root is answered as a missing
// file and nothing is read, indexed or counted.
#pragma once

#include <string_view>
#include <variant>

#include "runtime/runtime.h"
#include "sidecar/handlers/queries.h"
#include "tools/change/impact.h"

namespace tessarin::sidecar {

// `path` required and taken as written; `new_file` only "true" or "false".
std::variant<tools::handlers::ImpactQuery, QueryRefusal> deserialize_impact_query(std::string_view query);

// The file read and parse run as one job on `pool` (inline without one).
boost::asio::awaitable<tools::handlers::ImpactResult> handle_impact(const tools::handlers::SidecarContext& state,
                                                                    tools::handlers::ImpactQuery query,
                                                                    runtime::BlockingPool* pool);

}  // namespace tessarin::sidecar
