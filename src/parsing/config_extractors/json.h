// JSON (with comments) configuration extractor: one Key symbol per object key
// and per leading array element, located again in the raw text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsing/config_extractors/json_reader.h"
#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {

using JsonRange = std::pair<std::size_t, std::size_t>;

std::string blank_json_comments(std::string_view text);
std::vector<JsonRange> json_element_ranges(std::string_view text, std::size_t range_start, std::size_t range_end);
void walk_json_object(ExtractionContext& ctx, const JsonValue& object, const std::string& path, std::uint32_t depth);
void walk_json_array(ExtractionContext& ctx, const JsonValue& array, const std::string& path, std::size_t range_start,
                     std::size_t range_end, std::uint32_t depth);

}  // namespace tessarin::parsing::config_extractors
