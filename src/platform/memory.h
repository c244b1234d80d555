// Handing freed memory back to the system, and taking large blocks from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/first_block_arena.h"

namespace tessarin::platform {

// Returns the allocator's free pages to the system. After a large version
// is dropped its memory stays with the allocator's arenas, counted in the
// process's resident size, until this runs. It walks every arena: call it
// off the request path.
void release_free_memory();
// Gives back the free pages at the end of the calling thread's own arena.
// The allocator trims a thread arena's end only when a large block is
// freed into it, never in release_free_memory: a thread whose last frees
// were small would keep them all. Cheap; call it where a thread has just
// freed much (before it ends, after a large job).
void release_thread_memory();
// Gives back the free ends of the arenas no thread holds. A thread's
// arena stays once it ends, and whatever it held that other threads free
// later collects at its end, where glibc trims only on a large free by a
// thread of that arena and malloc_trim, release_free_memory's, never
// reaches outside the main heap: on a cold load, an ended thread's arena
// held 9 MiB free and resident for the session. A new thread takes such an
// arena before any other, so short threads, one per idle arena and all
// alive at once, each trim one. Costs a thread start and a read of the
// process's maps per idle arena: call it off the request path, where a
// large free is done. Leaves one new, empty arena behind.
void release_idle_arenas();
// The bytes the allocator hands out at this moment (its arenas' blocks in
// use and its own mappings): while another thread frees a large structure
// it falls, and once it stops falling the free is done. Walks every arena.
std::size_t allocated_bytes();
// The same on a thread of its own, which the caller's steps run beside; it
// joins when the handle goes. Run here when no thread can start.
std::jthread release_free_memory_beside();

// Drops the program's own read-only pages (its code and constant tables,
// the grammars' among them, which a closed project's languages brought in)
// and those of the shared libraries it loaded from the resident size. They
// are clean copies of their files: the next touch maps them again from the
// page cache. Writable segments, relocated read-only data included, and
// objects whose code the loader relocated are left alone.
void release_program_pages();

// Hands the whole pages inside [p, p + n) of private anonymous memory
// (a block of huge_page_blocks, say) back to the system: they read as
// zeros from then on and leave the resident size, so a reader done with
// the front of a large buffer stops paying for it. The bytes at the ragged
// ends stay. Advice only: where it fails the pages stay as they were.
void discard_pages(void* p, std::size_t n);

// Makes the whole pages inside [p, p + n) of private anonymous memory
// resident and writable now, without changing what they read, so that a
// first read of one does not map the shared zero page that the first write
// must then swap out on every CPU. Advice only: where it fails the pages
// fault in as they are touched.
void populate_pages(void* p, std::size_t n);

// A whole-page block of memory.
struct PageBlock {
  void* at;
  std::size_t bytes;
};
// Takes the blocks out of the resident size without changing what they
// read or where they are: they are written to a new unlinked owner-only
// file in `dir` and that file is mapped over them, private and writable, so
// a read faults a page back in from the page cache and a write copies it as
// anonymous memory again. For memory that stays valid for the process (ids
// point into it) but goes cold once nothing uses it. Blocks are private
// memory on page boundaries; the caller keeps every writer off them while
// it runs (readers may go on). Returns the bytes parked: 0 where no file
// could be made there (the blocks stay as they were).
std::size_t park_pages(const std::vector<PageBlock>& blocks, const std::string& dir);

// Call once at start, before any thread runs. Large buffers (file texts,
// posting arrays, record vectors) are then mapped and unmapped on their own
// instead of being carved from the arenas, where a freed index version would
// leave them scattered among live blocks that hold its pages in the
// process's resident size.
void tune_allocator();

// For a process that outlives many projects (the daemon): starts the
// program again in place (the same process, the same arguments) with
// glibc's per-thread caches and fast bins off, no padding kept at the end
// of an arena and ended threads' stacks not cached, settings glibc reads
// only as a program starts. The caches keep freed small blocks out of the
// arenas' free lists, and each one left among a closed project's pages
// holds its page in the resident size through every trim; the padding
// keeps 128 KiB resident in each of the dozens of arenas once a project's
// records are gone from them. Returns, doing nothing, where
// they are in force already, where the user's own GLIBC_TUNABLES names the
// per-thread cache, or where the new start fails. Call it before any
// thread starts.
void restart_with_long_lived_allocator(const std::vector<std::string>& args);

// The variable and value restart_with_long_lived_allocator would start the
// program again with, for a parent that starts such a program and can put
// them in its environment at once (one start instead of two); none where
// the restart would do nothing.
std::optional<std::pair<std::string, std::string>> long_lived_allocator_environment();

// An upstream for arenas that fill blocks of megabytes at once (a large
// document's nodes) and for large texts: blocks of 256 KB and more are
// mapped on their own in whole 2 MB pages on 2 MB boundaries, for
// transparent huge pages where the system allows them, which cuts the page
// faults of touching them; smaller ones come from the heap. Thread-safe; it
// lives until exit.
std::pmr::memory_resource& huge_page_blocks();

// Blocks mapped on their own in whole pages, never carved from the
// allocator's arenas: for what lives as long as the process (interned
// names) and is made among a project's records on whatever thread meets it
// first. Left in an arena, each such block would hold the pages around it
// once that project's records are freed, and no trim gives those back.
// Thread-safe; it lives until exit.
std::pmr::memory_resource& own_pages();

// Memory for a few texts and documents that are made one after another and
// dropped together (a file's text, its parse, an edited copy, that copy's
// parse): one block of `capacity` from huge_page_blocks, filled front to
// back, so that they share their 2 MB pages where blocks of their own would
// each leave one part-used. Past `capacity` it takes more blocks from
// huge_page_blocks. Nothing is freed before it goes. Not thread-safe.
// The kernel zeroes each 2 MB page on its first touch, which for megabytes
// of nodes costs about as much as making them: pages never touched cost
// nothing, so a generous capacity is free.
class SharedHugePages final : public std::pmr::memory_resource {
 public:
  explicit SharedHugePages(std::size_t capacity);
  SharedHugePages(const SharedHugePages&) = delete;
  SharedHugePages& operator=(const SharedHugePages&) = delete;

  // Faults in the block's first `bytes` (at most its capacity) without
  // writing to them, so the kernel's zeroing of its pages can run on a
  // side thread ahead of the allocations. It goes a 2 MB page at a time
  // and stops early once `stop` is set. The one call that may run beside
  // them; it must end before the block goes.
  void prefault(std::size_t bytes, const std::atomic<bool>& stop) const;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override { return blocks_.resource().allocate(bytes, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  common::FirstBlockArena blocks_;
};

}  // namespace tessarin::platform
