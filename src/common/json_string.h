// JSON string literals byte for byte as nlohmann's compact dump writes them,
// for the answers written without building a document first.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::text {

// Appends `s` quoted: `"` `\` and \b \t \n \f \r escaped by letter, the other
// bytes below 0x20 as \u00xx (lower-case hex), every other byte as it is.
// A text that is not UTF-8 appends nothing and answers false, where the dump
// would throw.
bool write_json_string(std::string& out, std::string_view s);

}  // namespace tessarin::text
