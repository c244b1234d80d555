// The thread CPU time every parse of this process has spent so far, per step
// (the tree-sitter parse; the one walk that gives the definitions and the
// references; reference work beyond that walk, such as Rust's written
// paths), summed over all threads (a Rust macro body parsed as items counts
// in each step too).
// Only ever grows; a load reads it before and after to split its
// CPU by step. Safe to use from many threads at once.
#pragma once

#include <cstdint>

namespace tessarin::parsing {

struct ParseCpuTotals {
  std::uint64_t parse_ns = 0;
  std::uint64_t symbols_ns = 0;
  std::uint64_t references_ns = 0;
};

ParseCpuTotals parse_cpu_totals();

// The calling thread's CPU time in nanoseconds.
std::uint64_t thread_cpu_ns();

enum class ParseStep { Parse, Symbols, References };

// Adds `ns` to the step's total.
void add_parse_cpu(ParseStep step, std::uint64_t ns);

// Adds the thread CPU time from construction to destruction to one step.
// The clock is a system call: a step that follows another on the same
// thread starts from that one's closing reading instead of a fresh one.
class ParseCpuScope {
 public:
  explicit ParseCpuScope(ParseStep step) : ParseCpuScope(step, thread_cpu_ns()) {}
  // From `started_ns`, a reading of thread_cpu_ns on this thread.
  ParseCpuScope(ParseStep step, std::uint64_t started_ns) : step_(step), start_(started_ns) {}
  ~ParseCpuScope() {
    const std::uint64_t now = thread_cpu_ns();
    add_parse_cpu(step_, now - start_);
    if (ended_ns_ != nullptr) *ended_ns_ = now;
  }
  // The opening reading, for a clock reader that follows at once.
  std::uint64_t started_ns() const { return start_; }
  // Where the closing reading goes, for the step after this one.
  void end_into(std::uint64_t& ended_ns) { ended_ns_ = &ended_ns; }
  ParseCpuScope(const ParseCpuScope&) = delete;
  ParseCpuScope& operator=(const ParseCpuScope&) = delete;

 private:
  ParseStep step_;
  std::uint64_t start_;
  std::uint64_t* ended_ns_ = nullptr;
};

}  // namespace tessarin::parsing
