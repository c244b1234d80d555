// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "common/text.h"
#include "git/repo_read.h"
#include "live_index/version/file_lookup.h"
#include "tools/change/change_tools.h"
#include "tools/core/change_filters.h"
#include "tools/core/language_filter.h"
#include "tools/core/session_inventory.h"
#include "tools/read/frame.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "tools/render/symbol_diff.h"
#include "tools/search/file_answers.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

// What the blocking job hands back. Error texts and the "no changes" text leave `full` false, and
// diff_symbols then returns them as they are, without statistics or a token cut.
struct DiffAnswer {
  std::string text;
  bool full = false;  // counted and cut
};

// Lists the two refs and then only the filters the caller set. The prefix is shown in its
// normalized form, and a blank one is left out.
std::string diff_scope(const DiffSymbolsInput& input, std::string_view base, std::string_view target) {
  std::vector<std::string> parts{fmt::format("git diff `{}`...`{}`", base, target)};
  if (input.path_prefix && !text::trim(*input.path_prefix).empty())
    parts.push_back(fmt::format("path prefix `{}`", live_index::normalize_index_path(*input.path_prefix)));
  if (input.language) parts.push_back(fmt::format("language `{}`", *input.language));
  if (input.code_only.value_or(false)) parts.emplace_back("code-only filter");
  if (input.compact.value_or(false)) parts.emplace_back("compact output");
  if (input.summary_only.value_or(false)) parts.emplace_back("summary-only output");
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Runs entirely inside the blocking job. The repository is opened here and closed on return, so no
// libgit2 handle reaches the coroutine. Each failure becomes the answer text.
DiffAnswer run_diff_job(const DiffSymbolsInput& input, const std::filesystem::path& root, const std::string& base,
                        const std::string& target) {
  auto repo = git::open_repo_or_message(root);
  if (!repo) return {"Failed to open repository: " + repo.error().message()};
  auto changed = git::diff_refs_at_merge_base(repo->get(), base, target);
  if (!changed) return {"Failed to run git diff: " + changed.error().message()};
  // If the root has no place in the working tree there is no prefix, paths_under_prefix keeps
  // nothing, and the call ends in the "No file changes" answer.
  const std::optional<std::string> prefix = project_prefix_in_workdir(repo->get(), root);
  std::vector<std::string> range = paths_under_prefix(std::move(*changed), prefix);
  auto language = parse_language_filter(input.language);
  if (!language) return {language.error().message()};
  // The views point into `range`, which must stay unchanged until they are copied into `kept`.
  std::vector<std::string_view> kept_views =
      filter_diff_paths(range, input.path_prefix, *language, input.code_only.value_or(false));
  if (kept_views.empty()) return {fmt::format("No file changes found between {} and {}.", base, target)};
  std::vector<std::string> kept(kept_views.begin(), kept_views.end());
  render::Provenance p;
  p.match_type = "exact (git ref diff)";
  p.source_authority = "git ref diff";
  p.parse_state = "high (tree-sitter AST extraction for supported languages, regex fallback for others)";
  // The total counts changed files under the project root, not in the whole repository: with 40
  // changed, 12 under the root and 3 passing the filters, it says "3 of 12".
  p.completeness = kept.size() == range.size()
                       ? std::string("full for filtered git delta")
                       : fmt::format("full for filtered git delta ({} of {} changed file(s) shown)", kept.size(),
                                     range.size());
  p.scope = diff_scope(input, base, target);
  p.evidence = search_tools::paths_evidence_line(kept);
  // The kept paths are relative to the project root while git counts from the tree's top, so the
  // prefix goes along with them.
  std::string report = render::format_symbol_diff(base, target, kept, repo->get(), input.compact.value_or(false),
                                                  input.summary_only.value_or(false), prefix.value_or(""));
  // The provenance writer has no compact form for this authority.
  return {render::write_provenance_footer(p) + "\n\n" + report, true};
}

}  // namespace

asio::awaitable<std::string> diff_symbols(const ToolContext& server, DiffSymbolsInput input) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "diff_symbols", input)) co_return *answer;
  const bool compact = input.compact.value_or(false);
  const bool summary_only = input.summary_only.value_or(false);
  // Answered before the root and index checks, so an estimate works without either. summary_only
  // outranks compact: with both set the figure is 50.
  if (input.estimate.value_or(false)) {
    co_return fmt::format("Estimate for diff_symbols: ~{} tokens (compact={}, summary_only={})",
                          summary_only ? 50 : compact ? 200 : 500, compact, summary_only);
  }
  // Without refs the comparison runs from "main" to "HEAD", starting at their merge base.
  const std::string base = input.base.value_or("main");
  const std::string target = input.target.value_or("HEAD");
  const std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) co_return "No repository root found.";
  if (auto refusal = change_index_gate(server)) co_return *refusal;
  // Named, not a temporary inside co_await (g++ 12 destroys those twice);
  // it owns its copies, since a cancelled call leaves it running.
  auto job = [input, root = *root, base, target] { return run_diff_job(input, root, base, target); };
  DiffAnswer answer = co_await read_tools::run_blocking(server, std::move(job));
  if (!answer.full) co_return answer.text;
  const std::uint64_t bytes = answer.text.size();
  if (server.token_stats) {
    // An answer costs a quarter of its bytes in tokens, and the raw reading is taken as five times
    // that: 4000 bytes give 5000 - 1000 = 4000 saved.
    const std::uint64_t raw = (5 * bytes) / 4, own = bytes / 4;
    analytics::add_read_saving(*server.token_stats, raw > own ? raw - own : 0);
  }
  if (server.session_inventory) server.session_inventory->record_tool_tokens("diff_symbols", inventory_tokens(bytes));
  // The cut comes last, so the saving and the inventory above are counted from the full answer,
  // not from what max_tokens leaves of it.
  co_return render::truncate_to_token_budget(std::move(answer.text), input.max_tokens);
}

}  // namespace tessarin::tools
