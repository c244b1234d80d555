// Lookups in the name table that neither intern nor need a record's Name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::parsing {

// The id `text` has been given, without interning it: 0 when it has none
// (or is empty), so asking about an unknown name grows nothing.
std::uint32_t find_name_id(std::string_view text);
// The text of an id taken from a record (so published with it).
std::string_view name_text(std::uint32_t id);

// A thread that interns many names in a row (a pool thread with work)
// keeps the short ones it met last, from keep_recent_names() on, until
// drop_recent_names() on the same thread gives their room back (the next
// intern takes it anew); other threads keep none. drop_recent_names also
// empties the tables the table's growth left behind.
void keep_recent_names();
void drop_recent_names();

// For a process between projects (the daemon once its last one closed):
// the table's pages leave the resident size through platform::park_pages
// in `dir`, every name keeping its id and its text where it is; names used
// again come back from the page cache. Interning waits while it runs.
// Returns the bytes parked.
std::size_t park_names(const std::string& dir);

}  // namespace tessarin::parsing
