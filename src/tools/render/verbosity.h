// A symbol's text at one of four verbosities ("full", "compact",
// "signature", "summary"), stepping down on its own when a full body would
// take more than a share of the caller's token budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::tools::render {

struct RenderedBody {
  std::string text;
  std::string verbosity;  // the level that produced the text
};

std::string extract_signature(std::string_view text);
std::optional<std::string> first_doc_line(std::string_view text);
std::string render_at_verbosity(std::string_view text, std::string_view verbosity);
RenderedBody apply_verbosity(std::string_view text, std::string_view verbosity, std::optional<std::uint64_t> budget,
                             double budget_factor);

}  // namespace tessarin::tools::render
