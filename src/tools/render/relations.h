// Relation lists: the symbols next to a location, the implementations of a
// trait or interface, and a file's dependents as text, compact text, DOT
// and Mermaid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/file_dependents.h"
#include "live_index/relations/implementations.h"

namespace tessarin::tools::render {

struct SiblingEntry {
  std::string name;
  std::string kind;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct DependentsLimits {
  std::uint64_t max_files = 0;
  std::uint64_t max_refs_per_file = 0;
  std::uint64_t max_total_refs = 0;  // not read by these renderers
};

std::string format_nearby_siblings(const std::vector<SiblingEntry>& siblings, std::uint64_t more);

// At most limit_a x limit_b entries, grouped by trait or interface; the
// entries' lines are already 1-based.
std::string format_implementations(const std::vector<live_index::ImplementationEntry>& entries, std::string_view name,
                                   std::uint64_t limit_a, std::uint64_t limit_b);

std::string format_file_dependents(const std::vector<live_index::FileDependent>& dependents, std::string_view path,
                                   const DependentsLimits& limits);
std::string format_file_dependents_compact(const std::vector<live_index::FileDependent>& dependents,
                                           std::string_view path, const DependentsLimits& limits);
std::string render_dependents_dot(const std::vector<live_index::FileDependent>& dependents, std::string_view path,
                                  std::uint64_t max_files);
std::string render_dependents_mermaid(const std::vector<live_index::FileDependent>& dependents,
                                      std::string_view path, std::uint64_t max_files);

// Every character that is not a letter or digit becomes "_".
std::string mermaid_node_id(std::string_view path);

// Up to three distinct referenced names, and "+n" for the rest.
std::string dependent_edge_label(const live_index::FileDependent& dependent);

}  // namespace tessarin::tools::render
