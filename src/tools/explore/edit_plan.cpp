#include "tools/explore/edit_plan.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/references.h"
#include "live_index/version/store.h"
#include "parsing/kind_names.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

constexpr std::uint64_t kHighImpactReferences = 10;

struct Match {
  std::string_view path;  // views into the held version
  const parsing::SymbolRecord* symbol;
};

// The path and name parts of `path::name`, split at the first "::", when
// both are non-blank.
std::optional<std::pair<std::string_view, std::string_view>> selector_parts(std::string_view target) {
  const std::size_t at = target.find("::");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view path = text::trim(target.substr(0, at));
  std::string_view name = text::trim(target.substr(at + 2));
  if (path.empty() || name.empty()) return std::nullopt;
  return std::pair{path, name};
}

// `path` ends with `suffix` at a folder boundary: "a.py" names src/a.py but
// not src/data.py, which ends with the same bytes.
bool ends_with_component(std::string_view path, std::string_view suffix) {
  return path.ends_with(suffix) && (path.size() == suffix.size() || path[path.size() - suffix.size() - 1] == '/' ||
                                    suffix.starts_with('/'));
}

std::uint32_t one_based(std::uint32_t line) {
  return line == std::numeric_limits<std::uint32_t>::max() ? line : line + 1;
}

std::string not_found(std::string_view target) {
  return fmt::format("── Edit Plan ──\nTarget '{}' not found.\nTry: search_symbols(query=\"...\") to find the correct name.",
                     target);
}

std::string symbol_plan(const std::vector<Match>& matches, std::string_view target, std::uint64_t references) {
  std::string out = fmt::format("── Edit Plan ──\nFound {} symbol(s) matching '{}':", matches.size(), target);
  for (const auto& m : matches)
    out += fmt::format("\n  {} {} in {} (lines {}-{})", parsing::symbol_kind_variant_name(m.symbol->kind),
                       m.symbol->name, m.path, one_based(m.symbol->line_start), one_based(m.symbol->line_end));
  out += fmt::format("\n\nReferences: {} call sites across the project", references);
  if (references > kHighImpactReferences)
    out += "\n⚠ HIGH IMPACT: >10 callers. Use batch_rename(dry_run=true) to preview.";
  out += "\n\nSuggested tool sequence:";
  if (matches.size() == 1) {
    const std::string_view p = matches[0].path;
    const std::string_view n = matches[0].symbol->name;
    out += fmt::format("\n  1. get_symbol_context(name=\"{1}\", path=\"{0}\", bundle=true) — understand full context"
                       "\n  2. Choose edit approach:"
                       "\n     - Small change: edit_within_symbol(path=\"{0}\", name=\"{1}\", old_text=..., new_text=...)"
                       "\n     - Full rewrite: replace_symbol_body(path=\"{0}\", name=\"{1}\", new_body=...)"
                       "\n     - Rename: batch_rename(path=\"{0}\", name=\"{1}\", new_name=..., dry_run=true)"
                       "\n     - Delete: delete_symbol(path=\"{0}\", name=\"{1}\", dry_run=true)"
                       "\n  3. analyze_file_impact(path=\"{0}\") — verify changes",
                       p, n);
  } else {
    out += "\n  1. Use symbol_line to disambiguate the target"
           "\n  2. get_symbol_context(bundle=true) on the chosen symbol"
           "\n  3. batch_edit(dry_run=true) for multi-symbol changes";
  }
  return out;
}

std::string file_plan(std::string_view path) {
  return fmt::format("── Edit Plan ──\nFound file: {0}\n\nSuggested approach:"
                     "\n  1. get_file_context(path=\"{0}\", sections=[\"outline\"]) — understand structure"
                     "\n  2. get_symbol(path=\"{0}\", name=\"<target>\") — read specific symbols"
                     "\n  3. Use edit_within_symbol or replace_symbol_body for changes"
                     "\n  4. analyze_file_impact(path=\"{0}\") — verify",
                     path);
}

std::string plan_for(const live_index::LiveIndex& index, std::string_view target) {
  // A blank target would end every path and equal every name that was not
  // UTF-8 (stored empty); it names nothing.
  if (target.empty()) return not_found(target);
  const auto selector = selector_parts(target);
  const std::string_view name = selector ? selector->second : target;
  std::vector<Match> matches;
  // The defining paths come in byte order, so matches list by path. A
  // selector's path matches whole folder and file names first; only when
  // none does, any path that ends with its bytes.
  const live_index::DefinitionPaths* defined = live_index::definition_paths(index.definitions_by_name, name);
  for (const bool whole : {true, false}) {
    if (defined == nullptr || !matches.empty()) break;
    for (std::string_view path : *defined) {
      if (selector && !(whole ? ends_with_component(path, selector->first) : path.ends_with(selector->first))) continue;
      const live_index::IndexedFile* file = index.file(path);
      if (file == nullptr) continue;
      for (const auto& s : file->symbols)
        if (s.name == name) matches.push_back({path, &s});
    }
    if (!selector) break;
  }
  if (!matches.empty())
    return symbol_plan(matches, target, live_index::find_references_by_name(index, name, std::nullopt).size());
  // The last file ending with the target in path order: the byte-greatest,
  // among those whose names the target holds whole when there are any.
  std::optional<std::string_view> file_match, whole_match;
  index.sorted_paths.for_each([&](std::string_view path) {
    if (!path.ends_with(target)) return;
    file_match = path;
    if (ends_with_component(path, target)) whole_match = path;
  });
  if (whole_match) return file_plan(*whole_match);
  if (file_match) return file_plan(*file_match);
  return not_found(target);
}

}  // namespace

asio::awaitable<std::string> edit_plan(const ToolContext& server, EditPlanInput input) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "edit_plan", input)) co_return *answer;
  auto gated = search_tools::load_gated_index(server);
  if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
  const search_tools::IndexVersion held = std::get<search_tools::IndexVersion>(std::move(gated));
  std::string text = plan_for(*held, text::trim(input.target));
  search_tools::record_answer_tokens(server, "edit_plan", text.size(), std::nullopt);
  co_return text;
}

}  // namespace tessarin::tools
