/*
 * Builds the answer about a symbol and what surrounds it, after offering the request to the
 * daemon. A local run happens on the blocking pool, where one function checks the path and picks
 * the mode in a fixed order: estimate, bundle, trace, default view. The default view is composed
 * here from the symbol body, the references, the callees and the tips, then cut to the token
 * budget. The bundle and trace forms are handed on to other functions.
 */
#include "tools/read/get_symbol_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "live_index/relations/context_bundle.h"
#include "live_index/version/file_lookup.h"
#include "tools/read/admission_notice.h"
#include "tools/read/frame.h"
#include "tools/read/get_symbol.h"
#include "tools/read/shared_steps.h"
#include "tools/read/symbol_body.h"
#include "tools/read/symbol_context.h"
#include "tools/render/budget.h"
#include "tools/render/context_sections.h"

namespace tessarin::tools::read_tools {

namespace {

std::optional<std::string> effective_path(const GetSymbolContextInput& input) {
  if (input.path) return input.path;
  return input.file;
}

// The figures are rough: four bytes a token for the first symbol with the name, 15 tokens per use
// plus 50, and three bodies for the bundle. An 800-byte body used 4 times gives 200, 110 and 600.
// Uses are counted in this one file, not across the index.
std::string estimate_answer(const ToolContext& server, const GetSymbolContextInput& input) {
  const std::string path = input.path.value_or("");
  if (auto answer = index_state_answer(server)) return *answer;
  IndexVersion version = load_index_version(server);
  const live_index::IndexedFile* file = version->file(path);
  if (file == nullptr) return fmt::format("Symbol '{}' not found in '{}'", input.name, path);
  std::uint64_t body = 0;
  for (const parsing::SymbolRecord& s : file->symbols) {
    if (s.name != input.name) continue;
    body = s.byte_end > s.byte_start ? (s.byte_end - s.byte_start) / 4 : 0;
    break;
  }
  const std::uint64_t uses = static_cast<std::uint64_t>(std::count_if(
      file->references.begin(), file->references.end(),
      [&input](const parsing::ReferenceRecord& r) { return r.name == input.name; }));
  return fmt::format(
      "Estimate for get_symbol_context(name=\"{}\"):\n  Symbol body: ~{} tokens\n  Callers: ~{} tokens\n  Bundle: ~{} "
      "tokens",
      input.name, body, 15 * uses + 50, 3 * body);
}

// Empty or an empty list ask for every trace section; the tests flag rides along.
TraceSymbolInput trace_request(const GetSymbolContextInput& input) {
  // The flag is read before its entry is stripped and put back at the end. A list holding just
  // that entry becomes empty, then absent, and so still asks for every section.
  const bool include_tests = sections_include_tests(input.sections);
  std::optional<std::vector<std::string>> sections = strip_include_tests_entry(input.sections);
  if (sections && sections->empty()) sections.reset();
  TraceSymbolInput t;
  // Needs the path to be set, since it is dereferenced without a check; both callers test it
  // first.
  t.path = *input.path;
  t.name = input.name;
  t.kind = input.symbol_kind;
  t.symbol_line = input.symbol_line;
  t.sections = add_include_tests_entry(std::move(sections), include_tests);
  t.verbosity = input.verbosity;
  t.max_tokens = input.max_tokens;
  return t;
}

std::string answer_locally(const ToolContext& server, const GetSymbolContextInput& input) {
  if (const std::optional<std::string> path = effective_path(input)) {
    if (auto answer = index_state_answer(server)) return *answer;
    IndexVersion version = load_index_version(server);
    // With a known path, an admission notice takes the place of every mode, the estimate included.
    if (auto notice = admission_tier_notice(*version, current_repo_root(server), "get_symbol_context", *path, input.name)) {
      return *notice;
    }
  }
  // The order sets the precedence: an estimate wins over a bundle, and a bundle over sections.
  // is_trace_form has to mirror it, or the daemon would be asked for another mode than a local run
  // gives.
  if (input.estimate.value_or(false)) return estimate_answer(server, input);
  if (input.bundle.value_or(false)) {
    if (!input.path) return "Error: bundle=true requires the 'path' parameter.";
    return symbol_context_bundle(server, input);
  }
  if (input.sections) {
    if (!input.path) return "Error: sections requires the 'path' parameter.";
    return symbol_context_trace(server, trace_request(input));
  }
  return symbol_context_default(server, input);
}

// The trace form, which the daemon serves under its retired name.
bool is_trace_form(const GetSymbolContextInput& input) {
  return !input.estimate.value_or(false) && !input.bundle.value_or(false) && input.sections && input.path;
}

}  // namespace

asio::awaitable<std::string> get_symbol_context(const ToolContext& server, GetSymbolContextInput input) {
  if (is_trace_form(input)) {
    const TraceSymbolInput trace = trace_request(input);
    // Without a daemon answer this branch falls through to the local run; the plain request is not
    // forwarded as well.
    if (auto answer = co_await forward_to_daemon(server, "trace_symbol", trace))
      co_return strip_trace_alias_warning(std::move(*answer));
  } else if (auto answer = co_await forward_to_daemon(server, "get_symbol_context", input)) {
    co_return *answer;
  }
  co_return co_await run_blocking(server, [&server, &input] { return answer_locally(server, input); });
}

std::string symbol_context_default(const ToolContext& server, const GetSymbolContextInput& input) {
  std::optional<std::string> target = effective_path(input);
  if (!target) {
    // Without a path the name itself must settle the file: several candidates end the call, one
    // becomes the target, and with none the answer goes on without body, callees or file size.
    std::vector<std::string> files = render::files_defining_name(*load_index_version(server), input.name);
    std::sort(files.begin(), files.end());
    if (files.size() > 1) {
      std::string answer = fmt::format(
          "Ambiguous symbol selector: {} symbols named \"{}\" found.\nPass `path` or `file` to disambiguate.\nCandidate "
          "paths:",
          files.size(), input.name);
      for (const std::string& f : files) answer += "\n- " + f;
      return answer;
    }
    if (files.size() == 1) target = files.front();
  }
  if (auto answer = index_state_answer(server)) return *answer;

  const std::string verbosity = input.verbosity.value_or("full");
  std::uint64_t file_size = 0;
  std::optional<std::string> body;
  std::string tip, callees;
  if (target) {
    IndexVersion version = load_index_version(server);
    if (std::shared_ptr<const live_index::IndexedFile> file = live_index::get_file(*version, *target)) {
      file_size = file->content.size();
      body = tools::render_symbol_body_with_verbosity(*file, input.name, input.symbol_kind, input.symbol_line, verbosity,
                                                      input.max_tokens);
    }
    const live_index::ContextBundleOutcome outcome =
        live_index::build_context_bundle(*version, *target, input.name, input.symbol_kind, input.symbol_line);
    // A lookup with another outcome leaves tip and callees empty; the references are still
    // rendered.
    if (const auto* bundle = std::get_if<live_index::ContextBundle>(&outcome)) {
      tip = render::append_implementation_block_tip(*bundle);
      if (bundle->callees.total > 0) callees = render::format_call_list("Callees", bundle->callees);
    }
  }

  tools::handlers::SymbolContextQuery query{input.name, input.file, input.path, input.symbol_kind, input.symbol_line};
  const tools::handlers::SidecarState state = make_sidecar_state(server);
  const auto compose = [&](const std::string& references) {
    std::string out;
    if (body) out = *body + "\n\n";
    out += references;
    if (!callees.empty()) out += "\n" + callees;
    // Leading line feeds of the tip are dropped. For an empty tip the search gives npos, which min
    // turns into the tip's size; substr would throw otherwise.
    out += std::string_view(tip).substr(std::min(tip.find_first_not_of('\n'), tip.size()));
    out += get_symbol_tip_line();
    return out;
  };
  std::string answer = compose(tools::handlers::render_symbol_context(state, query, false, true));
  // An answer the budget will cut says so in its footer.
  if (const auto limit = render::budget_bytes(input.max_tokens);
      limit && answer.size() + tokens_saved(answer.size(), file_size).size() > *limit) {
    // The footer counts too: with a limit of 4000 bytes, 3990 of answer and 30 of footer lead to
    // this second rendering.
    query.cut_after = true;
    answer = compose(tools::handlers::render_symbol_context(state, query, false, false));
  }
  const std::string saved = tokens_saved(answer.size(), file_size);
  if (server.token_stats) {
    server.token_stats->read_fires.fetch_add(1);
    // A file of 10000 bytes and an answer of 2000 save 2000 tokens; an answer as large as the
    // file, or a file size left at 0, adds none.
    server.token_stats->read_saved_tokens.fetch_add(file_size > answer.size() ? (file_size - answer.size()) / 4 : 0);
  }
  if (target) record_frecency_hits(server, {*target});
  // The footer goes on before the cut, so the budget covers it too.
  answer += saved;
  return render::truncate_to_token_budget(std::move(answer), input.max_tokens);
}

}  // namespace tessarin::tools::read_tools
