// find_references: the references of a name (repo-wide, or of one selected
// definition) or the implements relations it stands in.
#include <algorithm>

#include <fmt/format.h>

#include "live_index/relations/implementations.h"
#include "live_index/relations/reference_groups.h"
#include "live_index/search/text_search.h"
#include "tools/read/admission_notice.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "tools/render/relations.h"
#include "tools/search/frame.h"
#include "tools/search/reference_answers.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools::search_tools {

namespace {

// Clamps the caller's caps and derives the total from them: the defaults give 20 * 10 = 200
// references, the largest request 100 * 50 = 5000. Because the total is the product, it can't stop
// a listing before `limit` files have been walked.
ResultLimits reference_limits(const FindReferencesInput& in) {
  ResultLimits l;
  l.limit = in.limit ? std::min<std::uint64_t>(*in.limit, 100) : 20;
  l.max_per_file = in.max_per_file ? std::min<std::uint64_t>(*in.max_per_file, 50) : 10;
  l.max_total = l.limit * l.max_per_file;
  return l;
}

// The view borrows the string inside the optional, so the input record must outlive every use of
// the result.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Searches the file text for a name the reference lookup did not find. A failed search or one
// without hits gives an empty string, so the caller can append the result without a test. It loads
// the index again, which may by then be a newer version than the one the lookup used.
std::string fallback_note(const ToolContext& server, const std::string& name) {
  auto index = load_current_index(server);
  auto outcome = live_index::search::run_text_search(*index, name, std::nullopt, false,
                                                     live_index::search::find_references_options());
  const auto* result = std::get_if<live_index::search::TextSearchResult>(&outcome);
  if (result == nullptr || result->hits.empty()) return {};
  return fmt::format(
      "\n\nNote: no indexed references found, but search_text found {} file(s) containing \"{}\". The index may miss "
      "qualified-path calls (e.g., module::{}()). Use search_text(query=\"{}\") for full coverage.",
      result->hits.size(), name, name, name);
}

// Gathers references by one of three routes (selected definition, name plus qualified-path scan,
// or plain name lookup), renders them, and puts a provenance footer ahead of the list. The caller
// has already tried the daemon and the admission notice.
std::string references_answer(const ToolContext& server, const FindReferencesInput& in, std::string_view mode) {
  const ResultLimits limits = reference_limits(in);
  // The qualified-path scan needs a repo-wide, non-empty name and a kind that is absent, "all" or
  // "type_usage". A kind of "call", for example, takes the plain name lookup below.
  const bool qualified = !in.path && !in.name.empty() && (!in.kind || *in.kind == "type_usage" || *in.kind == "all");
  // Property reads count as value uses, so they are merged only when the kind filter admits those.
  const bool reads_values = !in.kind || *in.kind == "all" || *in.kind == "value_use";
  auto gated = load_gated_index(server);
  if (auto* refusal = std::get_if<std::string>(&gated)) return *refusal;
  live_index::GroupedReferences groups;
  {
    // Moving the pointer out of `gated` leaves this block as the holder of the version, so it is
    // released at the closing brace, before rendering and the later loads.
    IndexVersion index = std::get<IndexVersion>(std::move(gated));
    if (in.path) {
      auto selected = live_index::find_selector_references(*index, *in.path, in.name, opt_view(in.symbol_kind),
                                                           in.symbol_line, opt_view(in.kind), limits.max_total);
      // A selector that does not resolve to a definition yields a message, which becomes the whole
      // answer.
      if (auto* message = std::get_if<std::string>(&selected)) return *message;
      groups = std::get<live_index::GroupedReferences>(std::move(selected));
      // A property's reads are its uses: all of them when no other Python
      // file defines the name, else those on self in its file, the rest
      // counted as ambiguous.
      const PropertyDefinition property =
          reads_values ? python_property_definition(*index, *in.path, in.name) : PropertyDefinition{};
      if (property.property) {
        const bool sole = property.only_definition;
        auto reads = sole ? collect_property_reads(in.name, *index) : collect_property_reads(in.name, *index, *in.path);
        // The repo-wide collection here only counts. With 3 reads in the selected file and 5 in
        // others, `ambiguous` grows by 5 and those 5 are not listed.
        if (!sole) {
          for (const auto& r : collect_property_reads(in.name, *index)) groups.ambiguous += r.path != *in.path;
        }
        ReferenceSpanSet spans;
        merge_property_reads(groups, std::move(reads), spans);
      }
    } else if (qualified) {
      auto hits = live_index::find_references_by_name(*index, in.name, live_index::parse_reference_kind_filter(opt_view(in.kind)));
      // Spans come from the full hit list, before `max_total` is applied by the grouping. A
      // scanned usage that matches a hit beyond the cap is therefore still recognised as known and
      // not added as new.
      ReferenceSpanSet spans = collect_reference_spans(hits);
      auto usages = collect_qualified_usages(in.name, *index);
      groups = live_index::group_references_by_file(*index, hits, limits.max_total);
      merge_qualified_usages(groups, std::move(usages), spans);
      // By now `spans` also holds the qualified usages just added, so this merge works against
      // both earlier sources.
      if (reads_values) merge_property_reads(groups, collect_property_reads(in.name, *index), spans);
    } else {
      groups = live_index::find_name_references(*index, in.name, opt_view(in.kind), limits.max_total);
      if (reads_values) {
        ReferenceSpanSet spans;
        merge_property_reads(groups, collect_property_reads(in.name, *index), spans);
      }
    }
  }
  std::string rendered = in.compact.value_or(false) ? format_reference_groups_compact(groups, in.name, limits)
                                                    : format_reference_groups(groups, in.name, limits);
  // The note is added before the size is recorded, so it counts towards the answer's tokens.
  if (groups.groups.empty()) rendered += fallback_note(server, in.name);
  // The naive equivalent is taken as twice the rendered bytes. The provenance footer is not part
  // of either figure.
  record_answer_tokens(server, "find_references", rendered.size(), 2 * static_cast<std::uint64_t>(rendered.size()));
  if (server.session_inventory) server.session_inventory->record_listed_symbol("", in.name);
  // An empty result has no paths or anchors to cite, so it goes out without a footer.
  if (groups.groups.empty()) return render::truncate_to_token_budget(std::move(rendered), in.max_tokens);
  // A fresh load, so the parse state describes the current version, which may be newer than the
  // one the groups came from.
  auto index = load_current_index(server);
  const std::string parse_state(parse_state_of_result_paths(*index, groups));
  // A function because the footer may be written twice: once to measure the whole answer, and
  // again with another completeness text if the budget is exceeded.
  const auto footer = [&](std::string completeness) {
    return render::write_provenance_footer({std::string(reference_match_type(in, mode)), "current index", parse_state,
                                            std::move(completeness), reference_scope(in, mode),
                                            reference_anchors(groups)});
  };
  const std::string completeness = reference_completeness(groups, limits);
  std::string answer = footer(completeness) + "\n\n" + rendered;
  // A list the budget cuts is not complete as served.
  if (const auto limit = render::budget_bytes(in.max_tokens); limit && answer.size() > *limit) {
    // "full for current scope" is replaced outright, since it no longer holds, while "truncated by
    // result cap; 3 reference(s) omitted" is kept behind "budget-limited; ". This depends on
    // `reference_completeness` starting its complete answers with "full".
    const bool full = completeness.starts_with("full");
    answer = footer(full ? std::string("budget-limited") : "budget-limited; " + completeness) + "\n\n" + rendered;
  }
  return render::truncate_to_token_budget(std::move(answer), in.max_tokens);
}

// Lists the implements relations of a name. When there are none, it tells apart a concrete type, a
// name defined as something else, and a name the index does not define.
std::string implementations_answer(const ToolContext& server, const FindReferencesInput& in, std::string_view mode) {
  const std::uint64_t l = in.limit ? std::min<std::uint64_t>(*in.limit, 500) : 200;
  // One limit feeds both caps: the default 200 gives 100 files and 50 entries per file, while a
  // limit of 30 gives 30 and 30.
  const std::uint64_t file_cap = std::min<std::uint64_t>(l, 100);
  const std::uint64_t per_file_cap = std::min<std::uint64_t>(l, 50);
  auto gated = load_gated_index(server);
  if (auto* refusal = std::get_if<std::string>(&gated)) return *refusal;
  auto hits = live_index::find_implementations(*std::get<IndexVersion>(gated), in.name, opt_view(in.direction));
  gated = std::string();  // the version is released before the next load
  auto index = load_current_index(server);
  if (hits.empty()) {
    // Asked before `name_defined_anywhere`, which is also true for types and would hide this more
    // specific answer.
    if (name_defined_as_type(*index, in.name)) {
      return fmt::format(
          "No implementations found for \"{}\" \xE2\x80\x94 it is a class/struct, not an interface/trait.\nUse "
          "find_references with mode=\"references\" to find callers and usages instead.",
          in.name);
    }
    // A name that is defined but is no class, struct or enum gets the renderer's own text for an
    // empty list.
    if (name_defined_anywhere(*index, in.name))
      return render::format_implementations(hits, in.name, file_cap, per_file_cap);
    return fmt::format(
        "No implementations found for \"{}\" \xE2\x80\x94 this symbol is not defined in the indexed project (likely "
        "from an external dependency).\nUse search_text to find usages of this symbol in your code instead.",
        in.name);
  }
  std::string block = render::write_provenance_footer({std::string(reference_match_type(in, mode)), "current index",
                                                       std::string(parse_state_of_implementations(*index, hits)),
                                                       implementation_completeness(hits.size(), file_cap, per_file_cap),
                                                       reference_scope(in, mode), implementation_anchors(hits)});
  return block + "\n\n" + render::format_implementations(hits, in.name, file_cap, per_file_cap);
}

}  // namespace

// Coroutine entry: forwards to the daemon if the session has one, checks a given path for an
// admission notice, then hands over to the body for the mode.
asio::awaitable<std::string> find_references(const ToolContext& server, FindReferencesInput input) {
  if (auto answer = co_await proxy_tool_call(server, "find_references", input)) co_return std::move(*answer);
  if (input.path) {
    auto root = current_repo_root(server);
    auto gated = load_gated_index(server);
    // This version serves the notice check alone and is released with the block. The answer
    // functions pass the gate again and may see a newer version.
    if (auto* refusal = std::get_if<std::string>(&gated)) co_return std::move(*refusal);
    if (auto notice = read_tools::admission_tier_notice(*std::get<IndexVersion>(gated), root, "find_references",
                                                        *input.path, input.name)) {
      co_return std::move(*notice);
    }
  }
  // Any mode other than "implementations" is answered as references, including an unknown one. The
  // string lives in the coroutine frame, so the views passed on stay valid.
  const std::string mode = input.mode.value_or("references");
  if (mode == "implementations") co_return implementations_answer(server, input, mode);
  co_return references_answer(server, input, mode);
}

}  // namespace tessarin::tools::search_tools
