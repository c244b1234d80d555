// The body of the search_text answer: header, the four layouts, context
// and caller lines, and the fixed error and no-match texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live_index/search/records.h"

namespace tessarin::tools::render {

using SearchTextOutcome = std::variant<live_index::search::TextSearchResult, live_index::search::TextSearchError>;

// All matches found: those shown plus those the caps left out.
std::uint64_t total_matches(const live_index::search::TextSearchResult& result);

// "{total} matches in {files} files[ (showing {shown})]  [{confidence}]": the
// files that hold a match, and the files shown when fewer.
std::string search_text_header(const live_index::search::TextSearchResult& result, float confidence);

std::string format_search_text_results(const SearchTextOutcome& outcome, const std::optional<std::string>& group_by,
                                       const std::optional<std::vector<std::string>>& terms, float confidence);

// "  [term: {term}]" for the first term the line holds, compared in lower case.
std::string format_search_term_label(const std::optional<std::vector<std::string>>& terms, std::string_view text);

bool is_import_or_comment_line(std::string_view text);

void append_untracked_file_hint(std::string& answer, std::string_view first_path, std::uint64_t count);

}  // namespace tessarin::tools::render
