#include "live_index/relations/type_dependencies.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "live_index/relations/references.h"

namespace tessarin::live_index {
namespace {

using parsing::ReferenceKind;
using parsing::ReferenceRecord;
using parsing::SymbolKind;
using parsing::SymbolRecord;

bool within_rows(const ReferenceRecord& r, const SymbolRecord& s) {
  return r.line_start >= s.line_start && r.line_end <= s.line_end;
}

struct Definition {
  std::string_view path;
  const IndexedFile* file = nullptr;
  const SymbolRecord* symbol = nullptr;
};

// A top-level type definition of the name whose range lies in its file.
std::optional<Definition> resolve_type(const LiveIndex& index, const std::string& name) {
  std::optional<Definition> out;
  const RefList* list = index.type_definitions_by_name.find(name);
  if (list == nullptr) return out;
  // Of several files defining the name, the least path wins: the maps'
  // own order depends on the history of updates and must not show.
  for_each_listed_symbol(index, *list, [&](std::string_view path, const IndexedFile& f, const SymbolRecord& s) {
    if ((!out || path < out->path) && s.name == name && s.depth == 0 && is_type_definition_kind(s.kind) &&
        s.byte_end <= f.content.size() && s.byte_start <= s.byte_end)
      out = Definition{path, &f, &s};
  });
  return out;
}

}  // namespace

std::vector<TypeDependency> walk_type_dependencies(const LiveIndex& index, const IndexedFile& file,
                                                   const SymbolRecord& symbol, std::string_view name) {
  std::unordered_set<std::string> direct;
  for (const ReferenceRecord& r : file.references) {
    if (r.kind == ReferenceKind::TypeUsage && within_rows(r, symbol) && r.name != name) direct.insert(r.name);
  }
  std::vector<std::pair<std::string, std::uint8_t>> stack;
  for (const std::string& n : direct) stack.emplace_back(n, 0);
  std::unordered_set<std::string> visited;
  std::vector<TypeDependency> found;
  while (!stack.empty()) {
    auto [n, depth] = std::move(stack.back());
    stack.pop_back();
    if (visited.contains(n) || found.size() >= kMaxTypeDependencies) continue;
    visited.insert(n);
    const auto def = resolve_type(index, n);
    if (!def) continue;
    const SymbolRecord& d = *def->symbol;
    std::string body = text::decode_utf8_lossy(
        std::string_view(def->file->content).substr(d.byte_start, d.byte_end - d.byte_start));
    if (depth < 2) {
      for (const ReferenceRecord& r : def->file->references) {
        if (r.kind == ReferenceKind::TypeUsage && within_rows(r, d) &&
            !is_primitive_type_name(r.name, def->file->language) && !visited.contains(r.name))
          stack.emplace_back(r.name, static_cast<std::uint8_t>(depth + 1));
      }
    }
    found.push_back({n, std::string(parsing::symbol_kind_word(d.kind)), std::string(def->path), std::move(body),
                     d.line_start, d.line_end, depth});
  }
  std::stable_sort(found.begin(), found.end(), [](const TypeDependency& a, const TypeDependency& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.name < b.name;
  });
  return found;
}

}  // namespace tessarin::live_index
