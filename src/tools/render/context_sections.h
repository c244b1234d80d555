// A symbol's context bundle as one answer: the definition at a verbosity,
// its callers, callees and type usages, the types it uses within the
// budget, and the impl-block tip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/context_bundle.h"
#include "live_index/version/store.h"

namespace tessarin::tools::render {

std::string format_call_list(std::string_view label, const live_index::ContextSection& list);
std::string append_implementation_block_tip(const live_index::ContextBundle& bundle);
std::string format_type_dependency(const live_index::TypeDependency& dep);
std::string format_symbol_context_sections(const live_index::ContextBundle& bundle, std::string_view verbosity,
                                           std::optional<std::uint64_t> budget);

// Every indexed file with a symbol of exactly `name`, in the map's order.
std::vector<std::string> files_defining_name(const live_index::LiveIndex& index, std::string_view name);

}  // namespace tessarin::tools::render
