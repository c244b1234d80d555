// The repository tree of get_repo_map's "tree" and "full" details, and the
// text that answers instead of any listing while the index is not ready.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live_index/version/shared_index.h"

namespace tessarin::tools::render {

// None when the index is ready.
std::optional<std::string> index_unavailable_message(const live_index::IndexStatusView& view);

std::string format_repo_map(const std::vector<live_index::FileEntry>& files,
                            const std::vector<live_index::SkippedFile>& skipped, std::string_view path,
                            std::uint32_t depth);

// A file below the folder being drawn: its path there, and its entry.
using TreeEntry = std::pair<std::string_view, const live_index::FileEntry*>;

std::vector<std::string> render_repo_map_tree(const std::vector<TreeEntry>& entries, std::uint32_t level,
                                              std::uint32_t max_depth, std::uint32_t indent);
std::uint64_t count_tree_directories(const std::vector<TreeEntry>& entries);
std::uint64_t count_tree_files(const std::vector<TreeEntry>& entries);

std::vector<live_index::FileEntry> filter_files_by_path_prefix(const std::vector<live_index::FileEntry>& files,
                                                               std::string_view path);
std::vector<live_index::FileEntry> take_first_files(const std::vector<live_index::FileEntry>& files, std::uint64_t n);

// "1023 B", "1.5 KB", "2.4 MB", "1.0 GB".
std::string format_skipped_size(std::uint64_t bytes);

}  // namespace tessarin::tools::render
