// A symbol's located body at a verbosity, as get_symbol_context shows its
// definition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live_index/version/store.h"

namespace tessarin::tools {

// "{body}\n[{kind}, {path}:{first}-{last}]" plus the adaptive note when
// the body stepped down; none when the selector resolves to no single
// symbol or its text is not readable UTF-8.
std::optional<std::string> render_symbol_body_with_verbosity(const live_index::IndexedFile& file, std::string_view name,
                                                             std::optional<std::string_view> kind,
                                                             std::optional<std::uint32_t> symbol_line,
                                                             std::string_view verbosity,
                                                             std::optional<std::uint64_t> budget);

}  // namespace tessarin::tools
