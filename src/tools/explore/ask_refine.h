// The index look of the ask router: a question bound for explore that names
// one trait-like symbol together with words about implementations or types,
// or one indexed symbol in identifier form, is narrowed to that symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/tool_context.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools {

struct SymbolCandidate {
  std::string name;
  std::int32_t score = 0;
  bool operator==(const SymbolCandidate&) const = default;
};

struct RouteNarrowing {
  enum class Kind { Implementations, ExactSymbol };
  Kind kind = Kind::ExactSymbol;
  std::string name;
  bool operator==(const RouteNarrowing&) const = default;
};

// Reads one version of the server's index; nothing for an empty index.
// `stripped` is the trimmed question less one leading article.
std::optional<RouteNarrowing> refine_explanation_route(const ToolContext& server, std::string_view stripped);
std::optional<RouteNarrowing> refine_explanation_route(const live_index::LiveIndex& index, std::string_view stripped);

// The one trait, interface or type named `word` (ASCII case ignored); none
// when there is none or more than one.
std::optional<std::string> find_trait_like_symbol(const live_index::LiveIndex& index, std::string_view word);

// The best-placed of at most five symbols named `word` (ASCII case ignored).
std::optional<SymbolCandidate> pick_best_symbol_by_name(const live_index::LiveIndex& index, std::string_view word);

}  // namespace tessarin::tools
