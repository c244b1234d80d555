/*
 * Cuts one symbol's source text out of its indexed file and adds a location line. The selector
 * must settle on a single symbol, whose byte range is then checked against the content, sliced,
 * checked as UTF-8 and passed to the verbosity step. Each failed check returns nullopt, so a
 * caller gets a complete rendering or none.
 */
#include "tools/read/symbol_body.h"

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/version/disambiguation.h"
#include "tools/render/verbosity.h"

namespace tessarin::tools {

std::optional<std::string> render_symbol_body_with_verbosity(const live_index::IndexedFile& file, std::string_view name,
                                                             std::optional<std::string_view> kind,
                                                             std::optional<std::uint32_t> symbol_line,
                                                             std::string_view verbosity,
                                                             std::optional<std::uint64_t> budget) {
  auto resolved = live_index::resolve_symbol_selector(file.symbols, name, kind, symbol_line, file.content);
  if (resolved.outcome != live_index::SymbolResolution::Outcome::Found || resolved.symbol == nullptr) return std::nullopt;
  const parsing::SymbolRecord& s = *resolved.symbol;
  // A stale range gives nothing rather than a read past the content.
  if (s.byte_start > s.byte_end || s.byte_end > file.content.size()) return std::nullopt;
  std::string_view text = std::string_view(file.content).substr(s.byte_start, s.byte_end - s.byte_start);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto body = render::apply_verbosity(text, verbosity, budget, 0.7);
  // The stored rows are 0-based, so rows 9 to 19 are printed as 10-20.
  std::string out = std::move(body.text);
  out += fmt::format("\n[{}, {}:{}-{}]", parsing::symbol_kind_word(s.kind), file.relative_path,
                     std::uint64_t{s.line_start} + 1, std::uint64_t{s.line_end} + 1);
  // The note appears only when the level used differs from the one asked for and is not "full"; a
  // request for "full" that was served in full adds nothing.
  if (body.verbosity != "full" && body.verbosity != verbosity) {
    out += fmt::format("\n[adaptive verbosity: {} \xE2\x80\x94 fits within {} token budget]", body.verbosity,
                       budget.value_or(0));
  }
  return out;
}

}  // namespace tessarin::tools
