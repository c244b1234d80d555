// Which lines of a text begin inside a string literal, and which comment
// holds an offset, as the language's parse tree sees them. Re-indenting such
// a line would change the string's value, so the edit operations leave them
// as they are; a cut that began inside a comment would leave its opener.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include <memory>

#include <tree_sitter/api.h>

#include "parsing/model.h"

namespace tessarin::tools::edit {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using EditTree = std::unique_ptr<TSTree, TreeDeleter>;

// The content's parse tree for an edit's text rules; none when the language
// has no grammar, is a configuration language, or the parse fails.
EditTree parse_for_edit(std::string_view content, parsing::LanguageId language);

// One flag per line of content[from..to) (lines split at "\n", the first
// line being the one that holds `from`): true when the line's first byte
// lies inside a string literal that opened on an earlier line. All false
// when the language has no grammar or the parse fails.
std::vector<bool> lines_inside_strings(std::string_view content, std::uint32_t from, std::uint32_t to,
                                       parsing::LanguageId language);

// The [start, end) of the comment node that holds `offset` past its first
// byte; none when no comment does or the language has no grammar.
std::optional<std::pair<std::uint32_t, std::uint32_t>> comment_around(std::string_view content,
                                                                      std::uint32_t offset,
                                                                      parsing::LanguageId language);

}  // namespace tessarin::tools::edit
