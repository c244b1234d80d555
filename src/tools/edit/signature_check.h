// After a replacement whose first line changed, the references in other
// files of the same language that may no longer fit the new signature.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/references.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"
#include "parsing/model.h"

namespace tessarin::tools::edit_tools {

struct SignatureCheckEntry {
  std::string path;
  std::uint32_t line = 0;  // 1-based
  std::optional<std::string> enclosing;
  bool operator==(const SignatureCheckEntry&) const = default;
};

// The first line as a line reader gives it: up to the first "\n", without a
// "\r" before it.
std::string first_line_of(std::string_view text);

// Empty when the two lines are equal; otherwise every reference named
// `name` that filter_external_references keeps, over the current version.
// `owner_type`: the impl type of a method, whose references decide which
// files can reach it.
std::vector<SignatureCheckEntry> signature_change_impact(const live_index::SharedIndex& index, std::string_view path,
                                                         std::string_view name, std::string_view old_signature,
                                                         std::string_view new_signature,
                                                         const std::optional<std::string>& owner_type,
                                                         parsing::LanguageId language);

// Hits outside `path`, in files of `language` (a file gone from the index
// passes), and, when `owner_files` is given, in one of those files; in the
// order of the hits, duplicates kept.
std::vector<SignatureCheckEntry> filter_external_references(std::span<const live_index::ReferenceHit> hits,
                                                            std::string_view path, parsing::LanguageId language,
                                                            const live_index::LiveIndex& index,
                                                            const std::optional<std::set<std::string>>& owner_files);

// Empty for no entries; else the notice with one "  {path}:{line}[ (in {name})]" line each.
std::string format_reference_check_list(std::string_view name, const std::vector<SignatureCheckEntry>& entries);

}  // namespace tessarin::tools::edit_tools
