// Reading a client's JSON file as the client's own parser reads it, and
// writing back what it held unchanged. A string or number that the JSON
// value cannot hold as written (a lone escaped surrogate, which
// JSON.stringify writes for a cut emoji; bytes that are not UTF-8; an
// integer past 64 bits; any escape or form the writer would spell another
// way) is kept as its token: the value holds a stand-in string ("\0", the
// token in hex, "\0"), which restore_kept_tokens turns back into the token
// after the dump. No other string holds a NUL, so the two never mix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessarin::cli::init {

// Deeper nesting is refused: no client writes it, and the writer's
// indentation grows with every level.
inline constexpr std::size_t kMaxClientJsonDepth = 512;

// One JSON document; an error names the byte offset and the fault.
Result<nlohmann::json> parse_client_json_text(std::string_view text);

// `dumped` (a dump of a value from parse_client_json_text) with every
// stand-in replaced by the token it keeps.
std::string restore_kept_tokens(std::string_view dumped);

}  // namespace tessarin::cli::init
