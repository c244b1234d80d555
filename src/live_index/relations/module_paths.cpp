/*
 * Turns a file's relative path into the name other files reach it by, and tests a qualified
 * reference against that name. The language picks both the separator and the path rule: Rust names
 * start at a src folder and are rooted at crate, while Python, JavaScript and TypeScript names use
 * the path from the root. A file that merely stands for its folder drops out of the name. The
 * match takes the module path as an argument, so it can be computed once and tested against many
 * references.
 */
#include "live_index/relations/module_paths.h"

#include "live_index/version/store.h"

#include <vector>

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;

// The name without its last "." and what follows; ".x" keeps its dot.
std::string_view stem(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> rust_module_path(std::string_view path) {
  std::string rest;
  if (path.starts_with("src/") || path.starts_with("src\\")) {
    rest = path.substr(4);
  } else {
    std::string slashed(path);
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    // The first src folder counts, so libs/a/src/b/c.rs gives crate::b::c. Backslashes were turned
    // into slashes first so that one search serves both.
    const std::size_t at = slashed.find("/src/");
    if (at == std::string::npos) return std::nullopt;
    rest = slashed.substr(at + 5);
  }
  auto parts = path_components(rest);
  if (!parts.empty()) {
    parts.back() = stem(parts.back());
    // src/net/mod.rs becomes crate::net; src/lib.rs leaves no parts and becomes plain crate.
    if (parts.back() == "main" || parts.back() == "lib" || parts.back() == "mod") parts.pop_back();
  }
  if (parts.empty()) return std::string("crate");
  return "crate::" + join(parts, "::");
}

std::optional<std::string> dotted_module_path(std::string_view path, std::string_view package_stem,
                                              std::string_view sep) {
  auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  parts.back() = stem(parts.back());
  // pkg/__init__.py gives pkg, but the same file at the root leaves nothing and so has no module
  // path.
  if (parts.back() == package_stem) parts.pop_back();
  if (parts.empty()) return std::nullopt;
  return join(parts, sep);
}

}  // namespace

std::string_view module_separator(LanguageId language) {
  switch (language) {
    case LanguageId::Python: return ".";
    case LanguageId::JavaScript:
    case LanguageId::TypeScript: return "/";
    default: return "::";
  }
}

std::optional<std::string> module_path_of_file(std::string_view path, LanguageId language) {
  switch (language) {
    case LanguageId::Rust: return rust_module_path(path);
    case LanguageId::Python: return dotted_module_path(path, "__init__", ".");
    case LanguageId::JavaScript:
    case LanguageId::TypeScript: return dotted_module_path(path, "index", "/");
    default: return std::nullopt;
  }
}

bool qualified_name_matches(LanguageId language, std::string_view qualified_name, std::string_view name,
                            const std::optional<std::string>& module_path) {
  if (!module_path) return false;
  const std::string_view sep = module_separator(language);
  const std::size_t full_size = module_path->size() + sep.size() + name.size();
  if (qualified_name.size() > full_size) return false;
  std::string full;
  full.reserve(full_size);
  full.append(*module_path).append(sep).append(name);
  const std::string_view f(full);
  if (qualified_name.size() == f.size()) return qualified_name == f;
  if (!f.ends_with(qualified_name)) return false;
  const std::size_t cut = f.size() - qualified_name.size();
  // For crate::net::open, the suffix net::open gives cut 7 with "::" before it and matches;
  // et::open gives cut 8 and fails.
  return cut >= sep.size() && f.substr(cut - sep.size(), sep.size()) == sep;
}

}  // namespace tessarin::live_index
