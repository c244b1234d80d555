// YAML configuration extractor: one Key symbol per mapping key and per leading
// sequence element, located by a line-oriented search, then the CI workflow pass.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsing/config_extractors/mod.h"
#include "parsing/config_extractors/yaml_reader.h"

namespace tessarin::parsing::config_extractors {

std::vector<std::pair<std::size_t, std::size_t>> yaml_item_ranges(std::string_view text, std::size_t range_start,
                                                                  std::size_t range_end);
void walk_yaml_mapping(ExtractionContext& ctx, const YamlValue& mapping, const std::string& path,
                       std::size_t range_start, std::size_t range_end, std::uint32_t depth);
void walk_yaml_sequence(ExtractionContext& ctx, const YamlValue& sequence, const std::string& path,
                        std::size_t range_start, std::size_t range_end, std::uint32_t depth);

// The CI workflow pass over a parsed YAML root; appends to the context's symbols.
void extract_ci_workflow_symbols(const YamlValue& root, ExtractionContext& ctx);

// A scalar's text: strings as they are, numbers in decimal, booleans as words.
std::optional<std::string> yaml_scalar_text(const YamlValue& value);

}  // namespace tessarin::parsing::config_extractors
