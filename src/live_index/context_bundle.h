// One definition's context bundle: its body with callers, callees, type
// usages, the custom types it uses and, for a type without callers, its
// implementation blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

}  // namespace tessarin::live_index
