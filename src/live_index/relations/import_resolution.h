// The indexed file an import names, for the languages whose imports name
// files by path: C and C++ includes, Python modules. An include is looked up
// next to the including file, then under the directories that hold the
// included path; a Python import relative to its file's package, or under
// the directories that hold the module's path. Where several directories
// do, the one nearest the importing file wins, so each import names one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

// `rel` joined to `dir` with "." and ".." applied (empty for the top);
// nullopt when ".." climbs out of the project.
std::optional<std::string> join_normalized(std::string_view dir, std::string_view rel);

// C, C++ and Python: imports of these name a file, not a stem.
bool resolves_imports_by_path(parsing::LanguageId language);

// The path atom of the indexed file that the import reference `r`, held by
// the file at `from`, names; empty when nothing indexed matches or the
// file's language does not import by path.
std::string_view resolve_import(const LiveIndex& index, std::string_view from, parsing::LanguageId from_language,
                                const parsing::ReferenceRecord& r);

// The indexed Python file a dotted module text names as an import in the
// file at `from` reads it: "pkg.other", ".impl", "." for the file's own
// package, ".." for the one above; empty when nothing indexed matches.
std::string_view resolve_python_module(const LiveIndex& index, std::string_view from, std::string_view dotted);

// The indexed files that a relative JavaScript or TypeScript specifier
// ("./util", "../core/index.js") of the file at `from` may name, as Node and
// TypeScript look them up: the path itself, with each extension, a ".js"
// written for its ".ts", then the folder's index file. Empty for a bare
// specifier (a package), one that climbs out of the project, or when none
// of them is indexed.
std::vector<std::string_view> js_relative_import_files(const LiveIndex& index, std::string_view from,
                                                       std::string_view specifier);

// The files that an import must name to import the file at `path`: the
// file itself and, for a C or C++ source file, the header of its stem that
// it includes (without one, those beside it), which its users include.
std::vector<std::string_view> import_targets(const LiveIndex& index, std::string_view path);

// Per path, ascending indices of the import references that may name the
// file at `target`: every one that does is among them. Absent when no
// narrowing is known (a Python package's __init__.py) and every import
// reference has to be tried.
using ImportCandidates = std::unordered_map<std::string_view, std::vector<std::uint32_t>>;
std::optional<ImportCandidates> path_import_candidates(const LiveIndex& index, std::string_view target,
                                                       parsing::LanguageId language);

// The files that the C or C++ file at `path` includes, directly or through
// other includes, itself left out; in the order first reached.
std::vector<std::string_view> included_files(const LiveIndex& index, std::string_view path);

}  // namespace tessarin::live_index
