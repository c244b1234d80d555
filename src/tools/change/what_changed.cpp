// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/root.h"
#include "git/repo_read.h"
#include "live_index/version/file_lookup.h"
#include "tools/change/change_tools.h"
#include "tools/core/change_filters.h"
#include "tools/core/session_inventory.h"
#include "tools/read/frame.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "tools/render/symbol_diff.h"
#include "tools/search/file_answers.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

// Answer when the caller names a git mode but no root is found; with no mode named and no root,
// what_changed answers with a different message.
constexpr std::string_view kGitUnavailable = "Git change detection unavailable; pass `since` for timestamp mode.";

// Holds a time that run_since compares with the index's load time, not with times of single files.
struct SinceMode {
  std::int64_t since = 0;
};
// The ref is stored after what_changed has trimmed it and dropped a leading "branch:", so "
// branch:main " arrives here as "main".
struct GitRefMode {
  std::string ref;
};
struct UncommittedMode {};
using ChangeMode = std::variant<SinceMode, GitRefMode, UncommittedMode>;

struct ChangedAnswer {
  std::string text;
  // When false, what_changed returns the text as it stands, with no token record and no cut; error
  // and "nothing found" messages mostly take this way.
  bool full = false;  // counted and cut to the budget
};

// The parts of an answer shared by the three modes once the lists are known.
ChangedAnswer render_changed(const WhatChangedInput& input, const ChangeMode& mode, std::size_t unfiltered,
                             const std::vector<std::string>& filtered, std::string parse_state,
                             const std::function<std::string()>& report) {
  const bool git_mode = !std::holds_alternative<SinceMode>(mode);
  // Since mode ignores include_symbol_diff. This also guards `report`, because run_since passes an
  // empty function and calling that would throw.
  const bool with_diff = git_mode && input.include_symbol_diff.value_or(false);
  render::Provenance p;
  std::vector<std::string> scope;
  if (const auto* s = std::get_if<SinceMode>(&mode)) {
    p.match_type = "exact (timestamp compare)";
    p.source_authority = "current index";
    scope.push_back(fmt::format("timestamp since `{}`", s->since));
  } else if (const auto* g = std::get_if<GitRefMode>(&mode)) {
    p.match_type = "exact (git ref diff)";
    p.source_authority = "git ref diff";
    scope.push_back(fmt::format("git diff from `{}` to `HEAD`", g->ref));
  } else {
    p.match_type = "exact (uncommitted working tree)";
    p.source_authority = "git working tree";
    scope.emplace_back("uncommitted working tree");
  }
  p.parse_state = std::move(parse_state);
  // Both counts are taken before duplicates are dropped below. With 10 changed paths of which 3
  // pass the filters, the text reads "3 of 10 path(s) shown".
  p.completeness = filtered.size() == unfiltered
                       ? std::string("full for current scope")
                       : fmt::format("full for filtered scope ({} of {} path(s) shown)", filtered.size(), unfiltered);
  if (input.path_prefix && !text::trim(*input.path_prefix).empty())
    scope.push_back(fmt::format("path prefix `{}`", live_index::normalize_index_path(*input.path_prefix)));
  if (input.language) scope.push_back(fmt::format("language `{}`", *input.language));
  if (input.code_only.value_or(false)) scope.emplace_back("code-only filter");
  if (with_diff) scope.emplace_back("symbol diff appended");
  p.scope = fmt::format("{}", fmt::join(scope, "; "));
  p.evidence = search_tools::paths_evidence_line(filtered);
  // Works on a copy because `filtered` is const and the symbol diff refers to the same list with
  // its paths unaltered.
  std::vector<std::string> listed = filtered;
  // Separators are unified before the sort so that `a\b` and `a/b` become equal neighbours;
  // std::unique removes only adjacent duplicates.
  for (std::string& path : listed) std::replace(path.begin(), path.end(), '\\', '/');
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::string text = render::write_provenance_footer(p) + "\n\n" + fmt::format("{}", fmt::join(listed, "\n"));
  // The report is built here, inside the call, while the repository and lists that its lambda
  // refers to are still alive in run_git_job.
  if (with_diff) text += "\n\n" + report();
  return {std::move(text), true};
}

// The git modes' work, on the blocking pool: open, list, filter, render.
ChangedAnswer run_git_job(const WhatChangedInput& input, const ChangeMode& mode, const std::filesystem::path& root) {
  auto repo = git::open_repo_or_message(root);
  if (!repo) return {"Git change detection failed: " + repo.error().message()};
  // Null in uncommitted mode; this pointer picks the listing call, the wording of empty answers
  // and the base of the symbol diff.
  const auto* git_ref = std::get_if<GitRefMode>(&mode);
  auto listed = git_ref ? git::diff_workdir_against_ref(repo->get(), git_ref->ref)
                        : git::collect_status_entries(repo->get());
  if (!listed) return {"Git change detection failed: " + listed.error().message()};
  // Kept beyond the next line because the symbol diff needs the same prefix as the path listing;
  // none becomes an empty string there.
  const std::optional<std::string> prefix = project_prefix_in_workdir(repo->get(), root);
  std::vector<std::string> all = paths_under_prefix(std::move(*listed), prefix);
  // The system's own data folder is never one of the user's changes.
  std::erase_if(all, [](const std::string& p) { return p == ".tessarin" || p.starts_with(".tessarin/"); });
  // Counted after the data folder is dropped and before the filters. A change only in .tessarin
  // thus reads as no changes at all, not as changes the filters rejected.
  const std::size_t unfiltered = all.size();
  auto filtered = filter_changed_paths(std::move(all), input.path_prefix, input.language,
                                       input.code_only.value_or(false));
  if (!filtered) return {filtered.error().message()};
  if (filtered->empty()) {
    if (git_ref) {
      return {unfiltered == 0 ? fmt::format("No changes detected relative to git ref '{}'.", git_ref->ref)
                              : fmt::format("No changes relative to git ref '{}' matched the requested filters.",
                                            git_ref->ref)};
    }
    return {unfiltered == 0 ? "No uncommitted changes detected." : "No uncommitted changes matched the requested filters."};
  }
  std::string parse_state = input.include_symbol_diff.value_or(false)
                                ? "degraded (git path diff + lexical symbol diff — regex extraction may miss nested "
                                  "symbols)"
                                : "not-applicable (git path diff)";
  const std::vector<std::string>& kept = *filtered;
  // The lambda captures locals by reference, which holds only because render_changed calls it
  // before returning and does not store it.
  return render_changed(input, mode, unfiltered, kept, std::move(parse_state), [&] {
    // Ref mode compares the ref with the last commit; uncommitted mode the
    // last commit with the working tree.
    const std::string base = git_ref ? git_ref->ref : std::string("HEAD");
    const std::string target = git_ref ? std::string("HEAD") : std::string();
    return render::format_symbol_diff(base, target, kept, repo->get(), true, false, prefix.value_or(""));
  });
}

// The test is one comparison for the whole index: if `since` is before the load time, every
// indexed path is a candidate, otherwise none is. With a load time of 1000, since=1000 gives no
// changes and since=999 gives all indexed paths that pass the filters.
ChangedAnswer run_since(const ToolContext& server, const WhatChangedInput& input, const SinceMode& mode) {
  read_tools::IndexVersion index = read_tools::load_index_version(server);
  live_index::IndexedPathsSnapshot snapshot = live_index::indexed_paths_snapshot(*index);
  if (mode.since >= static_cast<std::int64_t>(snapshot.loaded_at_unix))
    return {"No changes detected since last index load.", true};
  // This and the count must be read before the next statement moves the paths out of the snapshot.
  const bool had_paths = !snapshot.paths.empty();
  const std::size_t unfiltered = snapshot.paths.size();
  auto filtered = filter_changed_paths(std::move(snapshot.paths), input.path_prefix, input.language,
                                       input.code_only.value_or(false));
  if (!filtered) return {filtered.error().message(), true};
  if (filtered->empty()) {
    return {had_paths ? "No indexed files matched the requested filters since the last index load."
                      : "Index is empty \xE2\x80\x94 no files tracked."};
  }
  std::string parse_state = search_tools::parse_state_of_files(*index, *filtered);
  // The empty function stands for the report, which render_changed never calls in since mode.
  return render_changed(input, mode, unfiltered, *filtered, std::move(parse_state), {});
}

}  // namespace

// Settles proxying and estimates first, then picks a mode, checks the index gate, runs the mode
// and cuts the answer to the budget. The order of the mode tests is the precedence: a non-blank
// git_ref, then uncommitted=true, then since, then uncommitted as the default when a root exists.
asio::awaitable<std::string> what_changed(const ToolContext& server, WhatChangedInput input) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "what_changed", input)) co_return *answer;
  // Answers from two fixed figures before a root or mode is looked for, so an estimate needs
  // neither.
  if (input.estimate.value_or(false)) {
    const bool with_diff = input.include_symbol_diff.value_or(false);
    co_return fmt::format("Estimate for what_changed: ~{} tokens (include_symbol_diff={})", with_diff ? 500 : 200,
                          with_diff);
  }
  std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) root = discovery::find_project_root();
  ChangeMode mode;
  // A blank git_ref counts as not given and falls through to the next test.
  if (input.git_ref && !text::trim(*input.git_ref).empty()) {
    // Both git modes are entered only with a root, since the job below dereferences it without a
    // check.
    if (!root) co_return std::string(kGitUnavailable);
    std::string_view ref = text::trim(*input.git_ref);
    if (ref.starts_with("branch:")) ref.remove_prefix(7);
    mode = GitRefMode{std::string(ref)};
  } else if (input.uncommitted.value_or(false)) {
    if (!root) co_return std::string(kGitUnavailable);
    mode = UncommittedMode{};
  } else if (input.since) {
    mode = SinceMode{*input.since};
  } else if (root) {
    mode = UncommittedMode{};
  } else {
    co_return "No repo root attached; call index_folder(path=...) or pass since=...";
  }
  // Applies to the git modes too, so a refusal here stops them before the repository is opened.
  if (auto refusal = change_index_gate(server)) co_return *refusal;
  ChangedAnswer answer;
  if (const auto* since = std::get_if<SinceMode>(&mode)) {
    // Runs inline on the coroutine, unlike the git modes, whose repository work goes through
    // run_blocking.
    answer = run_since(server, input, *since);
  } else {
    // Named, not a temporary inside co_await (g++ 12 destroys those twice);
    // it owns its copies, since a cancelled call leaves it running.
    auto job = [input, mode, root = *root] { return run_git_job(input, mode, root); };
    answer = co_await read_tools::run_blocking(server, std::move(job));
  }
  if (!answer.full) co_return answer.text;
  // Records the size of the whole answer, before the budget cut, and must come before the text is
  // moved out below.
  if (server.session_inventory)
    server.session_inventory->record_tool_tokens("what_changed", inventory_tokens(answer.text.size()));
  co_return render::truncate_to_token_budget(std::move(answer.text), input.max_tokens);
}

}  // namespace tessarin::tools
