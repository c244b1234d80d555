#include "platform/heap_growth_ahead.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tessarin::platform {
namespace {

// A thread's heap is at most 64 MiB: a step this long makes one protection
// change of each fresh heap.
constexpr int kAheadStep = 64 << 20;
// glibc's own step.
constexpr int kGlibcStep = 128 << 10;

// The step the process started with: glibc's, or the one its tunables
// chose (the daemon starts with none, so that a closed project's heaps
// keep no free end), which a scope's end must give back, not glibc's.
int usual_step() {
  static const int step = [] {
    int found = kGlibcStep;
    if (const char* env = std::getenv("MALLOC_TOP_PAD_"); env != nullptr && *env != 0) found = std::atoi(env);
    if (const char* env = std::getenv("GLIBC_TUNABLES"); env != nullptr) {
      constexpr std::string_view kKey = "glibc.malloc.top_pad=";
      const std::string_view all(env);
      // The last setting of a name is the one glibc keeps.
      for (std::size_t at = all.find(kKey); at != std::string_view::npos; at = all.find(kKey, at + 1))
        if (at == 0 || all[at - 1] == ':') found = std::atoi(env + at + kKey.size());
    }
    return found < 0 ? kGlibcStep : found;
  }();
  return step;
}

std::mutex scopes_mu;
int scopes = 0;

}  // namespace

HeapGrowthAhead::HeapGrowthAhead() {
  std::lock_guard lock(scopes_mu);
  if (scopes++ == 0) {
    (void)usual_step();
    (void)::mallopt(M_TOP_PAD, kAheadStep);
  }
}

HeapGrowthAhead::~HeapGrowthAhead() {
  std::lock_guard lock(scopes_mu);
  if (--scopes != 0) return;
  (void)::mallopt(M_TOP_PAD, usual_step());
}

}  // namespace tessarin::platform
