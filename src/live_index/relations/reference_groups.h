// What a references answer shows: per referencing file, in path order, each
// reference with its neighbouring lines and the symbol that encloses it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live_index/relations/references.h"

namespace tessarin::live_index {

struct ContextLine {
  std::string text;  // without its line ending
  std::uint64_t line = 0;  // 1-based
  bool is_match = false;
  std::optional<std::string> enclosing;  // "  [in fn load]", on the match line only
  bool operator==(const ContextLine&) const = default;
};

struct ReferenceGroup {
  std::string path;
  std::vector<std::vector<ContextLine>> hits;  // one context per reference, in input order
};

struct GroupedReferences {
  std::vector<ReferenceGroup> groups;  // ascending path
  std::uint64_t total_references = 0;  // every input hit
  std::uint64_t total_files = 0;       // distinct paths among every input hit
  std::uint64_t builtin_filtered = 0;  // hits of the name left out as a builtin type name
  std::uint64_t ambiguous = 0;         // selector mode: same-name hits left out as another definition's
};

// Expands at most `cap` hits (in input order) whose file is still indexed.
GroupedReferences group_references_by_file(const LiveIndex& index, std::span<const ReferenceHit> hits,
                                           std::uint64_t cap);

GroupedReferences find_name_references(const LiveIndex& index, std::string_view name,
                                       std::optional<std::string_view> kind_word, std::uint64_t cap);

// The grouped references of the definition a selector names, or the
// selector's failure message unchanged.
std::variant<GroupedReferences, std::string> find_selector_references(
    const LiveIndex& index, const std::string& path, std::string_view name, std::optional<std::string_view> symbol_kind,
    std::optional<std::uint32_t> symbol_line, std::optional<std::string_view> kind_word, std::uint64_t cap);

}  // namespace tessarin::live_index
