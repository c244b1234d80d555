/*
 * Answers a file search in one of several ways: a token estimate, the resolution of a path hint, a
 * co-change listing or a ranked list of paths. The entry point offers the call to the proxy first
 * and then picks the first form the input asks for. Resolving and ranking both take an index
 * version through the gate, search with the caller's filters, and search again without them to
 * count what was hidden. They then put a provenance block before the result and hints after it.
 * Optional ranking signals report their outcome as capability statuses, so a missing signal leaves
 * a path ranking instead of failing the call.
 */
#include "tools/search/search_files.h"

#include <algorithm>

#include <fmt/format.h>

#include "live_index/coupling/partners.h"
#include "live_index/ranking/frecency.h"
#include "live_index/ranking/path_ranking.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/shared_index.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "tools/render/search_text.h"
#include "tools/search/co_change_listing.h"
#include "tools/search/file_answers.h"
#include "tools/search/frame.h"
#include "tools/search/scope.h"
#include "tools/search/untracked.h"
#include "tools/search/untracked_paths.h"

namespace tessarin::tools::search_tools {

namespace {

using live_index::PathSearchOutcome;
using live_index::PathTier;

// Shared by the estimate and the ranking, so both assume the same size when the caller gives no
// limit.
constexpr std::uint32_t kDefaultLimit = 20;

// Depends on the requested mode alone, hence "optional": whether the extra signal was really used
// is told by the capability line.
const char* source_authority(RankMode mode) {
  switch (mode) {
    case RankMode::Frecency:
      return "current index + optional frecency history";
    case RankMode::CoChange:
      return "current index + optional coupling store";
    case RankMode::Default:
      break;
  }
  return "current index";
}

const char* tier_match_type(PathTier tier) {
  switch (tier) {
    case PathTier::CoChange:
      return "heuristic (git-temporal coupling)";
    case PathTier::LoosePath:
      return "heuristic (loose path relevance)";
    default:
      break;
  }
  return "constrained (tiered path relevance)";
}

// Counts matches beyond the listed ones too: 3 candidates with 2 omitted give 5. Any outcome other
// than these two counts as 0.
std::uint64_t resolution_count(const live_index::PathResolution& r) {
  if (std::holds_alternative<live_index::Resolved>(r)) return 1;
  if (const auto* a = std::get_if<live_index::Ambiguous>(&r)) return a->candidates.size() + a->omitted;
  return 0;
}

// The counts are unsigned, so a plain subtraction would wrap to a huge number if the filtered
// search had counted more.
std::uint64_t floored_difference(std::uint64_t all, std::uint64_t filtered) { return all > filtered ? all - filtered : 0; }

// The co-change evidence of one anchor, from the coupling store.
struct CouplingEvidence {
  CapabilityStatus status;
  // Unset when the query yielded no partners; the ranking then runs without an anchor, and status
  // carries the reason.
  std::optional<live_index::CoChangePartners> partners;
};

// The qualified call below reaches the live_index function of the same name, not this one. Its
// result is converted into the status and partner types used here; a status is filled in whether
// or not partners came back.
CouplingEvidence query_coupling_partners(const ToolContext& server, const live_index::LiveIndex& index,
                                         std::string_view anchor_path) {
  auto evidence = live_index::query_coupling_partners(index, current_repo_root(server), anchor_path);
  CouplingEvidence out;
  out.status.capability = RankingCapability::CoChangeRanking;
  out.status.state = evidence.status;
  out.status.reason = std::move(evidence.reason);
  out.status.code_a = evidence.codes[1];
  out.status.code_b = evidence.codes[2];
  out.status.code_c = evidence.codes[3];
  if (evidence.partners) {
    live_index::CoChangePartners partners;
    // Rebuilds each pair as the partner value type, keyed by path, because the ranking takes its
    // own map type.
    for (auto& [path, value] : *evidence.partners) partners[path] = {value.first, value.second};
    out.partners = std::move(partners);
  }
  return out;
}

asio::awaitable<std::vector<std::string>> matching_untracked(const ToolContext& server,
                                                             const live_index::LiveIndex& searched,
                                                             std::string_view query, bool include_vendor,
                                                             bool include_personal_tooling) {
  auto untracked = co_await list_untracked_unindexed_files(server, searched);
  co_return select_untracked_paths(untracked, query, include_vendor, include_personal_tooling);
}

// Names just the first path and gives the total; an empty list leaves the answer unchanged.
void append_untracked(std::string& answer, const std::vector<std::string>& paths) {
  if (!paths.empty()) render::append_untracked_file_hint(answer, paths.front(), paths.size());
}

// Resolves the query as a path hint. A unique or ambiguous match gets a provenance block, while
// other outcomes get just the filters line.
asio::awaitable<std::string> resolve_answer(const ToolContext& server, const SearchFilesInput& input) {
  bool iv = input.include_vendor.value_or(false);
  bool ipt = input.include_personal_tooling.value_or(false);
  auto gated = load_gated_index(server);
  if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
  // This reference points into the version held by `gated`, which lives in the coroutine frame and
  // so keeps the index alive across the co_await below.
  const auto& index = *std::get<IndexVersion>(gated);
  auto resolution = live_index::resolve_path_hint(index, input.query, iv, ipt);
  std::uint64_t hidden = 0;
  // With both flags on, nothing was filtered and a second resolution would find the same.
  // Otherwise the difference is what the filters hid: 5 matches in all against 1 resolved gives 4.
  if (!(iv && ipt)) {
    auto all = live_index::resolve_path_hint(index, input.query, true, true);
    hidden = floored_difference(resolution_count(all), resolution_count(resolution));
  }
  std::string text = render_path_resolution(resolution);
  const auto* resolved = std::get_if<live_index::Resolved>(&resolution);
  const auto* ambiguous = std::get_if<live_index::Ambiguous>(&resolution);
  if (resolved != nullptr || ambiguous != nullptr) {
    render::Provenance prov;
    prov.source_authority = "current index";
    prov.scope = resolve_scope_text(iv, ipt);
    if (resolved != nullptr) {
      prov.match_type = "exact (resolve)";
      prov.parse_state = parse_state_of_path(index, resolved->path);
      prov.completeness = render_search_completeness(0, hidden);
      // The one-element span views the path inside `resolution`, so the same evidence helper
      // serves one path or many.
      prov.evidence = paths_evidence_line(std::span<const std::string>(&resolved->path, 1));
    } else {
      prov.match_type = "constrained (resolve candidates)";
      prov.parse_state = parse_state_of_files(index, ambiguous->candidates);
      prov.completeness = render_search_completeness(ambiguous->omitted, hidden);
      prov.evidence = paths_evidence_line(ambiguous->candidates);
    }
    // Despite the helper's name, the block is placed before the result.
    text = render::write_provenance_footer(prov) + "\n\n" + text;
  } else {
    append_filters_line(text, iv, ipt);
  }
  if (auto hint = render_hidden_paths_hint(hidden, iv, ipt)) text += "\n\n" + *hint;
  // Untracked files are listed only when the index has no match, which spares other answers that
  // wait.
  if (std::holds_alternative<live_index::NotFound>(resolution)) {
    append_untracked(text, co_await matching_untracked(server, index, input.query, iv, ipt));
  }
  // Trimming comes after the last append, so the provenance and hints count against the budget
  // too, and the size recorded below is that of the text really returned.
  text = render::truncate_to_token_budget(std::move(text), input.max_tokens);
  record_answer_tokens(server, "search_files", text.size(), std::nullopt);
  co_return text;
}

// The frecency status of a ranked result, reordering it when history applies.
CapabilityStatus apply_frecency(const ToolContext& server, PathSearchOutcome& outcome) {
  using S = CapabilityState;
  // Policy is checked first, so a disabled setting touches neither the repository root nor the
  // history. Each early return from here on leaves `outcome` in its path order.
  if (live_index::frecency_mode_from_env() == live_index::FrecencyMode::Off) {
    return new_frecency_capability_status(
        S::DisabledByPolicy, "operator policy disabled frecency collection and ranking; path ranking returned");
  }
  auto* found = std::get_if<live_index::Ranked>(&outcome);
  if (found == nullptr) {
    return new_frecency_capability_status(S::FallbackUsed, "no returned candidates to score; path ranking returned");
  }
  auto root = current_repo_root(server);
  if (!root) {
    return new_frecency_capability_status(S::Unavailable, "no repository root is bound; path ranking returned");
  }
  // Scores are loaded just for the paths already in the result, so frecency can reorder these but
  // cannot bring in a file the ranking left out.
  auto paths = collect_ranked_paths(found->files);
  auto history = live_index::load_frecency_for_ranking(*root, paths, live_index::frecency_now());
  // Two layers are unwrapped: an error means the history could not be read and gives Unavailable,
  // while a successful read holding no value means there is none and gives FallbackUsed.
  if (!history) {
    return new_frecency_capability_status(
        S::Unavailable,
        fmt::format("unable to read frecency history: {}; path ranking returned", history.error().full_message()));
  }
  if (!history->has_value()) {
    return new_frecency_capability_status(S::FallbackUsed, "no frecency history found; path ranking returned");
  }
  const auto& ranking = **history;
  std::size_t scored = 0;
  for (const auto& p : paths) {
    if (ranking.scores.find(p)) ++scored;
  }
  // One scored path is enough to go on. With 2 of 5 scored, the whole list is reordered and the
  // status says "2/5".
  if (scored == 0) {
    return new_frecency_capability_status(
        S::FallbackUsed,
        fmt::format("{} is empty or has no scores for returned candidates; path ranking returned", ranking.label));
  }
  // The fused signals must be computed before the next statement, which moves the file list away.
  auto fused = live_index::rank_files_by_signals(found->files, ranking.scores);
  found->files = live_index::sort_ranked_files(std::move(found->files), fused);
  return new_frecency_capability_status(
      S::Applied, fmt::format("{}/{} returned candidates had frecency scores from {}; requested frecency ranking applied",
                              scored, paths.size(), ranking.label));
}

asio::awaitable<std::string> ranked_answer(const ToolContext& server, const SearchFilesInput& input) {
  bool iv = input.include_vendor.value_or(false);
  bool ipt = input.include_personal_tooling.value_or(false);
  RankMode mode = rank_mode(input.rank_by);
  bool asked = input.debug_ranking.value_or(false);
  bool diagnostics = false;
  std::optional<CapabilityStatus> co_change, frecency, diagnostics_status;
  // The operator setting outranks the caller: DefaultOn explains even unasked, and Disabled never
  // does. A refusal is reported only to a caller who asked for the explanation.
  switch (render::debug_ranking_setting()) {
    case render::RankingDiagnosticsMode::DefaultOn:
      diagnostics = true;
      break;
    case render::RankingDiagnosticsMode::DefaultOff:
      diagnostics = asked;
      break;
    case render::RankingDiagnosticsMode::Disabled:
      if (asked) {
        // Initialised by position, so reordering the fields of CapabilityStatus would change what
        // these values mean.
        diagnostics_status = CapabilityStatus{
            "operator policy disabled ranking diagnostics; ranking explanation omitted",
            RankingCapability::RankingDiagnostics, CapabilityState::DisabledByPolicy, 0, 3, 0};
      }
      break;
  }

  PathSearchOutcome outcome;
  std::uint64_t hidden = 0;
  IndexVersion searched;
  {
    auto gated = load_gated_index(server);
    if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
    IndexVersion index = std::get<IndexVersion>(std::move(gated));
    // Keeps this version alive past the block, so the later untracked-file check compares against
    // the same index that was ranked.
    searched = index;
    std::optional<live_index::CoChangeAnchor> anchor;
    if (mode == RankMode::CoChange) {
      // A missing anchor is no error: the status records it and ranking goes on without co-change
      // evidence.
      if (!input.anchor_path) {
        co_change = cochange_anchor_missing_status();
      } else {
        auto evidence = query_coupling_partners(server, *index, *input.anchor_path);
        co_change = evidence.status;
        if (evidence.partners) {
          // As the store was asked: the anchor in its lookup form.
          anchor = live_index::CoChangeAnchor{live_index::normalize_index_path(*input.anchor_path),
                                              std::move(*evidence.partners)};
        }
      }
    }
    std::optional<std::string_view> current_file;
    if (input.current_file) current_file = *input.current_file;
    std::uint32_t limit = input.limit.value_or(kDefaultLimit);
    // Points into the local optional, so `anchor` must stay unchanged until both ranking calls are
    // done.
    const live_index::CoChangeAnchor* context = anchor ? &*anchor : nullptr;
    outcome = live_index::rank_file_candidates(*index, input.query, limit, current_file, context, iv, ipt);
    if (!(iv && ipt)) {
      // Repeats the ranking with the same query, limit and anchor, so the two totals differ only
      // through the filters. If the filtered search found nothing, the whole unfiltered total
      // counts as hidden.
      auto all = live_index::rank_file_candidates(*index, input.query, limit, current_file, context, true, true);
      if (const auto* all_found = std::get_if<live_index::Ranked>(&all)) {
        const auto* found = std::get_if<live_index::Ranked>(&outcome);
        hidden = floored_difference(all_found->total, found != nullptr ? found->total : 0);
      }
    }
    // Loading partners does not prove they mattered, so the status from the query is replaced by
    // what the ranking shows. `co_change` was assigned before `anchor` could be set, so it holds a
    // value here; its codes are kept.
    if (anchor) {
      std::size_t tier0 = 0;
      if (const auto* found = std::get_if<live_index::Ranked>(&outcome)) {
        tier0 = static_cast<std::size_t>(std::count_if(found->files.begin(), found->files.end(), [](const auto& f) {
          return f.tier == PathTier::CoChange;
        }));
      }
      co_change->capability = RankingCapability::CoChangeRanking;
      // One returned file in the CoChange tier is enough for Applied. Partners that reached no
      // returned file count as a fallback.
      if (tier0 > 0) {
        co_change->state = CapabilityState::Applied;
        co_change->reason = fmt::format(
            "anchor_path={} loaded {} usable coupling partner(s); rows with shared-commit counts show applied evidence",
            anchor->anchor_path, anchor->partners.size());
      } else {
        co_change->state = CapabilityState::FallbackUsed;
        co_change->reason = fmt::format(
            "anchor_path={} loaded {} usable coupling partner(s), but none matched returned candidates or passed rank "
            "gates; path ranking returned",
            anchor->anchor_path, anchor->partners.size());
      }
    }
  }
  // Must run before the text is built, since it changes the order that the evidence, the match
  // type and the list are taken from.
  if (mode == RankMode::Frecency) frecency = apply_frecency(server, outcome);

  std::string text;
  if (const auto* found = std::get_if<live_index::Ranked>(&outcome)) {
    auto index = load_current_index(server);
    auto paths = collect_ranked_paths(found->files);
    render::Provenance prov;
    // The first file speaks for the whole list. An empty ranked result has no first file, so
    // StrongPath stands in and yields the "constrained" wording.
    prov.match_type = found->files.empty() ? tier_match_type(PathTier::StrongPath) : tier_match_type(found->files.front().tier);
    prov.source_authority = source_authority(mode);
    prov.parse_state = parse_state_of_files(*index, paths);
    prov.completeness = render_search_completeness(found->omitted, hidden);
    std::string scope = "ranked indexed file paths";
    if (input.current_file) scope += fmt::format("; current file boost `{}`", *input.current_file);
    prov.scope = join_scope_and_filters(scope, iv, ipt);
    prov.evidence = paths_evidence_line(paths);
    text = render::write_provenance_footer(prov) + "\n\n" + render_ranked_file_list(outcome);
  } else {
    text = render_ranked_file_list(outcome);
    append_filters_line(text, iv, ipt);
  }
  // The order here fixes the order of the lines in the answer. Each pointer leads to an optional,
  // and those left unset print nothing.
  for (const auto* status : {&co_change, &frecency, &diagnostics_status}) {
    if (*status) text += "\n\n" + render_capability_line(**status);
  }
  if (diagnostics) text += "\n\n" + render_ranking_explanation(outcome, input.rank_by, co_change, frecency);
  if (auto hint = render_hidden_paths_hint(hidden, iv, ipt)) text += "\n\n" + *hint;
  // The listing is awaited only when nothing matched, and it uses the version that was searched.
  if (std::holds_alternative<live_index::NoMatch>(outcome)) {
    append_untracked(text, co_await matching_untracked(server, *searched, input.query, iv, ipt));
  }
  record_answer_tokens(server, "search_files", text.size(), std::nullopt);
  co_return text;
}

}  // namespace

std::string search_files_estimate(std::optional<std::uint32_t> limit) {
  // Widened to 64 bits so that the product below cannot overflow for any 32-bit limit. The default
  // of 20 gives 20 * 10 + 30 = 230 tokens.
  std::uint64_t l = limit.value_or(kDefaultLimit);
  return fmt::format("Estimate for search_files: ~{} tokens (limit={})", l * 10 + 30, l);
}

// `input` is taken by value and so lives in this coroutine's frame. The helpers take it by
// reference and are awaited here, which keeps those references valid; `server` must outlive the
// call.
asio::awaitable<std::string> search_files(const ToolContext& server, SearchFilesInput input) {
  // Comes before every other branch, so when the proxy answers, even an estimate is not computed
  // here.
  if (auto answer = co_await proxy_tool_call(server, "search_files", input)) co_return *answer;
  if (input.estimate.value_or(false)) co_return search_files_estimate(input.limit);
  if (input.resolve.value_or(false)) {
    // resolve is settled before changed_with is looked at, so an empty query ends here even if
    // changed_with is given.
    if (input.query.empty()) co_return "search_files with resolve=true requires a non-empty `query`.";
    co_return co_await resolve_answer(server, input);
  }
  // Wins over a non-empty query, which is then ignored.
  if (input.changed_with) {
    std::shared_ptr<const live_index::GitTemporalIndex> state;
    if (server.shared_index) state = live_index::load_git_temporal_state(*server.shared_index);
    live_index::GitTemporalIndex pending;
    // Without a shared index or a loaded state, a default-constructed history is rendered instead,
    // so the renderer always receives an object. `pending` is a named local because it is passed
    // by reference.
    co_return render_co_change_listing(state ? *state : pending, *input.changed_with, *load_current_index(server));
  }
  if (!input.query.empty()) co_return co_await ranked_answer(server, input);
  co_return "search_files requires a non-empty `query` (or use `changed_with` to find co-changing files).";
}

}  // namespace tessarin::tools::search_tools
