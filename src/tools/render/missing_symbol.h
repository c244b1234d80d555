// The answer for a symbol name that a file does not define, with the
// file's closest names.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools::render {

inline constexpr std::size_t kNoMatchScore = std::numeric_limits<std::size_t>::max();

struct CloseMatchCandidate {
  const std::string* name;
  std::size_t score;  // 0 best; kNoMatchScore for no likeness at all
};

// One candidate per name that passes the length gate, in list order.
std::vector<CloseMatchCandidate> close_match_candidates(const std::vector<std::string>& names, std::string_view requested);

std::string format_symbol_not_in_file(std::string_view path, const std::vector<std::string>& names,
                                      std::string_view requested);

}  // namespace tessarin::tools::render
