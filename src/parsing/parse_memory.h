// A cap on what the process's parses hold at once. Error recovery on
// hostile input (deep unclosed nesting) makes tree-sitter hold hundreds of
// bytes per byte of text, and a load parses a file on every core: fifteen
// such 1 MB files at once took 6 GB. Each file's parse publishes what its
// tree-sitter allocations hold; while the sum is over the cap, every parse
// but the oldest one in flight waits at its next progress check, holding
// what it has, and the oldest never waits, so the parses always finish.
//
// Invariant: the sum grows past the cap only by what the oldest parse, and
// the others up to their next check, take after it was crossed. Nothing
// an answer says depends on the waiting: a parse resumes where it stopped.
#pragma once

#include <cstdint>

namespace tessarin::parsing {

inline constexpr std::int64_t kParseMemoryCap = std::int64_t{1} << 30;  // 1 GiB

// One file's share, from its parse to the end of its extraction (an arena
// keeps the parse's bytes until then). Nested on a thread, the outer one
// counts: a header parsed as C and as C++, a Rust macro body.
class ParseMemoryShare {
 public:
  ParseMemoryShare();
  ~ParseMemoryShare();
  ParseMemoryShare(const ParseMemoryShare&) = delete;
  ParseMemoryShare& operator=(const ParseMemoryShare&) = delete;

 private:
  bool owner_ = false;
};

// From a parse's progress check: publishes the calling thread's share and
// waits while the sum is over the cap and an older parse is in flight.
void parse_memory_turn();

// For tests: the cap from now on (0: kParseMemoryCap), and the most the
// published shares summed to since the last reset.
void set_parse_memory_cap(std::int64_t bytes);
std::int64_t parse_memory_high_water();
void reset_parse_memory_high_water();

}  // namespace tessarin::parsing
