// Bump storage for the trees of a load's parses. tree-sitter allocates every
// node, stack slice and child array on its own and frees them one by one
// with the tree, and a load's trees all die with their file's extraction:
// while a FileParseArena is open on a thread, the runtime's allocations
// made inside its allocating() stretches come from one reserved range,
// handed out front to back, and the whole range goes back in one step when
// the arena closes, the tree's nodes never visited to free them.
//
// Invariant: nothing allocated in an arena outlives it or leaves its thread.
// So the parser that builds such a tree is made for the file inside the
// arena and deleted before it closes (a thread's long-lived parser would
// keep arena nodes in its pools), and no tree is kept past the file (never
// under a ReparseScope). A free of a pointer outside the open range goes to
// the C heap, as every allocation outside a stretch does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarin::parsing {

// Arenas are handed out only while at least one of these lives: a load
// holds one over its parses. When the last goes, the ranges parked between
// files are unmapped, so nothing of them stays in the resident size.
class LoadParseArenas {
 public:
  LoadParseArenas();
  ~LoadParseArenas();
  LoadParseArenas(const LoadParseArenas&) = delete;
  LoadParseArenas& operator=(const LoadParseArenas&) = delete;
};

// One file's parse storage on the calling thread. open() is false when not
// `wanted`, when no load holds arenas, when the thread has one open already, or when no range
// could be reserved: the parse then runs on the heap as usual.
class FileParseArena {
 public:
  explicit FileParseArena(bool wanted = true);
  ~FileParseArena();
  FileParseArena(const FileParseArena&) = delete;
  FileParseArena& operator=(const FileParseArena&) = delete;

  bool open() const { return region_ != nullptr; }
  // True when some allocation of a stretch found the range full and went
  // to the heap: the trees must then be deleted as usual (their arena
  // blocks are skipped) before the arena closes, or those blocks leak.
  bool spilled() const;

  // Marks the calling thread's tree-sitter allocations as the arena's for
  // its life (the parser's making, its parses and its deletion).
  class Allocating {
   public:
    explicit Allocating(const FileParseArena& arena);
    ~Allocating();
    Allocating(const Allocating&) = delete;
    Allocating& operator=(const Allocating&) = delete;

   private:
    bool was_;
  };

 private:
  struct Region* region_ = nullptr;
};

// What the tree-sitter allocations made on the calling thread hold now,
// less what was freed on it: a block inside an arena counts until the
// arena's front moves back over it, since a bump range keeps the bytes of
// a block freed in its middle. Only the difference over a stretch of the
// thread's own work (one parse) tells anything.
std::int64_t tree_sitter_bytes_held();

// For tests: the address space of each range reserved from now on (0: the
// default, hundreds of megabytes), so that a parse can be made to outgrow it.
void set_parse_arena_reserve(std::size_t bytes);
// Address space the arenas hold mapped at this moment (in use and parked).
std::size_t parse_arena_mapped_bytes();

}  // namespace tessarin::parsing
