// Every map of an index version in a canonical, ordered form, so two
// versions built different ways compare map by map.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "live_index/version/store.h"

namespace tessarin::live_index::testing_maps {

// Map name -> key -> the entry's text.
using MapsDump = std::map<std::string, std::map<std::string, std::string>>;

// Each section is a std::map, so the order in which for_each visits keys drops out. The three
// helper lambdas create their section before looping, so an empty map still shows up under its
// name, while the maps written straight into out appear only once they hold an entry.
inline MapsDump dump_maps(const LiveIndex& idx) {
  MapsDump out;
  // A list's own order counts (answers list paths in it); the maps' does not.
  auto refs = [&](const char* name, const RefMap& m) {
    auto& d = out[name];
    m.for_each([&](const std::string& key, const RefList& l) {
      // Writes the entry count, then each path once per run of neighbouring entries: (a.rs, 0),
      // (a.rs, 2), (b.rs, 1) gives "3: a.rs 0 2 b.rs 1". A path that comes back after another one
      // is written again, so a change of order changes the text.
      std::string text = fmt::format("{}:", l.size());
      std::string_view last;
      l.for_each([&](const RefEntry& e) {
        if (e.path != last) text += fmt::format(" {}", e.path);
        text += fmt::format(" {}", e.index);
        last = e.path;
      });
      d[key] = text;
    });
  };
  auto aliases = [&](const char* name, const AliasMap& m) {
    auto& d = out[name];
    m.for_each([&](const std::string& key, const AliasList& l) {
      std::string text;
      l.for_each([&](std::string_view p, const std::vector<std::string>& v) {
        text += fmt::format(" [{} {}]", p, fmt::join(v, ","));
      });
      d[key] = text;
    });
  };
  auto paths = [&](const char* name, const PathMap& m) {
    auto& d = out[name];
    m.for_each([&](const std::string& key, const PathList& l) { d[key] = fmt::format("{}", fmt::join(l.to_vector(), " ")); });
  };
  refs("references_by_name", idx.references_by_name);
  refs("references_by_qualified_name", idx.references_by_qualified_name);
  refs("import_refs_by_segment", idx.import_refs_by_segment);
  refs("type_definitions_by_name", idx.type_definitions_by_name);
  refs("impl_blocks_by_type", idx.impl_blocks_by_type);
  aliases("import_aliases_by_target", idx.import_aliases_by_target);
  aliases("namespace_members", idx.namespace_members);
  paths("paths_by_file_name", idx.paths_by_file_name);
  paths("paths_by_dir_component", idx.paths_by_dir_component);
  // Keys are the numeric ids, so two versions match here only if they gave the same ids to the
  // same definitions.
  idx.definitions_by_name.for_each([&](std::uint32_t id, const DefinitionPaths& l) {
    out["definitions_by_name"][std::to_string(id)] = fmt::format("{}", fmt::join(l, " "));
  });
  out["sorted_paths"]["all"] = fmt::format("{}", fmt::join(idx.sorted_paths.to_vector(), " "));
  idx.path_atoms.for_each([&](const std::string& k, const std::shared_ptr<const std::string>& a) { out["path_atoms"][k] = *a; });
  idx.files.for_each([&](const std::string& k, const std::shared_ptr<const IndexedFile>& f) {
    // Only the counts and this flag are recorded, so files whose symbols differ but are equal in
    // number look alike in this section.
    const bool lowered = f->lowered_names.covers(f->symbols.size());
    out["files"][k] = fmt::format("{} {} symbols {} refs lowered={}", f->relative_path, f->symbols.size(),
                                  f->references.size(), lowered);
  });
  const TrigramIndex& t = idx.trigrams;
  t.path_to_id.for_each([&](const std::string& k, std::uint64_t id) { out["path_to_id"][k] = std::to_string(id); });
  // Zero padding makes text order follow number order: 12 becomes "00000012" and sorts before
  // "00000100".
  t.id_to_path.for_each([&](std::uint64_t id, const std::string& p) { out["id_to_path"][fmt::format("{:08}", id)] = p; });
  // Versions with equal paths still differ if one has moved its id counter further.
  out["next_file_id"]["next"] = std::to_string(t.next_file_id);
  t.for_each_posting([&](Trigram g, const std::vector<std::uint64_t>& ids) {
    out["postings"][fmt::format("{:06x}", pack_trigram(g))] = fmt::format("{}", fmt::join(ids, " "));
  });
  return out;
}

// Map by map, so a difference names the map it is in.
inline void expect_same_maps(const MapsDump& want, const MapsDump& got, const std::string& how) {
  for (const auto& [name, entries] : want) {
    auto it = got.find(name);
    // Stops at the first missing name, since the next line dereferences the iterator.
    ASSERT_NE(it, got.end()) << how << ": no " << name;
    EXPECT_EQ(entries, it->second) << how << ": " << name;
  }
  // The loop walks only the wanted names; with all of those found, equal sizes rule out extra ones
  // in got.
  EXPECT_EQ(want.size(), got.size()) << how;
}

}  // namespace tessarin::live_index::testing_maps
