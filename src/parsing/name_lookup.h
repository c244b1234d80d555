// Lookups in the name table that neither intern nor need a record's Name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::parsing {

// The id `text` has been given, without interning it: 0 when it has none
// (or is empty), so asking about an unknown name grows nothing.
std::uint32_t find_name_id(std::string_view text);
// The text of an id taken from a record (so published with it).
std::string_view name_text(std::uint32_t id);

}  // namespace tessarin::parsing
