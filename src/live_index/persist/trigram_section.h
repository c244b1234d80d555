// The trigram index as a snapshot stores it, so that a restore takes it as
// it was instead of reading every file's content again: the next id, each
// id with its path, the base postings (each key, as the gap from the one
// before, with the length of its list's bytes and its form, then all those
// bytes as they are held) and the delta since the base. Reading it back
// checks every list, gaps or bitmap, against the ids it may name and
// rebuilds the skip entries, so a crafted file cannot send a reader outside
// its bytes.
#pragma once

#include <functional>
#include <string_view>

#include "live_index/persist/body_stream.h"
#include "live_index/persist/wire.h"
#include "live_index/trigram/trigram_index.h"

namespace tessarin::live_index::persist {

// Whether the index can be stored: its two id maps are each other's inverse.
bool trigram_section_storable(const TrigramIndex& trigrams);

// Appends the section to `out`; the postings' bytes are lent, not copied.
void write_trigram_section(const TrigramIndex& trigrams, Piece& out);

// Throws a wire::WireFault with kTrigramText (or a primitive's text) for
// anything an index built here could not hold.
TrigramIndex read_trigram_section(wire::WireReader& r);

}  // namespace tessarin::live_index::persist
