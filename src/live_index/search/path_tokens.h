// Tokens of a path query: pieces between Unicode white space and "/",
// empty pieces dropped, ASCII-lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::live_index::search {

// The next token of `rest`, which it advances past; none at the end.
std::optional<std::string> next_lowercase_path_token(std::string_view& rest);

std::vector<std::string> lowercase_path_tokens(std::string_view query);

}  // namespace tessarin::live_index::search
