/*
 * Follows a Python definition through from-imports until nothing new turns up. The search starts
 * with the definition's own module and name, looks up the imports of each known name, and accepts
 * one only if its module resolves to a file that already binds that name. An accepted import may
 * bring an alias, which is then searched for in turn. The two text helpers read the module and the
 * alias out of the source around a reference.
 */
#include "live_index/relations/python_bindings.h"

#include <algorithm>

#include "common/ident.h"
#include "live_index/relations/import_resolution.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;

// The backslash counts as space so that a statement continued on the next line reads as one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\\'; }

}  // namespace

bool PythonBindings::binds(std::string_view module, std::string_view name) const {
  const auto it = bound.find(module);
  return it != bound.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

std::string python_from_module(const IndexedFile& f, const ReferenceRecord& r) {
  if (!r.qualified_name) return {};
  const std::string_view q = *r.qualified_name;
  const std::string_view n = r.name;
  if (q.size() <= n.size() || !q.ends_with(n)) return {};
  std::string_view module = q.substr(0, q.size() - n.size());
  // Dots alone are a relative module and stay as they are; otherwise the dot joining module and
  // name goes, so pkg.other.head gives pkg.other.
  if (module.find_first_not_of('.') != std::string_view::npos) {
    if (!module.ends_with('.')) return {};
    module.remove_suffix(1);
  }
  // The statement's keyword: an `import` first on its line starts a plain
  // import; one after the module, a from-import.
  const std::string_view text(f.content);
  std::size_t at = std::min<std::size_t>(r.byte_start, text.size());
  while (at >= 6) {
    // Starting at - 6 makes the keyword found end at or before `at`; the loop condition keeps the
    // subtraction from wrapping.
    const std::size_t kw = text.rfind("import", at - 6);
    if (kw == std::string_view::npos) return {};
    const std::size_t end = kw + 6;
    // Part of a longer identifier, such as importlib, is not the keyword, so the search goes on
    // further back.
    if ((kw > 0 && text::is_ascii_ident_byte(text[kw - 1])) || (end < text.size() && text::is_ascii_ident_byte(text[end]))) {
      at = kw;
      continue;
    }
    std::size_t line = kw;
    while (line > 0 && (text[line - 1] == ' ' || text[line - 1] == '\t')) --line;
    if (line == 0 || text[line - 1] == '\n' || text[line - 1] == ';') return {};
    return std::string(module);
  }
  return {};
}

std::string_view python_import_alias(const IndexedFile& f, const ReferenceRecord& r) {
  const std::string_view text(f.content);
  std::size_t at = r.byte_end;
  while (at < text.size() && is_space(text[at])) ++at;
  // The space required after "as" keeps a longer word that begins with these letters from being
  // read as the keyword.
  if (text.substr(at, 2) != "as" || at + 2 >= text.size() || !is_space(text[at + 2])) return {};
  at += 2;
  while (at < text.size() && is_space(text[at])) ++at;
  std::size_t end = at;
  while (end < text.size() && text::is_ascii_ident_byte(text[end])) ++end;
  return text.substr(at, end - at);
}

PythonBindings python_bindings(const LiveIndex& index, std::string_view own, std::string_view name) {
  PythonBindings out;
  out.bound[own].emplace_back(name);
  out.names.emplace_back(name);
  // Each round reads the from-imports of every name bound so far, until no
  // module binds one more; a module binds a name once.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t k = 0; k < out.names.size(); ++k) {
      // A copy, because adding to names below can reallocate the vector while n is still in use.
      const std::string n = out.names[k];
      const RefList* list = index.import_refs_by_segment.find(n);
      if (list == nullptr) continue;
      for_each_listed_reference(index, *list, [&](std::string_view p, const IndexedFile& f, ReferencePointer rp) {
        if (f.language != LanguageId::Python) return;
        const ReferenceRecord r = *rp;
        if (r.kind != ReferenceKind::Import || r.name != n) return;
        const std::string_view alias = python_import_alias(f, r);
        const std::string_view as = alias.empty() ? std::string_view(n) : alias;
        // Each accepted import adds a new pair of module and name, so the rounds come to an end.
        if (out.binds(p, as)) return;
        const std::string module = python_from_module(f, r);
        if (module.empty()) return;
        const std::string_view from = resolve_python_module(index, p, module);
        // The source module must bind n itself, not the alias. If it does not do so yet, a later
        // round tries this import again, which is why one pass is not enough.
        if (from.empty() || from == p || !out.binds(from, n)) return;
        out.bound[p].emplace_back(as);
        if (std::find(out.names.begin(), out.names.end(), as) == out.names.end()) out.names.emplace_back(as);
        out.imports.push_back({p, rp});
        grew = true;
      });
    }
  }
  return out;
}

}  // namespace tessarin::live_index
