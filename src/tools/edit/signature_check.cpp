/*
 * Lists the places that may need a look after a symbol's first line changed. The search collects
 * hits by name from one version of the index, adds the set of files mentioning the owner type when
 * there is one, and hands both to the filter; the formatter turns what is left into the notice.
 * Matching goes by name alone, so an entry is a place to check and no proof of a break.
 */
#include "tools/edit/signature_check.h"

#include <limits>

#include <fmt/format.h>

namespace tessarin::tools::edit_tools {

std::string first_line_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A shorter line means a "\n" was found: "a\r\nb" gives "a", while "a\r" with no "\n" keeps its
  // "\r".
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::vector<SignatureCheckEntry> filter_external_references(std::span<const live_index::ReferenceHit> hits,
                                                            std::string_view path, parsing::LanguageId language,
                                                            const live_index::LiveIndex& index,
                                                            const std::optional<std::set<std::string>>& owner_files) {
  std::vector<SignatureCheckEntry> kept;
  for (const live_index::ReferenceHit& hit : hits) {
    if (hit.path == path) continue;
    const live_index::IndexedFile* file = index.file(hit.path);
    if (file && file->language != language) continue;
    if (owner_files && !owner_files->contains(std::string(hit.path))) continue;
    const parsing::ReferenceRecord& ref = *hit.reference;
    SignatureCheckEntry entry;
    entry.path = std::string(hit.path);
    // Stored lines count from 0, so 4 is shown as 5; the largest value stays as it is, since
    // adding 1 would wrap to 0.
    entry.line = ref.line_start == std::numeric_limits<std::uint32_t>::max() ? ref.line_start : ref.line_start + 1;
    if (file && ref.enclosing_symbol && *ref.enclosing_symbol < file->symbols.size()) {
      entry.enclosing = file->symbols[*ref.enclosing_symbol].name;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<SignatureCheckEntry> signature_change_impact(const live_index::SharedIndex& index, std::string_view path,
                                                         std::string_view name, std::string_view old_signature,
                                                         std::string_view new_signature,
                                                         const std::optional<std::string>& owner_type,
                                                         parsing::LanguageId language) {
  if (old_signature == new_signature) return {};
  // Both searches and the filter use this one version, so hits and files come from the same state
  // of the index.
  const auto version = live_index::load_live_index(index);
  const std::vector<live_index::ReferenceHit> hits = live_index::find_references_by_name(*version, name, std::nullopt);
  std::optional<std::set<std::string>> owner_files;
  // Without an owner the set stays absent and no file is ruled out. With an owner nobody mentions
  // it is present but empty, and every hit is dropped.
  if (owner_type) {
    owner_files.emplace();
    for (const auto& hit : live_index::find_references_by_name(*version, *owner_type, std::nullopt)) {
      owner_files->insert(std::string(hit.path));
    }
  }
  return filter_external_references(hits, path, language, *version, owner_files);
}

std::string format_reference_check_list(std::string_view name, const std::vector<SignatureCheckEntry>& entries) {
  if (entries.empty()) return {};
  std::string out =
      fmt::format("\n[!] Signature of `{}` may have changed — {} reference(s) to check:\n", name, entries.size());
  for (const SignatureCheckEntry& e : entries) {
    out += fmt::format("  {}:{}", e.path, e.line);
    if (e.enclosing) out += fmt::format(" (in {})", *e.enclosing);
    out += '\n';
  }
  return out;
}

}  // namespace tessarin::tools::edit_tools
