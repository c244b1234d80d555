/*
 * Answers with a map of the repository at one of three levels: compact, full or tree. A daemon may
 * answer first; then the gated index must be ready, and an estimate request ends early with a
 * token figure. The level follows the detail field or, without one, whether the token budget
 * covers a full listing. Compact is built from the sidecar state, while full and tree list the
 * published file entries and so check the published status instead. The text's full size is
 * recorded before it is cut to the budget.
 */
#include "tools/read/get_repo_map.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "tools/read/repo_map.h"
#include "tools/read/shared_steps.h"
#include "tools/render/budget.h"
#include "tools/render/chars.h"
#include "tools/render/provenance.h"
#include "tools/render/repo_tree.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

constexpr std::uint64_t kDefaultMaxFiles = 200;
constexpr std::uint64_t kTokensPerListedFile = 30;

enum class Level { Compact, Full, Tree };

using search_tools::load_gated_index;

// The estimate and the automatic choice of level both use this figure. With the default limit,
// 1000 files cost 200 * 30 = 6000 tokens.
std::uint64_t full_cost(std::uint64_t files, const GetRepoMapInput& input) {
  return std::min<std::uint64_t>(files, input.max_files.value_or(kDefaultMaxFiles)) * kTokensPerListedFile;
}

std::uint64_t file_count_of(const ToolContext& server) {
  return search_tools::load_current_index(server)->files.size();
}

std::string compact_level(const ToolContext& server) {
  auto state = read_tools::make_sidecar_state(server);
  auto built = tools::handlers::build_repo_map(state);
  if (const auto* status = std::get_if<tools::handlers::HttpStatus>(&built)) {
    if (status->code == 404) return "Repository map unavailable.";
    if (status->code == 500) return "Repository map failed: internal error.";
    return fmt::format("Repository map failed: HTTP {}", status->code);
  }
  return std::get<std::string>(built) +
         render::render_tip_line({"get_file_context (open one file)", "search_symbols (find by name)",
                                  "search_text (find text/patterns)", "diff_symbols (review changes)"});
}

// Callers dereference the result without a test, so a server with no index yields an empty list
// rather than null.
std::shared_ptr<const live_index::FileEntryList> published_entries(const ToolContext& server) {
  if (server.shared_index) return live_index::load_file_entries(*server.shared_index);
  return std::make_shared<const live_index::FileEntryList>();
}

// The published status view's refusal, when the index behind it is not ready.
std::optional<std::string> published_refusal(const ToolContext& server) {
  // A default status view stands in for a server with no index, so its refusal is worded by the
  // same function as the others.
  if (!server.shared_index) return render::index_unavailable_message(live_index::IndexStatusView{});
  return render::index_unavailable_message(*live_index::load_index_status_view(*server.shared_index));
}

std::string full_level(const ToolContext& server, const GetRepoMapInput& input) {
  auto list = published_entries(server);
  const std::uint64_t max_files = input.max_files.value_or(kDefaultMaxFiles);
  std::string text;
  if (input.path) {
    auto kept = render::filter_files_by_path_prefix(list->entries, *input.path);
    // Summed over all matches before the cut, so the head line describes the whole scope even when
    // fewer files are listed.
    std::uint64_t symbols = 0;
    for (const auto& e : kept) symbols += e.symbol_count;
    text = render_repo_map_directory_lines(render::take_first_files(kept, max_files), kept.size(), symbols,
                                           server.project_name);
    // With 250 matches and a limit of 200, the first 200 are listed and this line reports the
    // other 50.
    if (kept.size() > max_files)
      text += fmt::format("\n\n... and {} more files (increase max_files= to see more)", kept.size() - max_files);
  } else {
    const auto& all = list->entries;
    if (all.size() > max_files) {
      text = render_repo_map_directory_lines(render::take_first_files(all, max_files), list->file_count,
                                             list->total_symbols, server.project_name);
      text += fmt::format("\n\n... and {} more files (use path= to scope or increase max_files=)",
                          all.size() - max_files);
    } else {
      text = render_repo_map_directory_lines(all, list->file_count, list->total_symbols, server.project_name);
    }
  }
  return text;
}

std::string tree_level(const ToolContext& server, const GetRepoMapInput& input) {
  const std::string root = input.path.value_or("");
  // Two by default and five at most: a depth of 9 becomes 5, while 0 is passed on as 0.
  const std::uint32_t depth = input.depth ? std::min<std::uint32_t>(*input.depth, 5) : 2;
  auto list = published_entries(server);
  // A copy, because the loaded version may be released as soon as this statement ends.
  const std::vector<live_index::SkippedFile> skipped = *search_tools::load_current_index(server)->skipped_files;
  return render::format_repo_map(list->entries, skipped, root, depth);
}

}  // namespace

std::string render_repo_map_directory_lines(const std::vector<live_index::FileEntry>& entries, std::uint64_t file_count,
                                            std::uint64_t symbol_count, std::string_view project) {
  std::size_t width = 0;
  for (const auto& e : entries) width = std::max(width, e.path.size());
  // The path column fits the longest path within bounds: a longest path of 12 gives 20, one of 34
  // gives 34 and one of 80 gives 50.
  width = std::clamp<std::size_t>(width, 20, 50);
  std::string out = fmt::format("{}  ({} files, {} symbols)", project, file_count, symbol_count);
  for (const auto& e : entries) {
    out += "\n  ";
    render::append_padded(out, e.path, width);
    out += ' ';
    render::append_padded(out, parsing::language_name(e.language), 12);
    out += fmt::format(" {} symbols", e.symbol_count);
  }
  return out;
}

asio::awaitable<std::string> get_repo_map(const ToolContext& server, GetRepoMapInput input) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "get_repo_map", input)) co_return *answer;
  {
    // Only the refusal is wanted here; the scope lets go of the loaded version before the level is
    // worked out.
    auto gated = load_gated_index(server);
    if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
  }

  if (input.estimate.value_or(false)) {
    auto gated = load_gated_index(server);
    if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
    const std::uint64_t files = std::get<search_tools::IndexVersion>(gated)->files.size();
    const std::string detail = input.detail.value_or("compact");
    // The flat figure for compact, and for a detail word not matched below. Tree takes 10 per file
    // with no max_files limit, so 1000 files give 500 for compact, 6000 for full by default and
    // 10000 for tree.
    std::uint64_t tokens = 500;
    if (detail == "full") tokens = full_cost(files, input);
    if (detail == "tree") tokens = files * 10;
    co_return fmt::format("Estimate for get_repo_map: ~{} tokens (detail={}, files={})", tokens, detail, files);
  }

  Level level = Level::Compact;
  // An unknown word leaves the level at Compact. Once detail is given, max_tokens plays no part in
  // the choice and only cuts the text at the end.
  if (input.detail) {
    if (*input.detail == "full") level = Level::Full;
    if (*input.detail == "tree") level = Level::Tree;
  } else if (input.max_tokens && *input.max_tokens >= full_cost(file_count_of(server), input)) {
    // The budget covers the full listing: 100 files need 100 * 30 = 3000 tokens, and exactly 3000
    // is enough.
    level = Level::Full;
  }

  std::string text;
  switch (level) {
    case Level::Compact: {
      auto gated = load_gated_index(server);
      if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
      text = compact_level(server);
      break;
    }
    case Level::Full: {
      // Must come before the listing: without an index the entries are an empty list, which would
      // read as a repository with no files.
      if (auto refusal = published_refusal(server)) co_return *refusal;
      text = full_level(server, input);
      break;
    }
    case Level::Tree: {
      if (auto refusal = published_refusal(server)) co_return *refusal;
      text = tree_level(server, input);
      break;
    }
  }
  search_tools::record_answer_tokens(server, "get_repo_map", text.size(), std::nullopt);
  co_return render::truncate_to_token_budget(std::move(text), input.max_tokens);
}

}  // namespace tessarin::tools
