// Index versions assembled by hand from a few records, for tests of what
// reads an index without a project on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::testkit {

// A symbol reduced to what hand_index() copies; the record's other fields stay as a new
// SymbolRecord has them. With just a name given, it is a function at depth 0.
struct HandSymbol {
  std::string name;
  parsing::SymbolKind kind = parsing::SymbolKind::Function;
  std::uint32_t depth = 0;
};

// Without a qualified name the optional stays empty in the record too, which is distinct from an
// empty string.
struct HandReference {
  std::string name;
  std::optional<std::string> qualified_name;
  parsing::ReferenceKind kind = parsing::ReferenceKind::Call;
};

struct HandFile {
  std::string path;
  parsing::LanguageId language = parsing::LanguageId::Rust;
  std::vector<HandSymbol> symbols;
  std::vector<HandReference> references;
  discovery::PathTags tags;
};

// Builds the records in the order given and adds them one by one to a new index.
inline live_index::LiveIndex hand_index(const std::vector<HandFile>& files) {
  auto index = live_index::new_empty_live_index();
  for (const auto& f : files) {
    live_index::IndexedFile rec;
    rec.relative_path = f.path;
    rec.language = f.language;
    rec.path_tags = f.tags;
    for (const auto& s : f.symbols) {
      parsing::SymbolRecord r;
      r.name = s.name;
      r.kind = s.kind;
      r.depth = s.depth;
      rec.symbols.push_back(r);
    }
    std::vector<parsing::ReferenceRecord> refs;
    for (const auto& x : f.references) {
      parsing::ReferenceRecord r;
      r.name = x.name;
      r.qualified_name = x.qualified_name;
      r.kind = x.kind;
      refs.push_back(r);
    }
    rec.references = refs;
    // Runs once the symbols and references are in place, and before the record is moved into the
    // index.
    live_index::fill_lowered_names(rec);
    live_index::add_file_derived_entries(index, f.path, std::move(rec));
  }
  // Set from the input: an empty list gives an index marked empty.
  index.is_empty = files.empty();
  return index;
}

}  // namespace tessarin::testkit
