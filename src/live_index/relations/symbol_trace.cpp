/*
 * Builds the trace of one definition by running the context bundle first and then adding the
 * dependents, implementations and siblings that the caller's section list asks for. The file's
 * importers are looked up once and feed both the bundle and the dependents. When the selector
 * fails, the bundle's failure becomes the whole outcome and no section is computed.
 */
#include "live_index/relations/symbol_trace.h"

#include <algorithm>

#include "common/text.h"
#include "live_index/relations/importers.h"
#include "live_index/version/disambiguation.h"

namespace tessarin::live_index {
namespace {

// An absent list admits every word, while a present but empty list admits none, which leaves the
// bundle alone in the trace.
bool wanted(const std::optional<std::vector<std::string>>& sections, std::string_view word) {
  if (!sections) return true;
  return std::any_of(sections->begin(), sections->end(), [&](const std::string& s) { return text::ascii_iequals(s, word); });
}

std::vector<SiblingSymbol> siblings_of(const IndexedFile* file, std::string_view name,
                                       std::optional<std::string_view> kind, std::optional<std::uint32_t> symbol_line) {
  std::vector<SiblingSymbol> out;
  if (file == nullptr) return out;
  // The definition the bundle shows (a qualified selector names it by its
  // scopes); its siblings are the other symbols at its depth.
  const SymbolResolution r = resolve_symbol_selector(file->symbols, name, kind, symbol_line, file->content);
  // Depth 0 stands when the selector finds no single symbol, so the file's top-level symbols are
  // then listed.
  std::uint32_t depth = 0;
  if (r.outcome == SymbolResolution::Outcome::Found) {
    depth = r.symbol->depth;
    name = r.symbol->name.view();
  }
  for (const auto& s : file->symbols) {
    if (s.depth == depth && s.name != name)
      out.push_back({s.name, std::string(parsing::symbol_kind_word(s.kind)), s.line_start + 1, s.line_end + 1});
  }
  return out;
}

}  // namespace

SymbolTraceOutcome build_symbol_trace(const LiveIndex& index, const std::string& path, std::string_view name,
                                      std::optional<std::string_view> kind, std::optional<std::uint32_t> symbol_line,
                                      const std::optional<std::vector<std::string>>& sections) {
  // The file's importers serve the bundle's callers and type usages and the dependents.
  const auto importers = find_file_importers(index, path);
  ContextBundleOutcome bundle = build_context_bundle(index, path, name, kind, symbol_line, importers);
  // Each failure must return before the std::get below, which throws unless the variant holds a
  // bundle.
  if (auto* f = std::get_if<SelectorFileNotFound>(&bundle)) return std::move(*f);
  if (auto* a = std::get_if<SelectorAmbiguous>(&bundle)) return std::move(*a);
  if (auto* m = std::get_if<SelectorSymbolNotFound>(&bundle)) return std::move(*m);
  SymbolTrace t;
  t.bundle = std::move(std::get<ContextBundle>(bundle));
  if (wanted(sections, "dependents")) t.dependents = collect_file_dependents(index, importers);
  if (wanted(sections, "implementations")) t.implementations = find_implementations(index, name, std::nullopt);
  if (wanted(sections, "siblings")) t.siblings = siblings_of(index.file(path), name, kind, symbol_line);
  return t;
}

}  // namespace tessarin::live_index
