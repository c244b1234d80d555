// The whole-content tree id that git caches in its index file (the root of
// the TREE extension). Invariant: an id is returned only when the record
// is valid and the index holds nothing the cached tree leaves out (no
// conflict stage, no intent-to-add entry), so an id equal to HEAD's tree
// means HEAD's tree and the index hold the same entries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::git {

using TreeId = std::array<std::uint8_t, 20>;

// From the bytes of an index file; none for any form it does not know
// (versions other than 2 to 4, a truncated file, no valid root record).
std::optional<TreeId> cached_root_tree(std::string_view index_bytes);

// The same for the file at `path`; none when it cannot be read.
std::optional<TreeId> cached_root_tree_of_file(const std::string& path);

}  // namespace tessarin::git
