// While one of these lives, the allocator grows a thread's heap a large
// step at a time instead of by the bytes each request lacks. A heap grows
// by an mprotect call, which takes the process's memory-map lock for
// writing: when many threads fill fresh heaps at once (a restore decoding
// its records on the pool) a step a page or two long makes every page
// fault of every thread queue behind the others' steps. The step only
// changes the heap's protection, never touches its pages, so the resident
// size is what is written either way. Scopes may overlap, on any thread:
// the step the process started with comes back when the last one ends. The step also sets the
// free space a trim leaves at a heap's end: what the scope kept there goes
// back with the next trim after it (release_free_memory), or the next free
// into that heap's end.
#pragma once

#include <cstddef>

namespace tessarin::platform {

class HeapGrowthAhead {
 public:
  HeapGrowthAhead();
  ~HeapGrowthAhead();
  HeapGrowthAhead(const HeapGrowthAhead&) = delete;
  HeapGrowthAhead& operator=(const HeapGrowthAhead&) = delete;
};

// A heap made before grows by what each request lacks, page by page, for
// good: glibc never narrows a heap's writable part again, and a trim only
// hands its pages back. This makes the calling thread's heap writable
// `bytes` past what it uses now (at most to the heap's 64 MiB end) in steps
// under glibc's smallest mapping threshold, then frees them: the pages,
// untouched but for the steps' headers, go back with the trim of that
// free, and the thread's later growth up to there takes no memory-map
// lock. Nothing for a thread of the main arena, whose break a trim moves
// back.
void make_thread_heap_writable_ahead(std::size_t bytes);

}  // namespace tessarin::platform
