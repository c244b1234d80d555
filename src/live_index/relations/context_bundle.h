// One definition's context bundle: its body with callers, callees, type
// usages, the custom types it uses and, for a type without callers, its
// implementation blocks.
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

struct ContextEntry {
  std::string name;  // qualified name when the reference has one
  std::string path;  // empty when not located in the project
  std::optional<std::string> enclosing;  // "in {kind} {name}"
  std::uint64_t count = 1;
  std::uint32_t line = 0;  // 1-based
};

struct ContextSection {
  std::vector<ContextEntry> entries;
  std::uint64_t total = 0;
  std::uint64_t omitted = 0;
  std::uint64_t unique = 0;
};

struct TypeDependency {
  std::string name;
  std::string kind;
  std::string path;
  std::string body;
  std::uint32_t line_start = 0;  // 0-based
  std::uint32_t line_end = 0;
  std::uint8_t depth = 0;  // 0 for a type the symbol uses directly
};

struct ImplBlock {
  std::string name;
  std::string path;
  std::uint32_t line = 0;  // 1-based
};

struct ContextBundle {
  std::string path;
  std::string body;
  std::string kind;
  ContextSection callers;
  ContextSection callees;
  ContextSection type_usages;
  std::vector<TypeDependency> dependencies;
  std::vector<ImplBlock> impl_blocks;
  std::uint32_t line_start = 0;  // 0-based
  std::uint32_t line_end = 0;
  std::uint64_t byte_count = 0;
  // Same-name calls left out as another definition's, by the caller rule.
  std::uint64_t ambiguous_callers = 0;
};

// Why a selector gave no definition.
struct SelectorFileNotFound {
  std::string path;
};
struct SelectorAmbiguous {
  std::string path;
  std::string name;
  std::vector<std::uint32_t> candidates;  // 0-based start rows
};
struct SelectorSymbolNotFound {
  std::string path;
  std::vector<std::string> symbol_names;  // every symbol of the file, in stored order
  std::string name;
};
template <typename Found>
using SelectorOutcome = std::variant<SelectorFileNotFound, SelectorAmbiguous, SelectorSymbolNotFound, Found>;
using ContextBundleOutcome = SelectorOutcome<ContextBundle>;

inline constexpr std::size_t kMaxReferenceEntries = 20;
inline constexpr std::size_t kMaxCalleeEntries = 30;

// The first 20 hits as rows, in the given order, with totals over all.
ContextSection resolve_reference_sites(const LiveIndex& index, std::span<const ReferenceHit> hits);

ContextBundleOutcome build_context_bundle(const LiveIndex& index, const std::string& path, std::string_view name,
                                          std::optional<std::string_view> kind,
                                          std::optional<std::uint32_t> symbol_line);
// The same with the importer hits of `path`, computed once by the caller.
ContextBundleOutcome build_context_bundle(const LiveIndex& index, const std::string& path, std::string_view name,
                                          std::optional<std::string_view> kind,
                                          std::optional<std::uint32_t> symbol_line,
                                          std::span<const ReferenceHit> importers);

}  // namespace tessarin::live_index
