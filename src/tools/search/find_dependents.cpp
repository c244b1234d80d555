// find_dependents: the files that import one file, as text, compact text,
// DOT or Mermaid. File-level only: a symbol name gets a redirect.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/importers.h"
#include "tools/render/budget.h"
#include "tools/render/relations.h"
#include "tools/search/frame.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools::search_tools {

// The steps run in a fixed order: refuse symbol queries, let the daemon answer, collect dependents
// from the local index, render, record the size, cut to the budget.
asio::awaitable<std::string> find_dependents(const ToolContext& server, FindDependentsInput input) {
  if (input.name) {
    // A name that is only whitespace trims to empty and counts as not given. This test comes
    // before forwarding, so the redirect reads the same in local and daemon-backed sessions.
    std::string_view name = text::trim(*input.name);
    if (!name.empty()) {
      co_return fmt::format(
          "find_dependents is file-level only (it lists files that import \"{0}\"). You supplied name=\"{1}\", which "
          "is a symbol-level query. Use find_references(name=\"{1}\") for who calls/uses that symbol, or call "
          "find_dependents with only path=\"{0}\" for the file dependency graph.",
          input.path, name);
    }
  }
  if (auto answer = co_await proxy_tool_call(server, "find_dependents", input)) co_return std::move(*answer);
  // Declared outside the block so that the index version held by `gated` is released before
  // rendering starts.
  std::vector<live_index::FileDependent> dependents;
  {
    auto gated = load_gated_index(server);
    if (auto* refusal = std::get_if<std::string>(&gated)) co_return std::move(*refusal);
    dependents = live_index::collect_file_dependents(*std::get<IndexVersion>(gated), input.path);
  }
  render::DependentsLimits limits;
  // No limit gives 20 files, 500 is cut to 100, and 0 stays 0.
  limits.max_files = input.limit ? std::min<std::uint64_t>(*input.limit, 100) : 20;
  limits.max_refs_per_file = input.max_per_file ? std::min<std::uint64_t>(*input.max_per_file, 50) : 10;
  const std::string form = input.format.value_or("text");
  std::string text;
  // A graph format wins over `compact`, and an unknown format falls through to the text forms. The
  // graph forms take only the file cap.
  if (form == "dot") {
    text = render::render_dependents_dot(dependents, input.path, limits.max_files);
  } else if (form == "mermaid") {
    text = render::render_dependents_mermaid(dependents, input.path, limits.max_files);
  } else if (input.compact.value_or(false)) {
    text = render::format_file_dependents_compact(dependents, input.path, limits);
  } else {
    text = render::format_file_dependents(dependents, input.path, limits);
  }
  // The size is taken before the cut. Without a naive size only the session inventory is updated,
  // not the savings.
  record_answer_tokens(server, "find_dependents", text.size(), std::nullopt);
  co_return render::truncate_to_token_budget(std::move(text), input.max_tokens);
}

}  // namespace tessarin::tools::search_tools
