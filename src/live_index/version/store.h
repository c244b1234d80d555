// One parsed file (IndexedFile) and one version of a project's index
// (LiveIndex), with the operations that keep a version's maps consistent.
//
// Versions share structure: the file map and the name maps are hash tries
// whose nodes versions share, their lists are shared sorted chunks, and the
// trigram postings are a shared base plus a small delta. Copying a version is
// cheap and changing one file copies only what that file touches. Paths
// inside the name-map lists and reference entries view the path's atom (one
// shared string per indexed path, kept while the path stays indexed), so
// replacing a file leaves its path entries untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/boxed_optional.h"
#include "discovery/admission.h"
#include "discovery/gitignore.h"
#include "live_index/build/circuit_breaker.h"
#include "live_index/build/file_indexing.h"
#include "live_index/trigram/trigram_index.h"
#include "live_index/version/definition_map.h"
#include "live_index/version/file_map_memo.h"
#include "live_index/version/files_digest.h"
#include "live_index/version/packed_references.h"
#include "live_index/version/persistent.h"
#include "live_index/version/ref_list.h"
#include "live_index/version/verify_state.h"
#include "parsing/model.h"

namespace tessarin::live_index {

// A file's symbol names lower-cased by the full Unicode rule, back to back:
// name i is text[offsets[i], offsets[i + 1]). Derived from the symbols
// wherever a file record is built; never persisted.
struct LoweredSymbolNames {
  std::string text;
  std::vector<std::uint32_t> offsets;  // symbols + 1 entries, or none

  bool covers(std::size_t symbol_count) const { return offsets.size() == symbol_count + 1; }
  std::string_view name(std::size_t i) const {
    return std::string_view(text).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
  std::size_t memory_bytes() const { return text.capacity() + offsets.capacity() * sizeof(std::uint32_t); }
};

LoweredSymbolNames lower_symbol_names(const std::vector<parsing::SymbolRecord>& symbols);
// The same from the names' texts, in the symbols' order (a decode has them
// at hand, where a symbol's name is a look into the name table).
LoweredSymbolNames lower_symbol_names(std::span<const std::string_view> names);
// One name lower-cased by the rule above, and the same appended to `out`.
std::string lower_symbol_name(std::string_view name);
void append_lowered_name(std::string& out, std::string_view name);

struct IndexedFile {
  std::string relative_path;
  parsing::LanguageId language = parsing::LanguageId::Rust;
  discovery::PathTags path_tags;
  std::string content;
  std::string content_hash;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970, 0 when unknown
  // The same time in nanoseconds (0 when unknown: a restored snapshot keeps
  // seconds only), and whether it lay so close to the read that a later
  // save of the same size could have kept it (stamp_file_time).
  std::uint64_t mtime_ns = 0;
  bool mtime_racy = false;
  std::vector<parsing::SymbolRecord> symbols;
  PackedReferences references;
  parsing::ImportAliases import_aliases;
  ParseStatus parse_status;
  // Nearly every file parses cleanly: the diagnostic is held apart.
  common::BoxedOptional<parsing::ParseDiagnostic> diagnostic;
  LoweredSymbolNames lowered_names;
};

IndexedFile build_indexed_file(FileIndexResult result, std::string content);
// The wall clock in nanoseconds, taken before a file's bytes are read.
std::uint64_t file_read_clock();
// Sets mtime, mtime_ns and mtime_racy from the file's modification time and
// the clock at `read_at` (file_read_clock() before its bytes were read).
// File systems keep times in ticks (milliseconds, or a second or two where
// times carry no nanoseconds): a time not yet a few ticks behind the read is
// racy, since a save in that tick keeps it and only the bytes can tell.
void stamp_file_time(IndexedFile& file, const struct timespec& mtime, std::uint64_t read_at);
// Whether a file whose disk time is `disk_ns` and size `disk_size` still
// holds what `file` was read from, as far as times can tell: false when the
// time or size moved or the stamp is racy, so its bytes must be compared.
bool stamp_proves_unchanged(const IndexedFile& file, std::uint64_t disk_ns, std::uint64_t disk_size);
// Fills `lowered_names` unless it already covers the symbols; a record
// restored or assembled by hand goes through this before it is shared.
void fill_lowered_names(IndexedFile& file);

struct SkippedFile {
  std::string relative_path;
  std::optional<std::string> extension;
  std::uint64_t size = 0;
  discovery::FileAdmission admission;
};

enum class IndexLoadSource : std::uint8_t { EmptyBootstrap = 0, FreshLoad = 1, SnapshotRestore = 2 };
std::string_view index_load_source_word(IndexLoadSource source);

// The shared "why is the index empty" text.
struct EmptyReasonSlot {
  mutable std::shared_mutex mu;
  std::optional<std::string> text;

  std::optional<std::string> get() const {
    std::shared_lock lock(mu);
    return text;
  }
  void set(std::optional<std::string> t) {
    std::unique_lock lock(mu);
    text = std::move(t);
  }
};

// The project's co-change coupling store; only held and shared here.
class CouplingStore;

using PathList = SortedChunkList<std::string_view>;
using FileMap = PersistentMap<std::string, std::shared_ptr<const IndexedFile>>;
using RefMap = PersistentMap<std::string, RefList>;
using PathMap = PersistentMap<std::string, PathList>;
// An imported name's aliases: per path, that file's aliases for it, in byte order.
using AliasList = PersistentMap<std::string_view, std::vector<std::string>, std::hash<std::string_view>, false>;
using AliasMap = PersistentMap<std::string, AliasList>;
// The distinct non-empty symbol name ids of a file, ascending.
std::vector<std::uint32_t> defined_name_ids(const IndexedFile& file);
// The paths defining a symbol named exactly `name`, or null.
const DefinitionPaths* definition_paths(const DefinitionMap& map, std::string_view name);
// Bytes of the map's nodes and shared path lists.
std::size_t definition_map_bytes(const DefinitionMap& map);

// The atom map gives the strings the lists view (one per file-map key).
using PathAtoms = PersistentMap<std::string, std::shared_ptr<const std::string>>;

// A complete file map with every map derived from it. The lists view the
// atoms, so the members go into a version together: a version is these maps
// plus its state, and a full build makes them before it takes the writer lock.
struct DerivedMaps {
  FileMap files;
  PathAtoms path_atoms;
  RefMap references_by_name;
  RefMap references_by_qualified_name;  // on the exact qualified name
  AliasMap import_aliases_by_target;
  RefMap import_refs_by_segment;  // a segment of an import's name or qualified name
  AliasMap namespace_members;     // namespace_key: the Java or C# files in or importing it (no values)
  RefMap type_definitions_by_name;  // symbol indices: depth-0 class, struct, enum, interface, type, trait
  RefMap impl_blocks_by_type;       // symbol indices: Impl symbols under "impl X" and "... for X"
  DefinitionMap definitions_by_name;
  PathMap paths_by_file_name;
  PathMap paths_by_dir_component;
  PathList sorted_paths;  // every path of `files`, in byte order
  TrigramIndex trigrams = new_derived_maps();
};

struct LiveIndex : DerivedMaps {
  std::shared_ptr<const std::vector<SkippedFile>> skipped_files = std::make_shared<const std::vector<SkippedFile>>();
  std::shared_ptr<const discovery::GitignoreMatcher> gitignore_matcher;
  std::optional<std::filesystem::path> root;
  SnapshotVerifyState snapshot_verify_state = VerifyNotNeeded{};
  std::chrono::steady_clock::time_point loaded_at = std::chrono::steady_clock::now();
  std::chrono::nanoseconds load_duration{0};
  std::shared_ptr<EmptyReasonSlot> empty_reason = std::make_shared<EmptyReasonSlot>();
  std::chrono::system_clock::time_point updated_at = std::chrono::system_clock::now();
  // Wall time of the full build, restore or reload this version descends
  // from; file updates copy it.
  std::chrono::system_clock::time_point built_at = std::chrono::system_clock::now();
  CircuitBreaker circuit_breaker{kDefaultBreakerThreshold};
  std::shared_ptr<CouplingStore> coupling_store;
  bool is_empty = true;
  IndexLoadSource load_source = IndexLoadSource::EmptyBootstrap;
  // Files on disk whose restored records were left out as stale and are
  // not read back yet (the restore's check rebuilds them): until they are
  // in, the index answers that it is verifying.
  std::uint64_t unread_left_out = 0;
  // Relations that would otherwise walk every file per query, built on the
  // first one: implements references by base name, and the Rust uses
  // resolved. A version updated from this one rebuilds them from these.
  FileMapMemo implements_memo{FileMapMemo::kCarry};
  FileMapMemo rust_uses_memo{FileMapMemo::kCarry};
  // The path forms the sidecar's prompt stages test, lower-cased once; a
  // version updated from this one rebuilds from it, not from nothing.
  FileMapMemo prompt_paths_memo{FileMapMemo::kCarry};
  // Answers the read tools rendered from this version (a file's context
  // view), answered again for the same request.
  FileMapMemo rendered_answers_memo;
  // What a snapshot of `files` would hold, kept once known and moved along
  // by each file change (files_digest.h).
  FilesDigestSlot files_digest;

  const IndexedFile* file(std::string_view path) const {
    const auto* f = files.find_hashed(path, std::hash<std::string_view>{}(path));
    return f != nullptr ? f->get() : nullptr;
  }
};

LiveIndex new_empty_live_index();
LiveIndex clone_live_index(const LiveIndex& index);
void remove_path_entries(LiveIndex& index, const std::string& path);
void add_file_derived_entries(LiveIndex& index, std::string path, IndexedFile file);
// The same for a record another version holds (its relative_path is `path`).
void add_file_derived_entries(LiveIndex& index, const std::string& path, std::shared_ptr<const IndexedFile> record);

void insert_sorted_path(PathList& list, std::string_view path);
void remove_sorted_path(PathList& list, std::string_view path);
// The non-empty pieces between "/" and "\" separators.
std::vector<std::string_view> path_components(std::string_view path);
// The lower-cased (ASCII) last component, when the path has one.
std::optional<std::string> lower_file_name(std::string_view path);
std::vector<std::string> dir_components(std::string_view path);
void remove_path_names(LiveIndex& index, const std::string& path);

// Load assembly: the breaker walk and the bulk steps over a complete file map.
// The stable string that the derived lists view for an indexed path.
std::string_view path_atom(const LiveIndex& index, const std::string& path);

// The parsed files into the map, in order, until the breaker trips (the file
// that trips it is kept). The paths are distinct.
void fill_file_map_with_breaker(std::vector<std::pair<std::string, IndexedFile>> results, CircuitBreaker& breaker,
                                FileMap& files);
// The same with each record made already, its `relative_path` its path and
// its lowered names filled.
void fill_file_map_with_breaker(std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> records,
                                CircuitBreaker& breaker, FileMap& files);
// The same with an empty map's shards built by `parallel_for(count, fn)`,
// which calls fn(i) once for every i below count, on any threads.
using ParallelFor = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
void fill_file_map_with_breaker(std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> records,
                                CircuitBreaker& breaker, FileMap& files, const ParallelFor& parallel_for);
PathAtoms build_path_atoms(const FileMap& files);
std::pair<PathMap, PathMap> build_path_name_maps(const FileMap& files, const PathAtoms& atoms);
PathList build_sorted_paths(const PathAtoms& atoms);
RefMap build_references_by_name(const FileMap& files, const PathAtoms& atoms);
// The maps over references and import aliases, in one pass over the files.
struct ReferenceMaps {
  RefMap by_name;
  RefMap by_qualified_name;
  AliasMap aliases_by_target;
  RefMap import_refs_by_segment;
  AliasMap namespace_members;
  RefMap type_definitions_by_name;
  RefMap impl_blocks_by_type;
};
// Class, struct, enum, interface, type and trait: what `type_definitions_by_name` holds.
bool is_type_definition_kind(parsing::SymbolKind kind);
// The key of a namespace in `namespace_members`.
std::string namespace_key(parsing::LanguageId language, std::string_view name);
// The maximal runs of bytes other than "/", "." and ":", each once, in order.
std::vector<std::string_view> import_segments(std::string_view text);
ReferenceMaps build_reference_maps(const FileMap& files, const PathAtoms& atoms);

// What a full build makes: every map of a version, installed whole.
using FullBuild = DerivedMaps;
class IndexingPool;
// All three bulk steps, trigrams included, on the process's indexing pool or
// on the one given. The per-file work and the merge run on the pool; the
// maps come out the same whatever its size. On the process's pool the
// definitions' name grams are prepared too, as soon as that map is built.
FullBuild assemble_full_build(FileMap files);
FullBuild assemble_full_build(FileMap files, IndexingPool& pool);
// The same with the trigram index given (a restored one, whose files are
// exactly `files`) instead of one made from the contents.
FullBuild assemble_full_build(FileMap files, TrigramIndex trigrams);
// Replaces the version's file map and every derived member.
void install_full_build(LiveIndex& index, FullBuild build);
// Both steps in place, for a version whose file map is complete.
void assemble_derived_maps(LiveIndex& index);

}  // namespace tessarin::live_index
