// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "live_index/version/shared_index.h"
#include "tools/change/change_tools.h"
#include "tools/change/impact.h"
#include "tools/core/session_inventory.h"
#include "tools/read/shared_steps.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

// Each way out gives a text that starts with a blank line, ready to append, so a history that is
// missing or unfinished never spoils an impact report already made.
std::string co_change_section(const tools::handlers::SidecarContext& context, const std::string& path,
                              std::optional<std::uint32_t> limit) {
  using Kind = live_index::GitTemporalState::Kind;
  // Without an index the record stays null and gets the same answer as a history still being
  // computed. The shared pointer keeps the record alive while the entry found in it is rendered.
  std::shared_ptr<const live_index::GitTemporalIndex> record =
      context.index ? live_index::load_git_temporal_state(*context.index) : nullptr;
  if (!record || record->state.kind == Kind::Pending || record->state.kind == Kind::Computing)
    return "\n\nGit temporal data is still loading. Co-changes unavailable.";
  if (record->state.kind == Kind::Unavailable) return "\n\nGit temporal data unavailable: " + record->state.reason;
  // Looked up under the key the index uses, so "./a.rs" finds "a.rs".
  std::optional<std::filesystem::path> base = context.repo_root;
  if (!base) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) base.reset();
  }
  std::optional<std::string> key = base ? tools::handlers::impact_index_key(*base, path) : std::nullopt;
  // A path that yields no key, such as one with a ".." component, is looked up as given and then
  // normally ends in the "no data" answer.
  auto it = record->files.find(key.value_or(path));
  if (it == record->files.end()) return "\n\nNo git co-change data found for this file.";
  return "\n\n" + tools::handlers::render_git_temporal_impact(path, it->second, limit.value_or(10));
}

}  // namespace

asio::awaitable<std::string> analyze_file_impact(const ToolContext& server, AnalyzeFileImpactInput input) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "analyze_file_impact", input)) co_return *answer;
  const bool with_co_changes = input.include_co_changes.value_or(false);
  if (input.estimate.value_or(false)) {
    // The limit is widened to 64 bits before the product, so a huge one cannot wrap. A limit of 5
    // gives 13 * 5 + 200 = 265; without one the default of 10 rows gives the fixed 330.
    const std::uint64_t estimate =
        !with_co_changes ? 200
        : input.co_changes_limit ? 13 * static_cast<std::uint64_t>(*input.co_changes_limit) + 200
                                 : 330;
    co_return fmt::format("Estimate for analyze_file_impact: ~{} tokens (include_co_changes={})", estimate,
                          with_co_changes);
  }
  if (auto refusal = change_index_gate(server)) co_return *refusal;
  // The gate above looks only at server.index, so shared_index needs its own null test.
  if (!server.shared_index) co_return index_not_loaded_message();
  tools::handlers::SidecarContext context =
      tools::handlers::make_sidecar_context(read_tools::make_sidecar_state(server));
  // The path is copied, since input.path is still needed for the error texts and the co-change
  // lookup after the query has been moved away.
  tools::handlers::ImpactQuery query{input.path, input.new_file.value_or(false)};
  tools::handlers::ImpactResult result =
      co_await tools::handlers::compute_file_impact(context, std::move(query), false, true, server.blocking);
  // The result is either a status number or the finished text. 500 stands for an unrecognised
  // extension as well as for a failed read, and the language test tells them apart: a name without
  // an extension answers as not found.
  if (const int* status = std::get_if<int>(&result)) {
    // A file of no parsed language is one the tool cannot index: answered
    // as new_file already answers it, not as a failure.
    if (*status == 404 || (*status == 500 && !tools::handlers::impact_path_has_language(context, input.path)))
      co_return fmt::format("File not found on disk: {}", input.path);
    if (*status == 500) co_return "Impact analysis failed: internal error.";
    co_return fmt::format("Impact analysis failed: HTTP {}", *status);
  }
  std::string text = std::move(std::get<std::string>(result));
  if (with_co_changes) text += co_change_section(context, input.path, input.co_changes_limit);
  // Counted after the co-change section is appended, so the inventory sees the size of the whole
  // answer.
  if (server.session_inventory)
    server.session_inventory->record_tool_tokens("analyze_file_impact", inventory_tokens(text.size()));
  co_return text;
}

}  // namespace tessarin::tools
