// Where a name is referenced, over one held index version: by plain name
// (with the aliases it is imported under) or by exact qualified name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live_index/version/store.h"
#include "parsing/model.h"

namespace tessarin::live_index {

// Both members point into the held version: `path` views its path atom.
struct ReferenceHit {
  std::string_view path;
  ReferencePointer reference;
  bool operator==(const ReferenceHit&) const = default;
};

using ReferenceKindFilter = std::optional<parsing::ReferenceKind>;

// "call", "import", "type_usage", "macro_use" and "value_use", exactly;
// every other word (and none) filters nothing.
ReferenceKindFilter parse_reference_kind_filter(std::optional<std::string_view> word);

// Builtin type names that never count as references, unless called as a
// method on the object itself in a file that defines that method.
bool is_primitive_type_name(std::string_view name, parsing::LanguageId language);

// A name with "::" or "." is matched against qualified names exactly;
// otherwise against plain names, then against every alias the name is
// imported under. The order across files is not defined.
std::vector<ReferenceHit> find_references_by_name(const LiveIndex& index, std::string_view name,
                                                  ReferenceKindFilter kind_filter);
// The same, counting in `builtin_filtered` the plain-name hits left out
// where the name is a builtin type name.
std::vector<ReferenceHit> find_references_by_name(const LiveIndex& index, std::string_view name,
                                                  ReferenceKindFilter kind_filter, std::uint64_t* builtin_filtered);

// The first `limit` hits of find_references_by_name, in its order, and the
// number it finds in all, without making the rest: a common name is listed
// in thousands of files. The count trusts the version's lists, which are
// built and changed with its file map: every entry names a held file and one
// of its records.
struct ReferenceHitsHead {
  std::vector<ReferenceHit> hits;
  std::size_t total = 0;
};
ReferenceHitsHead find_references_by_name_head(const LiveIndex& index, std::string_view name,
                                               ReferenceKindFilter kind_filter, std::size_t limit);

// The references that point at one definition (a symbol of `file`, which is
// indexed at `path`) rather than at something else of the same name, told
// apart by module path, qualified names and the files importing `path`.
// Sorted by path, line and byte start.
std::vector<ReferenceHit> collect_definition_references(const LiveIndex& index, const std::string& path,
                                                        const IndexedFile& file,
                                                        const parsing::SymbolRecord& definition,
                                                        ReferenceKindFilter kind_filter);
// The same with the importer hits of `path` computed once by the caller.
std::vector<ReferenceHit> collect_definition_references(const LiveIndex& index, const std::string& path,
                                                        const IndexedFile& file,
                                                        const parsing::SymbolRecord& definition,
                                                        ReferenceKindFilter kind_filter,
                                                        std::span<const ReferenceHit> importers);
// The same, counting in `ambiguous` the same-name references of a language
// that can reach the definition that were left out: neither importing nor
// including it, while another definition of the name could explain them.
std::vector<ReferenceHit> collect_definition_references(const LiveIndex& index, const std::string& path,
                                                        const IndexedFile& file,
                                                        const parsing::SymbolRecord& definition,
                                                        ReferenceKindFilter kind_filter,
                                                        std::span<const ReferenceHit> importers,
                                                        std::uint64_t* ambiguous);

// The uses of the Python definition `name` of the file at `path` made
// through a module that binds it anew: `pkg.other.head(…)` after `import
// pkg.other`, `o.head(…)` after `from pkg import other as o`, where
// pkg/other.py imported head from that file.
std::vector<ReferenceHit> python_uses_through_modules(const LiveIndex& index, const std::string& path,
                                                      std::string_view name);

// Stable: by path (bytes), then start line, then byte start.
void sort_hits_by_place(std::vector<ReferenceHit>& hits);

// Visits the places an index list names, one file probe per path; entries
// whose file is gone are passed over.
template <typename F>
void for_each_listed_place(const LiveIndex& index, const RefList& list, F&& f) {
  const char* last = nullptr;
  const IndexedFile* file = nullptr;
  list.for_each([&](const RefEntry& e) {
    if (e.path.data() != last) {
      last = e.path.data();
      file = index.file(e.path);
    }
    if (file != nullptr) f(e.path, *file, e.index);
  });
}

// Visits the records an index list names (`member`: the file's symbols);
// entries whose position is gone are passed over.
template <typename T, typename F>
void for_each_listed_record(const LiveIndex& index, const RefList& list, const std::vector<T> IndexedFile::*member,
                            F&& f) {
  for_each_listed_place(index, list, [&](std::string_view path, const IndexedFile& file, std::uint32_t i) {
    if (i < (file.*member).size()) f(path, file, (file.*member)[i]);
  });
}

// The same over references, passed as where each sits: a visit that needs
// no field decodes nothing.
template <typename F>
void for_each_listed_reference(const LiveIndex& index, const RefList& list, F&& f) {
  for_each_listed_place(index, list, [&](std::string_view path, const IndexedFile& file, std::uint32_t i) {
    if (i < file.references.size()) f(path, file, file.references.pointer(i));
  });
}

template <typename F>
void for_each_listed_symbol(const LiveIndex& index, const RefList& list, F&& f) {
  for_each_listed_record(index, list, &IndexedFile::symbols, std::forward<F>(f));
}

}  // namespace tessarin::live_index
