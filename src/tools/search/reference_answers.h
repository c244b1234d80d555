// The pieces of a find_references answer: qualified usages the reference
// index missed merged into the groups, the full and compact renderings, and
// the provenance values of references and implementations answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "live_index/relations/implementations.h"
#include "live_index/relations/reference_groups.h"
#include "live_index/relations/references.h"
#include "live_index/version/store.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::search_tools {

struct ResultLimits {
  std::uint64_t limit = 20;         // files
  std::uint64_t max_per_file = 10;  // hits per file
  std::uint64_t max_total = 200;    // limit x max_per_file
};

struct ReferenceSpan {
  std::string path;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const ReferenceSpan&) const = default;
};
struct ReferenceSpanHash {
  std::size_t operator()(const ReferenceSpan& s) const {
    return std::hash<std::string>()(s.path) ^ (std::hash<std::uint64_t>()((std::uint64_t{s.start} << 32) | s.end) * 31);
  }
};
using ReferenceSpanSet = std::unordered_set<ReferenceSpan, ReferenceSpanHash>;

// One occurrence of a name next to "::" in a Rust file.
struct PathQualifiedUsage {
  std::string path;
  std::string line_text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t line = 0;  // 1-based
  bool confident = false;  // in code, not in a comment or string literal
  bool operator==(const PathQualifiedUsage&) const = default;
};

ReferenceSpanSet collect_reference_spans(const std::vector<live_index::ReferenceHit>& hits);

// Every qualified occurrence of `name` in the index's valid UTF-8 Rust files
// (the files whose trigrams can hold the name).
std::vector<PathQualifiedUsage> collect_qualified_usages(std::string_view name, const live_index::LiveIndex& index);

// Adds the usages whose byte range no indexed reference (nor an earlier
// usage) covers, as one-line hits labelled "[qualified-path scan: ...]".
// Reads of a Python property `name` (a method under @property or
// @cached_property in some Python file): `.name` not called, in code. With
// `only_in`, the reads of that one file on `self`.
std::vector<PathQualifiedUsage> collect_property_reads(std::string_view name, const live_index::LiveIndex& index,
                                                       std::optional<std::string_view> only_in = std::nullopt);
// Whether the file at `path` defines `name` as a property, and whether no
// other Python file defines that name at all.
struct PropertyDefinition {
  bool property = false;
  bool only_definition = false;
};
PropertyDefinition python_property_definition(const live_index::LiveIndex& index, std::string_view path,
                                              std::string_view name);
// Adds the reads as references labelled "[property read]".
void merge_property_reads(live_index::GroupedReferences& groups, std::vector<PathQualifiedUsage> reads,
                          ReferenceSpanSet& spans);

void merge_qualified_usages(live_index::GroupedReferences& groups, std::vector<PathQualifiedUsage> usages,
                            ReferenceSpanSet& spans);

std::string format_reference_groups(const live_index::GroupedReferences& groups, std::string_view name,
                                    const ResultLimits& limits);
std::string format_reference_groups_compact(const live_index::GroupedReferences& groups, std::string_view name,
                                            const ResultLimits& limits);

std::string_view reference_match_type(const FindReferencesInput& input, std::string_view mode);
std::string reference_scope(const FindReferencesInput& input, std::string_view mode);
std::string reference_completeness(const live_index::GroupedReferences& groups, const ResultLimits& limits);

// "partial" when a listed path is an indexed file with a parse diagnostic.
std::string_view parse_state_of_paths(const live_index::LiveIndex& index, const std::vector<std::string_view>& paths);
std::string_view parse_state_of_result_paths(const live_index::LiveIndex& index,
                                             const live_index::GroupedReferences& groups);
std::string_view parse_state_of_implementations(const live_index::LiveIndex& index,
                                                const std::vector<live_index::ImplementationEntry>& hits);

std::string reference_anchors(const live_index::GroupedReferences& groups);
std::string implementation_anchors(const std::vector<live_index::ImplementationEntry>& hits);
std::string implementation_completeness(std::uint64_t count, std::uint64_t file_cap, std::uint64_t per_file_cap);

// A Class, Struct or Enum symbol named exactly `name` / any symbol so named.
bool name_defined_as_type(const live_index::LiveIndex& index, std::string_view name);
bool name_defined_anywhere(const live_index::LiveIndex& index, std::string_view name);

}  // namespace tessarin::tools::search_tools
