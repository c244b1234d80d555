// get_symbol_context's bundle and trace modes and the lookup answers they
// share.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "common/text.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/shared_index.h"
#include "tools/core/session_inventory.h"
#include "tools/read/file_context.h"
#include "tools/read/frame.h"
#include "tools/read/get_symbol_context.h"
#include "tools/read/shared_steps.h"
#include "tools/render/budget.h"
#include "tools/render/chars.h"
#include "tools/render/context_sections.h"
#include "tools/render/missing_symbol.h"
#include "tools/render/provenance.h"
#include "tools/render/relations.h"

namespace tessarin::tools::read_tools {

namespace {

// Passed to both the full and the compact rendering in render_trace_sections, so the two forms
// keep to the same limits.
constexpr render::DependentsLimits kDependentsLimits{20, 10, 200};

// The three answers of a lookup that found no single definition; none when found.
template <typename Outcome>
std::optional<std::string> lookup_failure(const Outcome& outcome) {
  // Shared by the bundle and the trace outcomes, which carry the same failure types. Callers take
  // an empty result as leave to std::get the found alternative, so a failure type added to either
  // outcome needs a branch here; otherwise that std::get throws.
  if (const auto* f = std::get_if<live_index::SelectorFileNotFound>(&outcome)) {
    return fmt::format("File not found: {}", f->path);
  }
  if (const auto* a = std::get_if<live_index::SelectorAmbiguous>(&outcome)) {
    // Stored rows are 0-based; symbol_line takes 1-based lines.
    std::vector<std::uint64_t> lines;
    for (std::uint32_t row : a->candidates) lines.push_back(std::uint64_t{row} + 1);
    return fmt::format("Ambiguous symbol selector for {} in {}; pass `symbol_line` to disambiguate. Candidates: {}",
                       a->name, a->path, fmt::join(lines, ", "));
  }
  if (const auto* m = std::get_if<live_index::SelectorSymbolNotFound>(&outcome)) {
    return render::format_symbol_not_in_file(m->path, m->symbol_names, m->name);
  }
  return std::nullopt;
}

// No list at all means every section is wanted, whereas an empty list wants none. Names compare
// without regard to ASCII case, so "Git" counts.
bool git_section_wanted(const std::optional<std::vector<std::string>>& sections) {
  if (!sections) return true;
  return std::any_of(sections->begin(), sections->end(),
                     [](const std::string& s) { return text::ascii_iequals(s, "git"); });
}

void record_served(const ToolContext& server, const std::string& path, std::string_view name, std::uint64_t bytes) {
  if (server.session_inventory) server.session_inventory->record_symbol_body_served(path, name, inventory_tokens(bytes));
}

void append_siblings(std::string& answer, const std::vector<live_index::SiblingSymbol>& siblings,
                     std::optional<std::uint64_t> max_tokens) {
  // A missing or zero limit means unlimited here, so the common renderer lists the siblings
  // without any budget arithmetic.
  if (!max_tokens || *max_tokens == 0) {
    std::vector<render::SiblingEntry> entries;
    entries.reserve(siblings.size());
    for (const auto& s : siblings) entries.push_back({s.name, s.kind, s.line_start, s.line_end});
    answer += render::format_nearby_siblings(entries, 0);
    return;
  }
  // Tokens become bytes at four each, so 500 allows 2000. A limit too large to multiply is clamped
  // to the maximum, since a wrapped product could turn a huge budget into a tiny one.
  const std::uint64_t budget = *max_tokens > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : *max_tokens * 4;
  std::string section = "\nNearby siblings:";
  std::size_t taken = 0;
  for (const auto& s : siblings) {
    std::string line = "\n  ";
    render::append_padded(line, s.kind, 12);
    line += ' ';
    render::append_padded(line, s.name, 30);
    line += fmt::format(" {}-{}", s.line_start, s.line_end);
    // The budget covers the whole answer so far, not this section alone. With 100 tokens (400
    // bytes), a 340-byte answer and the 17-byte heading, a 54-byte line would reach 411 and is
    // left out. The loop stops there instead of trying shorter siblings, so those shown are an
    // unbroken run from the start and the remainder can be given as one count.
    if (std::uint64_t{answer.size()} + section.size() + line.size() > budget) break;
    section += line;
    ++taken;
  }
  if (taken < siblings.size()) {
    section += fmt::format("\n  [truncated] Truncated at ~{} tokens. {} additional sibling(s) not shown.", *max_tokens,
                           siblings.size() - taken);
  }
  answer += section;
}

void append_git_activity(std::string& answer, const live_index::GitActivity& git,
                         std::optional<std::uint64_t> max_tokens) {
  // The empty first entry turns into a leading newline when the lines are joined, which sets the
  // block off from the text before it.
  std::vector<std::string> lines{
      "",
      fmt::format("Git activity:  {} {:.2f} ({})    {} commits, last {}", git.heat_bar, git.churn_score, git.heat_label,
                  git.commit_count, git.last_age),
      fmt::format("  Last:  {} \"{}\" ({}, {})", git.commit_id, git.message, git.author, git.commit_time)};
  if (!git.owners.empty()) lines.push_back(fmt::format("  Owners: {}", fmt::join(git.owners, ", ")));
  if (!git.co_changes.empty()) {
    lines.emplace_back("  Co-changes:");
    for (const auto& c : git.co_changes) {
      lines.push_back(fmt::format("    {}  ({:.2f} coupling, {} shared commits)", c.path, c.jaccard, c.shared_commits));
    }
  }
  // The block is handed over as a single item, so the owners and co-changes are not budgeted
  // separately from the commit lines.
  render::append_section_within_budget(answer, fmt::format("{}", fmt::join(lines, "\n")), max_tokens, "Git activity",
                                       1);
}

}  // namespace

// Flattens a file's history into display values. The bar and the label come from the same churn
// score, so they cannot disagree. The history must have a last commit, because its fields are read
// without a check.
live_index::GitActivity git_activity_of(const live_index::FileHistory& history) {
  live_index::GitActivity g;
  g.churn_score = history.churn_score;
  g.heat_bar = render::render_heat_bar(history.churn_score);
  g.heat_label = std::string(tools::handlers::heat_level(history.churn_score));
  g.commit_count = history.commit_count;
  g.last_age = live_index::format_relative_age(history.last_commit->age_days);
  g.commit_id = history.last_commit->short_id;
  g.commit_time = history.last_commit->date;
  g.author = history.last_commit->author;
  g.message = history.last_commit->summary;
  // Shares are rounded to whole percents, so 66.7 reads "67%" and the printed shares need not add
  // up to 100.
  for (const auto& o : history.ownership) g.owners.push_back(fmt::format("{} {:.0f}%", o.author, o.percent));
  g.co_changes = history.co_changes;
  return g;
}

// The failure check has to come first: std::get throws if the outcome holds anything but a bundle.
// A failure message is returned as it is, without regard to max_tokens.
std::string render_lookup_answer(const live_index::ContextBundleOutcome& outcome, std::string_view verbosity,
                                 std::optional<std::uint64_t> max_tokens) {
  if (auto failure = lookup_failure(outcome)) return *failure;
  return render::format_symbol_context_sections(std::get<live_index::ContextBundle>(outcome), verbosity, max_tokens);
}

// Builds the answer by appending in a fixed order: definition and references, siblings,
// dependents, implementations, git activity. Each step receives the text so far along with the
// same limit, so under a tight budget the earlier sections have first claim on the space. Empty
// sections leave no heading.
std::string render_trace_sections(const live_index::SymbolTraceOutcome& outcome, std::string_view name,
                                  std::optional<std::string_view> verbosity, std::optional<std::uint64_t> max_tokens) {
  if (auto failure = lookup_failure(outcome)) return *failure;
  const live_index::SymbolTrace& trace = std::get<live_index::SymbolTrace>(outcome);
  const std::string_view level = verbosity.value_or("full");
  std::string answer = render::format_symbol_context_sections(trace.bundle, level, max_tokens);
  if (!trace.siblings.empty()) append_siblings(answer, trace.siblings, max_tokens);
  if (!trace.dependents.empty()) {
    // Only the exact word "full" selects the long form; any other level gets the compact one.
    const std::string text =
        level == "full"
            ? render::format_file_dependents(trace.dependents, trace.bundle.path, kDependentsLimits)
            : render::format_file_dependents_compact(trace.dependents, trace.bundle.path, kDependentsLimits);
    render::append_section_within_budget(answer, "\n\n" + text, max_tokens, "Dependents", trace.dependents.size());
  }
  if (!trace.implementations.empty()) {
    render::append_section_within_budget(answer,
                                         "\n\n" + render::format_implementations(trace.implementations, name, 20, 10),
                                         max_tokens, "Implementations", trace.implementations.size());
  }
  if (trace.git_activity) append_git_activity(answer, *trace.git_activity, max_tokens);
  // A last cut over the whole text, needed because append_siblings does not count its truncation
  // note, or a heading left without entries, against the budget.
  return render::truncate_to_token_budget(std::move(answer), max_tokens);
}

// The caller must have set input.path, which is dereferenced unchecked. The freshness guard may
// block, so this belongs on the blocking pool.
std::string symbol_context_bundle(const ToolContext& server, const GetSymbolContextInput& input) {
  const std::string& path = *input.path;
  // Must run before the index version is loaded; a version taken earlier would still show the file
  // as it was before the re-read.
  const bool refreshed = refresh_if_stale(server, path);
  if (auto answer = index_state_answer(server)) return *answer;
  std::uint64_t file_size = 0;
  std::string_view parse_state = "parsed";
  std::string text;
  {
    // The version lives only in this block, and the file pointer is valid only as long as it does.
    // The size and the parse label are therefore copied out for the statistics that follow.
    IndexVersion version = load_index_version(server);
    const live_index::IndexedFile* file = version->file(path);
    if (file != nullptr) {
      file_size = file->content.size();
      parse_state = *file_parse_state_label(file);
    }
    const live_index::ContextBundleOutcome outcome =
        live_index::build_context_bundle(*version, path, input.name, input.symbol_kind, input.symbol_line);
    text = render_lookup_answer(outcome, input.verbosity.value_or("full"), input.max_tokens);
    // Only a found definition gets a provenance text; a lookup failure stays a bare message.
    if (const auto* bundle = std::get_if<live_index::ContextBundle>(&outcome)) {
      render::Provenance p;
      p.match_type = input.symbol_line ? "exact" : "constrained";
      p.source_authority = source_authority_label(refreshed);
      p.parse_state = parse_state;
      // Judged on the text before the provenance is put in front, while it is still the renderer's
      // own output.
      p.completeness = completeness_of(*bundle, text);
      p.scope = input.max_tokens ? fmt::format("path `{}`; bundle mode; max_tokens={}", bundle->path, *input.max_tokens)
                                 : fmt::format("path `{}`; bundle mode", bundle->path);
      p.evidence = fmt::format("symbol anchor `{}:{}`", bundle->path, std::uint64_t{bundle->line_start} + 1);
      // Added after the renderer has applied max_tokens, so these bytes come on top of that limit.
      text = render::write_provenance_footer(p) + "\n\n" + text;
    }
  }
  // Worked out before the line is appended, so the line does not count against itself. The
  // counters below have no minimum: a 4000-byte file answered in 3900 bytes adds 25 tokens there
  // but shows no line.
  const std::string saved = tokens_saved(text.size(), file_size);
  if (server.token_stats) {
    server.token_stats->read_fires.fetch_add(1);
    server.token_stats->read_saved_tokens.fetch_add(file_size > text.size() ? (file_size - text.size()) / 4 : 0);
  }
  text += saved;
  record_served(server, path, input.name, text.size());
  record_frecency_hits(server, {path});
  return text;
}

std::string symbol_context_trace(const ToolContext& server, const TraceSymbolInput& request) {
  // The hidden tests entry is no section; the index query has no use for the flag.
  const std::optional<std::vector<std::string>> sections = strip_include_tests_entry(request.sections);
  if (auto answer = index_state_answer(server)) return *answer;
  IndexVersion version = load_index_version(server);
  live_index::SymbolTraceOutcome outcome = live_index::build_symbol_trace(
      *version, request.path, request.name, request.kind, request.symbol_line, sections);
  // The index version is dropped as soon as the trace is built, so the outcome must not hold views
  // into it: it is still rendered below.
  version.reset();
  // Git activity is filled in here because it comes from a separate state kept beside the index.
  // If that state is not ready, or has no entry for the path, the answer simply lacks the section.
  if (auto* trace = std::get_if<live_index::SymbolTrace>(&outcome); trace != nullptr && git_section_wanted(sections)) {
    auto git = server.shared_index ? live_index::load_git_temporal_state(*server.shared_index) : nullptr;
    if (git && git->state.kind == live_index::GitTemporalState::Kind::Ready) {
      if (auto it = git->files.find(request.path); it != git->files.end()) {
        trace->git_activity = std::make_shared<live_index::GitActivity>(git_activity_of(it->second));
      }
    }
  }
  std::string text = render_trace_sections(outcome, request.name, request.verbosity, request.max_tokens);
  record_served(server, request.path, request.name, text.size());
  record_served(server, request.path, request.name, text.size());
  record_frecency_hits(server, {request.path});
  // render_trace_sections returns lookup failures before its own cut, so this is where a long
  // candidate or symbol list is held to the limit.
  return render::truncate_to_token_budget(std::move(text), request.max_tokens);
}

// Drops a leading retirement notice up to and including the first blank line, so "Deprecation
// warning: `trace_symbol` is retired; ...", a blank line and "Body" become "Body". Text that does
// not start with the notice, or has no blank line after it, comes back unchanged.
std::string strip_trace_alias_warning(std::string text) {
  constexpr std::string_view kWarning = "Deprecation warning: `trace_symbol` is retired;";
  if (!text.starts_with(kWarning)) return text;
  const std::size_t end = text.find("\n\n");
  if (end == std::string::npos) return text;
  return text.substr(end + 2);
}

}  // namespace tessarin::tools::read_tools
