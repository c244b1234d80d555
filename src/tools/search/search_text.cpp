/*
 * Answers text searches over the index, either as plain or regex matching or as structural
 * patterns, and registers the handlers for text and file search. A request passes the proxy, the
 * estimate and the option building, then takes the structural or the text path. Both paths search
 * a gated index version, add enclosing symbols, drop noise paths and hand the outcome to one
 * shared renderer. That renderer adds provenance when there are hits, and when nothing matched it
 * may look through untracked files in the working tree. The index version that was searched is
 * held until rendering, because the untracked listing is made against it.
 */
#include "tools/search/search_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/admission.h"
#include "discovery/root.h"
#include "git/repo_read.h"
#include "live_index/search/structural_search.h"
#include "live_index/search/text_search.h"
#include "live_index/version/shared_index.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "tools/core/language_filter.h"
#include "tools/core/tool_catalogue.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "tools/render/search_text.h"
#include "tools/search/frame.h"
#include "tools/search/scope.h"
#include "tools/search/search_files.h"
#include "tools/search/text_steps.h"
#include "tools/search/untracked.h"

namespace tessarin::tools::search_tools {

namespace search = live_index::search;

namespace {

constexpr std::uint32_t kDefaultFollowRefsLimit = 3;

// How the query ended up being run, as needed for the match-type label. In the text path
// `auto_detected` means that the query's look switched regex mode on, and `auto_corrected` that a
// rewritten regex produced the answer.
struct Modes {
  bool structural = false;
  bool regex_mode = false;
  bool auto_detected = false;
  bool auto_corrected = false;
};

std::string result_text_hints() {
  return render::render_tip_line(
      {"inspect_match (deep-dive one hit)", "get_file_context (file overview)", "search_symbols (name-based lookup)"});
}

// Works in place on a successful outcome and leaves an error as it is. Callers are attached only
// if the path allows it and the request sets `follow_refs`; the structural path passes false, so
// `follow_refs` has no effect there.
void enrich(const live_index::LiveIndex& index, search::TextSearchOutcome& outcome, const SearchTextInput& input,
            bool with_callers) {
  auto* result = std::get_if<search::TextSearchResult>(&outcome);
  if (result == nullptr) return;
  attach_enclosing_symbols(index, *result);
  if (with_callers && input.follow_refs.value_or(false)) {
    attach_callers(index, result->hits, input.follow_refs_limit.value_or(kDefaultFollowRefsLimit));
  }
}

void drop_noise(search::TextSearchOutcome& outcome, const search::TextSearchOptions& options) {
  if (auto* result = std::get_if<search::TextSearchResult>(&outcome)) {
    drop_noise_path_groups(*result, options.include_vendor, options.include_personal_tooling);
  }
}

// An untracked file `rel` below the open root: never through a link on the
// way, never blocking on a FIFO, nothing past `max_bytes`.
std::optional<std::string> read_untracked_file(int root_fd, const std::string& rel, std::uint64_t max_bytes) {
  const std::filesystem::path path(rel);
  // For "a/b.txt" this opens directory "a" beneath the root. For a bare "b.txt" it duplicates the
  // root descriptor, because `dir` closes what it holds and the caller still needs the root for
  // the next candidates.
  platform::UniqueFd dir(path.has_parent_path() ? platform::open_dir_beneath(root_fd, path.parent_path(), false)
                                                : ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.ok()) return std::nullopt;
  // O_NOFOLLOW refuses a link as the last component, which the directory walk above does not
  // cover. O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can
  // reject it.
  platform::UniqueFd fd(
      ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read next,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    // An interrupted read is tried again. Any other error discards what was read so far, so a
    // half-read file is not reported as matching or not.
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return std::nullopt;  // grew while read
  }
  return content;
}

// The untracked files that would have matched, read from the working tree.
// Their paths are relative to `root`, which may lie below git's working
// directory.
std::vector<std::string> untracked_matches(const std::filesystem::path& root, std::vector<std::string> candidates,
                                           const UntrackedSearch& s) {
  std::vector<std::string> kept;
  platform::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A root that cannot be opened gives an empty list, which the caller treats as no untracked
  // matches.
  if (!root_fd.ok()) return kept;
  for (auto& path : candidates) {
    // The path test comes first because it needs no file access; only candidates that the search's
    // own filters would admit are opened.
    if (!untracked_path_in_search(path, s.options)) continue;
    // Admission would never index a file past the hard-skip size.
    auto content = read_untracked_file(root_fd.get(), path, discovery::kHardSkipBytes);
    if (!content) continue;
    if (untracked_content_matches(*content, s)) kept.push_back(std::move(path));
  }
  return kept;
}

// Leaves by one of three ways: an error is rendered alone, hits get a provenance footer, and an
// empty result may get a hint about untracked files. `searched` must be the version that the
// outcome came from, as it decides which files count as unindexed.
asio::awaitable<std::string> render_search_text_answer(const ToolContext& server, const live_index::LiveIndex& searched,
                                                       const search::TextSearchOutcome& outcome,
                                                       const std::optional<std::string>& query,
                                                       const SearchTextInput& input,
                                                       const search::TextSearchOptions& options, const Modes& modes) {
  auto type = text_match_type(modes.structural, options.ranked, input.terms, modes.regex_mode, modes.auto_detected,
                              modes.auto_corrected);
  std::string body = render::format_search_text_results(outcome, input.group_by, input.terms, type.confidence);
  const auto* result = std::get_if<search::TextSearchResult>(&outcome);
  if (result == nullptr) co_return body;
  if (!result->hits.empty()) {
    auto index = load_current_index(server);
    render::Provenance prov;
    prov.match_type = type.label;
    prov.source_authority = "current index";
    prov.parse_state = "parsed";
    // A single file with a diagnostic is enough for "partial", so the loop stops at the first one.
    for (const auto& hit : result->hits) {
      const auto* file = index->file(hit.path);
      if (file != nullptr && file->diagnostic) {
        prov.parse_state = "partial";
        break;
      }
    }
    prov.completeness = render_search_completeness(result->omitted_matches, result->suppressed_matches);
    ScopeFilters filters;
    filters.scope = options.scope;
    // `kAnyLanguage` is a marker and not a language, so it must not be cast; the filter stays
    // unset instead.
    if (options.language != search::kAnyLanguage) filters.language = static_cast<parsing::LanguageId>(options.language);
    filters.include_generated = options.include_generated;
    filters.include_tests = options.include_tests;
    filters.include_vendor = options.include_vendor;
    filters.include_personal_tooling = options.include_personal_tooling;
    filters.ranked = options.ranked;
    filters.glob = options.glob;
    filters.exclude_glob = options.exclude_glob;
    prov.scope = render_scope_filters(filters);
    std::vector<std::string> anchors;
    for (const auto& hit : result->hits) {
      for (const auto& line : hit.matches) {
        // This leaves only the inner loop, but every later hit stops here at once, so the total
        // stays at three. Two matches in the first file and five in the second give two anchors
        // and one.
        if (anchors.size() == 3) break;
        anchors.push_back(fmt::format("{}:{}", hit.path, line.line));
      }
    }
    prov.evidence = render::format_evidence_anchors(std::move(anchors), "line anchors");
    co_return body + "\n\n" + render::write_provenance_footer(prov);
  }
  // Matches that the limits kept from view need no untracked hint.
  if (render::total_matches(*result) != 0) co_return body;
  // Suppressed matches already explain an empty list. Structural searches stop here too, since
  // `UntrackedSearch` carries only a text query, terms and the regex flag.
  if (result->suppressed_matches != 0 || modes.structural) co_return body;
  auto root = current_repo_root(server);
  if (!root) root = discovery::find_project_root();
  if (!root) co_return body;
  auto candidates = co_await list_untracked_unindexed_files(server, searched);
  if (candidates.empty()) co_return body;
  UntrackedSearch s{query, input.terms, modes.regex_mode, options};
  std::vector<std::string> kept;
  if (server.blocking != nullptr) {
    // The job owns what it reads: it may outlive this frame if the wait ends.
    std::function<std::vector<std::string>()> check = [r = *root, c = std::move(candidates), s]() mutable {
      // `root`, the candidates and the search are copied or moved into the job. It is `mutable` so
      // that the candidate list can be moved on, which means it can run only once with its full
      // list.
      return untracked_matches(r, std::move(c), s);
    };
    kept = co_await runtime::spawn_blocking(*server.blocking, std::move(check));
  } else {
    kept = untracked_matches(*root, std::move(candidates), s);
  }
  // The hint names the first matching file and gives the number of all that matched.
  if (!kept.empty()) render::append_untracked_file_hint(body, kept.front(), kept.size());
  co_return body;
}

// Adds the hints before cutting, so they count towards `max_tokens` and can be cut themselves. The
// recorded size is that of the full answer. With `cut` false the caller's token budget is not
// applied.
std::string finish(const ToolContext& server, std::string body, const SearchTextInput& input, bool cut) {
  std::string answer = std::move(body) + result_text_hints();
  record_answer_tokens(server, "search_text", answer.size(), std::nullopt);
  if (!cut) return answer;
  return render::truncate_to_token_budget(std::move(answer), input.max_tokens);
}

// Requires `input.query` to be set, as it is dereferenced without a test;
// `search_text_until_cancelled` checks that before calling.
asio::awaitable<std::string> structural_answer(const ToolContext& server, const SearchTextInput& input,
                                               const search::TextSearchOptions& options,
                                               runtime::CancellationToken cancel) {
  std::optional<std::string> query(std::string(text::trim(*input.query)));
  search::TextSearchOutcome outcome;
  // Lives outside the block because the renderer needs the same index version after the search is
  // done.
  IndexVersion searched;
  {
    auto gated = load_gated_index(server);
    if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
    searched = std::get<IndexVersion>(gated);
    search::StructuralSearchLimits limits;
    // Lets the search poll the token while it runs, since ending the wait does not stop a job
    // already on the pool.
    limits.cancelled = [cancel] { return cancel.is_cancelled(); };
    // Off the protocol's threads: a costly pattern runs its whole budget.
    // The job owns what it reads, since a cancelled wait leaves it running.
    std::function<search::TextSearchOutcome()> job = [searched, pattern = *query, options, limits] {
      return search::run_structural_search(*searched, pattern, options, search::StructuralSearchTuning{}, limits);
    };
    if (server.blocking != nullptr) {
      outcome = co_await runtime::spawn_blocking(*server.blocking, std::move(job));
    } else {
      outcome = job();
    }
    enrich(*searched, outcome, input, false);
  }
  drop_noise(outcome, options);
  Modes modes;
  modes.structural = true;
  std::string body = co_await render_search_text_answer(server, *searched, outcome, query, input, options, modes);
  co_return finish(server, std::move(body), input, true);
}

// Tells whether a corrected regex is worth a try: nothing matched, not even beyond the limits, or
// the pattern did not compile. Errors of another kind return false and are reported as they are.
bool empty_or_invalid_regex(const search::TextSearchOutcome& outcome) {
  if (const auto* r = std::get_if<search::TextSearchResult>(&outcome)) return render::total_matches(*r) == 0;
  return std::get<search::TextSearchError>(outcome).kind == search::TextSearchError::Kind::InvalidRegex;
}

// Runs the query once, and a second time if a regex found nothing and a corrected form of it
// exists. The options are copied first, because detection and churn data change them for this
// request.
asio::awaitable<std::string> text_answer(const ToolContext& server, const SearchTextInput& input,
                                         const search::TextSearchOptions& base) {
  search::TextSearchOptions options = base;
  Modes modes;
  modes.regex_mode = input.regex.value_or(false);
  if (!modes.regex_mode && input.query && looks_like_regex(*input.query)) {
    modes.regex_mode = true;
    modes.auto_detected = true;
    // The options were built while the query still counted as plain text, so tests were left out
    // by default. This applies the default that an explicit `regex` gets, unless the caller chose
    // a value.
    if (!input.include_tests) options.include_tests = true;
  }
  if (options.ranked && server.shared_index) {
    auto history = live_index::load_git_temporal_state(*server.shared_index);
    // Churn feeds only ranked searches and only once the git history is ready. Otherwise
    // `churn_map` stays unset and the search goes ahead without waiting.
    if (history && history->state.kind == live_index::GitTemporalState::Kind::Ready) {
      auto churn = collect_churn_by_path(*history);
      if (!churn.empty()) options.churn_map = std::move(churn);
    }
  }
  IndexVersion searched;
  // Yields either an outcome or the text of a refusal by the index gate. Each call loads the index
  // again and stores it in `searched`, so the renderer gets the version that the latest run used.
  auto run = [&](const std::optional<std::string>& query, bool regex) -> std::variant<search::TextSearchOutcome, std::string> {
    auto gated = load_gated_index(server);
    if (auto* refusal = std::get_if<std::string>(&gated)) return *refusal;
    searched = std::get<IndexVersion>(gated);
    const auto& index = *searched;
    auto outcome = search::run_text_search(index, query, input.terms, regex, options);
    enrich(index, outcome, input, true);
    drop_noise(outcome, options);
    return outcome;
  };
  auto first = run(input.query, modes.regex_mode);
  if (auto* refusal = std::get_if<std::string>(&first)) co_return *refusal;
  auto& outcome = std::get<search::TextSearchOutcome>(first);
  if (modes.regex_mode && input.query && empty_or_invalid_regex(outcome)) {
    if (auto corrected = autocorrect_double_escaped_regex(*input.query)) {
      auto second = run(*corrected, true);
      // A refusal on the retry is ignored, and the first outcome is rendered below instead.
      if (auto* retry = std::get_if<search::TextSearchOutcome>(&second)) {
        const auto* r = std::get_if<search::TextSearchResult>(retry);
        // The correction counts only if it brings hits to show. Otherwise the user gets the answer
        // to the query as typed, including its regex error.
        if (r != nullptr && !r->hits.empty()) {
          Modes fixed = modes;
          fixed.auto_corrected = true;
          std::optional<std::string> shown = *corrected;
          std::string body = co_await render_search_text_answer(server, *searched, *retry, shown, input, options, fixed);
          body += fmt::format("\n(auto-corrected double-escaped regex: `{}` → `{}`)", *input.query, *corrected);
          // The corrected answer is given whole.
          co_return finish(server, std::move(body), input, false);
        }
      }
    }
  }
  std::string body = co_await render_search_text_answer(server, *searched, outcome, input.query, input, options, modes);
  co_return finish(server, std::move(body), input, true);
}

}  // namespace

// Turns the request into search options with every default filled in, or returns the error text
// for an unknown language. Both search paths start from this result, so a default changed here
// affects structural searches as well.
std::variant<search::TextSearchOptions, std::string> build_text_search_options(const SearchTextInput& input) {
  auto language = parse_language_filter(input.language);
  if (!language) return language.error().message();
  search::TextSearchOptions o;
  if (input.context) o.context = *input.context;
  o.scope = normalize_path_prefix(input.path_prefix);
  o.glob = normalize_glob_pattern(input.glob);
  o.exclude_glob = normalize_glob_pattern(input.exclude_glob);
  o.ranked = input.ranked.value_or(false);
  // A ranked search takes up to 200 results by default and an unranked one 50. A caller's own
  // value replaces either, and no cap is applied here.
  o.limit = input.limit.value_or(o.ranked ? 200 : 50);
  o.max_per_file = input.max_per_file.value_or(5);
  o.include_generated = input.include_generated.value_or(false);
  // Without a choice by the caller, tests are included exactly when `regex` was requested as true.
  o.include_tests = input.include_tests.value_or(input.regex.value_or(false));
  o.include_vendor = input.include_vendor.value_or(false);
  o.include_personal_tooling = input.include_personal_tooling.value_or(false);
  o.whole_word = input.whole_word.value_or(false);
  o.case_sensitive = input.case_sensitive;
  o.tier_filter = 1;
  // The outer dereference opens the parse result checked above, the inner one the optional
  // language. No language becomes `kAnyLanguage`, which the renderer turns back into an unset
  // filter.
  o.language = *language ? static_cast<std::uint8_t>(**language) : search::kAnyLanguage;
  return o;
}

// Passes a fresh token that nothing else here holds, so a search started this way is not cancelled
// through it.
asio::awaitable<std::string> search_text(const ToolContext& server, SearchTextInput input) {
  co_return co_await search_text_until_cancelled(server, std::move(input), runtime::CancellationToken{});
}

// The order matters: a proxied answer ends the call first, and an estimate is given before the
// query is checked, so it works without one.
asio::awaitable<std::string> search_text_until_cancelled(const ToolContext& server, SearchTextInput input,
                                                         runtime::CancellationToken cancel) {
  if (auto answer = co_await proxy_tool_call(server, "search_text", input)) co_return *answer;
  if (input.estimate.value_or(false)) co_return search_text_estimate(input.limit, input.max_per_file);
  bool structural = input.structural.value_or(false);
  // Only structural search insists on a query, and blanks do not count as one. A text search may
  // rely on `terms` instead.
  if (structural && (!input.query || text::trim(*input.query).empty())) {
    co_return "Error: `query` is required for structural search.";
  }
  auto options = build_text_search_options(input);
  if (auto* refusal = std::get_if<std::string>(&options)) co_return *refusal;
  auto& opts = std::get<search::TextSearchOptions>(options);
  // The token reaches only the structural path; the text path does not take it and runs to its
  // end.
  if (structural) co_return co_await structural_answer(server, input, opts, std::move(cancel));
  co_return co_await text_answer(server, input, opts);
}

}  // namespace tessarin::tools::search_tools

namespace tessarin::tools {

// Binds both tool names to their handlers. `search_text` is wrapped as a cancellable body so that
// the route can supply a token, while `search_files` is passed as a plain function that takes
// none.
void install_text_and_file_search_tools(ToolCatalogue& catalogue) {
  using namespace search_tools;
  catalogue.set_handler("search_text", status_route<SearchTextInput>("search_text", CancellableSearchBody<SearchTextInput>(search_text_until_cancelled)));
  catalogue.set_handler("search_files", status_route<SearchFilesInput>("search_files", search_files));
}

}  // namespace tessarin::tools
