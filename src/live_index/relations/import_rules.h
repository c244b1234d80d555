// Text rules that tell, without a compiler, whether an import names a file
// and which of a file's names other files can use.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "live_index/version/store.h"
#include "parsing/model.h"

namespace tessarin::live_index {

// Views into storage the caller keeps (usually a file's symbol names).
using NameSet = std::unordered_set<std::string_view>;

// The stem stands in the text as a whole "/", "::" or "." segment.
bool stem_segment_matches(std::string_view text, std::string_view stem);

// The text is the module path, or starts with it and the language's
// separator; for a Rust "crate::" path also the path without "crate::".
bool import_path_matches(parsing::LanguageId language, std::string_view import_text,
                         const std::optional<std::string>& module_path);

// The members of `names` the file exports (a subset of `names`), from one
// decoding of its content.
NameSet exported_names_of_file(const IndexedFile& file, const NameSet& names);
// The same rule as flags: flag i tells whether the file exports names[i]
// (`names` sorted and unique).
std::vector<bool> exported_name_flags(const IndexedFile& file, std::span<const std::string_view> names);

bool find_export_of_name(const IndexedFile& file, std::string_view name);

// The name after the first line that starts with `keyword` and white space
// (ignoring "//" comments): ASCII letters, digits, "." and "_".
std::optional<std::string> find_declaration_line(std::string_view text, std::string_view keyword);

// A Java file's package or a C# file's namespace.
std::optional<std::string> declared_namespace_of_file(const IndexedFile& file);

// The package a Java import names: trailing ".*" removed, then the part
// before the last ".".
std::optional<std::string> imported_package_of(std::string_view qualified_name);

// The line before `start` (at most 30 bytes back) begins with "pub".
bool is_public_use_site(std::string_view content, std::size_t start);

}  // namespace tessarin::live_index
