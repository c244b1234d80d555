/*
 * Collects the types a definition uses by walking outward from the type references inside its
 * rows. Each name taken from the stack is resolved to one top-level definition, whose body is
 * copied out and whose own type references are pushed one level deeper. Resolution prefers
 * definitions close to the file where the name was met, so that file is remembered for each name.
 * The result is sorted at the end because the walk itself follows stack and hash order.
 */
#include "live_index/relations/type_dependencies.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "live_index/relations/import_resolution.h"
#include "live_index/relations/path_parts.h"
#include "live_index/relations/references.h"

namespace tessarin::live_index {
namespace {

using parsing::ReferenceKind;
using parsing::ReferenceRecord;
using parsing::SymbolKind;
using parsing::SymbolRecord;

// Compares rows only, both ends included: for a symbol on rows 10 to 14, a reference on row 14
// counts whatever its column.
bool within_rows(const ReferenceRecord& r, const SymbolRecord& s) {
  return r.line_start >= s.line_start && r.line_end <= s.line_end;
}

// Borrows from the index, so it must not outlive it.
struct Definition {
  std::string_view path;
  const IndexedFile* file = nullptr;
  const SymbolRecord* symbol = nullptr;
};

// What the file at `from` reaches through its own includes or imports.
class Reachable {
 public:
  explicit Reachable(const LiveIndex& index) : index_(index) {}
  // Computed once per file and kept for the walk. An unknown file, or a language handled by
  // neither branch, keeps an empty set. The returned reference stays valid as later files are
  // added, since unordered_map does not move its elements on rehash.
  const std::unordered_set<std::string_view>& of(std::string_view from) {
    auto [it, fresh] = memo_.try_emplace(std::string(from));
    if (!fresh) return it->second;
    const IndexedFile* f = index_.file(std::string(from));
    if (f == nullptr) return it->second;
    if (f->language == parsing::LanguageId::C || f->language == parsing::LanguageId::Cpp) {
      for (std::string_view p : included_files(index_, from)) it->second.insert(p);
    } else if (resolves_imports_by_path(f->language)) {
      for (const ReferenceRecord& r : f->references) {
        const std::string_view named = resolve_import(index_, from, f->language, r);
        if (!named.empty()) it->second.insert(named);
      }
    }
    return it->second;
  }

 private:
  const LiveIndex& index_;
  std::unordered_map<std::string, std::unordered_set<std::string_view>> memo_;
};

// A top-level type definition of the name whose range lies in its file: the
// one in `from` itself, else one its includes or imports reach, else one in
// its folder, else any; of several alike the least path, since the maps'
// own order depends on the history of updates and must not show.
std::optional<Definition> resolve_type(const LiveIndex& index, const std::string& name, std::string_view from,
                                       Reachable& reachable) {
  std::optional<Definition> out;
  // One worse than the lowest real rank, 3.
  int best_rank = 4;
  const RefList* list = index.type_definitions_by_name.find(name);
  if (list == nullptr) return out;
  const auto& reached = reachable.of(from);
  for_each_listed_symbol(index, *list, [&](std::string_view path, const IndexedFile& f, const SymbolRecord& s) {
    // The byte checks guard the substr over this range in the walk: a start past the content would
    // throw, and an end before the start would wrap the length around.
    if (s.name != name || s.depth != 0 || !is_type_definition_kind(s.kind) || s.byte_end > f.content.size() ||
        s.byte_start > s.byte_end)
      return;
    // Lower is nearer. For a name met in src/a.cpp, a definition in an included lib/t.h gets 1 and
    // beats one in src/b.h that is not included, which gets 2.
    const int rank = path == from ? 0 : reached.contains(path) ? 1 : folder_of(path) == folder_of(from) ? 2 : 3;
    if (!out || rank < best_rank || (rank == best_rank && path < out->path)) {
      out = Definition{path, &f, &s};
      best_rank = rank;
    }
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
  Reachable reachable(index);
  // A dependency found inside another type is resolved from that type's file.
  std::unordered_map<std::string, std::string_view> from_of;
  for (const std::string& n : direct) stack.emplace_back(n, 0);
  std::unordered_set<std::string> visited;
  std::vector<TypeDependency> found;
  while (!stack.empty()) {
    auto [n, depth] = std::move(stack.back());
    stack.pop_back();
    // Once the cap is reached, the remaining entries are popped without being resolved.
    if (visited.contains(n) || found.size() >= kMaxTypeDependencies) continue;
    // Marked before resolving, so a name without a definition is not looked up again and types
    // that refer to each other cannot loop.
    visited.insert(n);
    // Direct names are resolved from the requested file, deeper ones from the file recorded when
    // they were pushed.
    const auto def = resolve_type(index, n, depth == 0 ? std::string_view(file.relative_path) : from_of[n], reachable);
    if (!def) continue;
    const SymbolRecord& d = *def->symbol;
    std::string body = text::decode_utf8_lossy(
        std::string_view(def->file->content).substr(d.byte_start, d.byte_end - d.byte_start));
    // If the definition uses A, A uses B, B uses C and C uses D, then A, B and C are listed at
    // depths 0, 1 and 2, and D is not pushed.
    if (depth < 2) {
      for (const ReferenceRecord& r : def->file->references) {
        if (r.kind == ReferenceKind::TypeUsage && within_rows(r, d) &&
            !is_primitive_type_name(r.name, def->file->language) && !visited.contains(r.name)) {
          // try_emplace keeps the first file that mentioned the name, even when several types push
          // it before it is popped.
          from_of.try_emplace(r.name, def->path);
          stack.emplace_back(r.name, static_cast<std::uint8_t>(depth + 1));
        }
      }
    }
    found.push_back({n, std::string(parsing::symbol_kind_word(d.kind)), std::string(def->path), std::move(body),
                     d.line_start, d.line_end, depth});
  }
  // Names in the list are unique, so depth and name fix the order completely.
  std::stable_sort(found.begin(), found.end(), [](const TypeDependency& a, const TypeDependency& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.name < b.name;
  });
  return found;
}

}  // namespace tessarin::live_index
