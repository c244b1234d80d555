// The views of get_file_content: line ranges, windows around a line, a
// match or a symbol, numbered chunks; the 60000-byte answer cap; the
// not-found answers and the served-body record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"
#include "tools/core/session_inventory.h"

namespace tessarin::tools::render {

inline constexpr std::size_t kFileContentCapBytes = 60000;

struct FileViewOptions {
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;
  std::optional<std::uint32_t> around_line;
  std::optional<std::string> around_match;
  std::optional<std::uint32_t> match_occurrence;
  std::optional<std::string> around_symbol;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::uint32_t> context_lines;
  std::optional<std::uint32_t> chunk_index;
  std::optional<std::uint32_t> max_lines;
  bool show_line_numbers = false;
  bool header = false;
};

// The first bytes of a view and the whole view's length. `text` is the
// view itself, or a prefix of it at least `keep` bytes long; a view longer
// than the cap is so rendered only as far as the cap can show, while its
// full length still reaches the truncation notice and the token counts.
struct BoundedView {
  std::string text;
  std::uint64_t size = 0;
};

// What the 60000-byte cap can show of a view, a margin past it included:
// the cut looks at most a few bytes beyond the cap.
inline constexpr std::size_t kFileContentKeepBytes = kFileContentCapBytes + 64;

std::string render_file_content(const std::shared_ptr<const live_index::IndexedFile>& file, FileViewOptions options);
std::string render_line_range(std::string_view path, std::string_view text, const FileViewOptions& options);
BoundedView render_file_content_within(const std::shared_ptr<const live_index::IndexedFile>& file,
                                       const FileViewOptions& options, std::size_t keep);
BoundedView render_line_range_within(std::string_view path, std::string_view text, const FileViewOptions& options,
                                     std::size_t keep);

std::string cap_file_content_output(std::string text);
// The same cap over `head` followed by the view; `view.text` holds at least
// kFileContentKeepBytes of it or all of it.
std::string cap_file_content_output(std::string_view head, BoundedView view);

std::vector<std::string> suggest_similar_paths(const live_index::LiveIndex& index, std::string_view requested_path);
std::string format_file_not_found(std::string_view requested_path, const std::vector<std::string>& suggestions);
std::string explain_missing_symbol_in_file(std::string_view path, const std::vector<parsing::SymbolRecord>& symbols,
                                           std::string_view name);
void record_file_body_served(SessionInventory& inventory, std::string_view path, std::uint32_t tokens);

// The 1-based start lines of the symbols, ascending, each once.
std::vector<std::uint64_t> collect_candidate_lines(const std::vector<const parsing::SymbolRecord*>& symbols);

}  // namespace tessarin::tools::render
