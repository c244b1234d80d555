// The index record of a file after an edit, made from its record before the
// edit and the edit's kept trees: the symbols and references of the one
// changed unit are extracted again, every other record is carried over with
// its positions shifted past the unit. The result equals what
// index_file_content gives for the same bytes; where that cannot be
// shown from the trees (see parsing/edit_extraction.h), none is given and
// the caller reads the file whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/admission.h"
#include "live_index/build/file_indexing.h"
#include "live_index/version/store.h"
#include "parsing/reparse_scope.h"

namespace tessarin::live_index {

// `before` is the record of the bytes the edit started from; `content` the
// bytes written. None unless a ReparseScope on this thread holds the trees of
// both texts (or of `before`'s, from which `content` is parsed), the record
// before parsed cleanly, and the change stays inside one symbol.
std::optional<FileIndexResult> index_edited_content(const IndexedFile& before, std::string_view content,
                                                    discovery::PathTags path_tags);

// The same from the given trees of `before.content` and `content`.
std::optional<FileIndexResult> index_edited_content(const IndexedFile& before, std::string_view content,
                                                    discovery::PathTags path_tags, const parsing::KeptEdit& trees);

// Process-wide counts of the records index_edited_content made from one
// unit, and of the edits it left to a whole read.
struct EditedFileCounts {
  std::uint64_t by_unit = 0;
  std::uint64_t whole = 0;
};
EditedFileCounts edited_file_counts();

}  // namespace tessarin::live_index
