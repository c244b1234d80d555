// Handing freed memory back to the system, and taking large blocks from it.
#pragma once

#include <memory_resource>

namespace tessarin::platform {

// Returns the allocator's free pages to the system. After a large version
// is dropped its memory stays with the allocator's arenas, counted in the
// process's resident size, until this runs. It walks every arena: call it
// off the request path.
void release_free_memory();

// Drops this process's copies of the program's pages that never change
// (its code and constant tables, the grammars' parse tables among them,
// which a parse reads in by the tens of megabytes). They stay in the
// system's page cache, so a later parse takes them back from there without
// reading the disk; until then they count in no resident size.
void release_program_pages();

// Call once at start, before any thread runs. Large buffers (file texts,
// posting arrays, record vectors) are then mapped and unmapped on their own
// instead of being carved from the arenas, where a freed index version would
// leave them scattered among live blocks that hold its pages in the
// process's resident size.
void tune_allocator();

// An upstream for arenas that fill blocks of megabytes at once (a large
// document's nodes) and for large texts: blocks of 256 KB and more are
// mapped on their own in whole 2 MB pages on 2 MB boundaries, for
// transparent huge pages where the system allows them, which cuts the page
// faults of touching them; smaller ones come from the heap. Thread-safe; it
// lives until exit.
std::pmr::memory_resource& huge_page_blocks();

}  // namespace tessarin::platform
