/*
 * Turns the body-less module declarations of a parsed Rust file into the paths they may load.
 * rust_module_decls first gathers the inline module blocks, then nests those around each
 * declaration into a folder, and builds candidates from path attributes found by scanning
 * backwards from the declaration, or else from the two default names. The candidates are not
 * checked against the index here; that is left to the caller.
 */
#include "live_index/relations/rust_module_decls.h"

#include <algorithm>

#include "common/ident.h"
#include "live_index/relations/import_resolution.h"
#include "live_index/relations/path_parts.h"

namespace tessarin::live_index {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string joined(std::string_view folder, std::string_view rest) {
  if (rest.empty()) return std::string(folder);
  return folder.empty() ? std::string(rest) : std::string(folder) + "/" + std::string(rest);
}

// The folder a file's `mod x;` children live in.
std::string children_folder(std::string_view path) {
  const std::string_view folder = folder_of(path);
  const std::string_view name = path.substr(folder.empty() ? 0 : folder.size() + 1);
  const bool in_src = path.starts_with("src/") || path.find("/src/") != std::string_view::npos;
  if (name == "lib.rs" || name == "main.rs" || name == "mod.rs" || !in_src || !name.ends_with(".rs"))
    return std::string(folder);
  // "src/net/tcp.rs" gives "src/net/tcp", while "src/net/mod.rs" has returned "src/net" above.
  return joined(folder, name.substr(0, name.size() - 3));
}

// The values of `path = "..."` in the outer attributes right before `at`.
std::vector<std::string> path_attributes(std::string_view text, std::size_t at) {
  std::vector<std::string> out;
  std::size_t end = std::min(at, text.size());
  while (true) {
    while (end > 0 && blank(text[end - 1])) --end;
    // Each pass takes the attribute that ends at end, nearest the declaration first. Anything else
    // there, such as a doc comment, ends the scan.
    if (end == 0 || text[end - 1] != ']') break;
    // Back to the "#[" that opens this attribute.
    int depth = 0;
    std::size_t open = end;
    // Counting depth backwards skips bracket pairs nested inside the attribute, so the loop stops
    // at the bracket that opens it.
    while (open > 0) {
      const char c = text[--open];
      if (c == ']') ++depth;
      if (c == '[' && --depth == 0) break;
    }
    // An inner attribute "#![...]" has "!" before its bracket and ends the scan here.
    if (depth != 0 || open == 0 || text[open - 1] != '#') break;
    const std::string_view attr = text.substr(open + 1, end - 1 - (open + 1));
    for (std::size_t k = attr.find("path"); k != std::string_view::npos; k = attr.find("path", k + 4)) {
      // Takes path as a whole word, passing over names such as filepath or path_x.
      if ((k > 0 && text::is_ascii_ident_byte(attr[k - 1])) || (k + 4 < attr.size() && text::is_ascii_ident_byte(attr[k + 4]))) continue;
      std::size_t v = k + 4;
      while (v < attr.size() && blank(attr[v])) ++v;
      if (v >= attr.size() || attr[v] != '=') continue;
      ++v;
      while (v < attr.size() && blank(attr[v])) ++v;
      if (v >= attr.size() || attr[v] != '"') continue;
      const std::size_t close = attr.find('"', v + 1);
      if (close == std::string_view::npos) continue;
      out.emplace_back(attr.substr(v + 1, close - v - 1));
    }
    end = open - 1;
  }
  // The scan met the last attribute first; this puts the attributes back in source order.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<RustModuleDecl> rust_module_decls(std::string_view path, const IndexedFile& file) {
  std::vector<RustModuleDecl> out;
  const std::string_view text(file.content);
  struct Inline {
    std::uint32_t start, end;
    std::string_view name;
  };
  std::vector<Inline> inline_modules;
  for (const parsing::SymbolRecord& s : file.symbols) {
    // byte_end is one past the symbol, so its last byte tells a block, ending in "}", from a
    // declaration, ending in ";". Zero is ruled out before the subtraction.
    if (s.kind == parsing::SymbolKind::Module && s.byte_end > 0 && s.byte_end <= text.size() &&
        text[s.byte_end - 1] == '}')
      inline_modules.push_back({s.byte_start, s.byte_end, s.name.view()});
  }
  const std::string children = children_folder(path);
  for (std::uint32_t i = 0; i < file.symbols.size(); ++i) {
    const parsing::SymbolRecord& s = file.symbols[i];
    if (s.kind != parsing::SymbolKind::Module || s.name.empty() || s.byte_end == 0 || s.byte_end > text.size() ||
        text[s.byte_end - 1] != ';')
      continue;
    std::string below;  // the inline modules around it, as folders
    // Blocks are joined in symbol order, so an outer one must be listed before an inner one: a
    // declaration in b inside a gets "a/b".
    for (const Inline& m : inline_modules) {
      if (m.start <= s.byte_start && s.byte_end <= m.end) below = joined(below, m.name);
    }
    RustModuleDecl decl{s.name.str(), i, false, {}};
    for (const std::string& value : path_attributes(text, s.byte_start)) {
      // Attribute paths start from the declaring file's own folder, not from its children folder.
      // A value that join_normalized turns down is dropped, and if none is left the default names
      // below are used.
      if (auto file_path = join_normalized(joined(folder_of(path), below), value)) decl.files.push_back(std::move(*file_path));
    }
    decl.by_attribute = !decl.files.empty();
    if (!decl.by_attribute) {
      // For c declared inside block a of src/net.rs the candidates are src/net/a/c.rs and
      // src/net/a/c/mod.rs.
      const std::string base = joined(joined(children, below), s.name.view());
      decl.files = {base + ".rs", base + "/mod.rs"};
    }
    out.push_back(std::move(decl));
  }
  return out;
}

}  // namespace tessarin::live_index
