// A file's contributions to the name maps of an index version, keyed the
// way each map is: shared by the single-file change and the full build.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index::file_entries {

using GroupedRefs = std::unordered_map<std::string_view, RefList::Indices>;
// Imported name -> the file's aliases for it, in byte order.
using GroupedAliases = std::unordered_map<std::string_view, std::vector<std::string>>;
using GroupedKeys = std::unordered_map<std::string, std::vector<std::string>>;

GroupedAliases aliases_by_target(const IndexedFile& f);
// The keys an import reference goes under in import_refs_by_segment (none
// for another kind), and those an Impl symbol goes under in
// impl_blocks_by_type (none for another kind): each once.
std::vector<std::string_view> import_ref_segments(const parsing::ReferenceRecord& r);
// Whether `key` is one of import_ref_segments(r), and how many they are,
// without making the list.
bool is_import_ref_segment(const parsing::ReferenceRecord& r, std::string_view key);
std::size_t import_ref_segment_count(const parsing::ReferenceRecord& r);
// The same from an import's texts (`qualified` null when it has none), for
// readers that would otherwise decode a whole row: whether `key` is a
// segment of `text`, and how many distinct segments the two hold.
bool is_import_segment(std::string_view text, std::string_view key);
std::size_t import_segment_count(std::string_view name, const std::string_view* qualified);
std::vector<std::string_view> impl_block_keys(const parsing::SymbolRecord& symbol);
GroupedRefs type_definitions_of(const IndexedFile& f);
GroupedRefs impl_blocks_of(const IndexedFile& f);
GroupedKeys namespace_entries(const IndexedFile& f);

// A file's reference indices grouped as each reference map keys them (by
// name; by qualified name; by import_ref_segments; and namespace_entries),
// from one decode of each row, in index order.
struct ReferenceEntries {
  GroupedRefs by_name;
  GroupedRefs by_qualified_name;
  GroupedRefs by_import_segment;
  GroupedKeys namespaces;
};
ReferenceEntries reference_entries(const IndexedFile& f);

}  // namespace tessarin::live_index::file_entries
