// Which files import a given file, and through which of their references;
// and the same grouped per importing file with the referencing lines.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/file_dependents.h"
#include "live_index/relations/references.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

// The last path component without its last extension: src/a.b.c gives
// a.b, .env stays whole, and a path without a last component stays as it is.
std::string file_stem_or_path(std::string_view path);

// Two languages whose files can import each other.
bool languages_compatible(parsing::LanguageId a, parsing::LanguageId b);

// The references in other files that exist because those files import the
// file at `path`; sorted by path, line and byte start, each byte range once.
// Empty when `path` is not indexed.
std::vector<ReferenceHit> find_file_importers(const LiveIndex& index, const std::string& path);

// The Rust files whose public `use` names the file at `path`.
std::vector<std::string_view> find_reexporting_files(const LiveIndex& index, const std::string& path,
                                                     const std::optional<std::string>& module_path,
                                                     parsing::LanguageId language, std::string_view stem);

// One entry per importing file, in path order, with owned copies.
std::vector<FileDependent> collect_file_dependents(const LiveIndex& index, const std::string& path);
// The same from the importer hits of the file, computed once by the caller.
std::vector<FileDependent> collect_file_dependents(const LiveIndex& index, std::span<const ReferenceHit> importers);

}  // namespace tessarin::live_index
