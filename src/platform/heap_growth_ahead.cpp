#include "platform/heap_growth_ahead.h"

#include <malloc.h>

#include <cstddef>
#include <mutex>

namespace tessarin::platform {
namespace {

// A thread's heap is at most 64 MiB: a step this long makes one protection
// change of each fresh heap.
constexpr int kAheadStep = 64 << 20;
// glibc's own step.
constexpr int kUsualStep = 128 << 10;

std::mutex scopes_mu;
int scopes = 0;

}  // namespace

HeapGrowthAhead::HeapGrowthAhead() {
  std::lock_guard lock(scopes_mu);
  if (scopes++ == 0) (void)::mallopt(M_TOP_PAD, kAheadStep);
}

HeapGrowthAhead::~HeapGrowthAhead() {
  std::lock_guard lock(scopes_mu);
  if (--scopes != 0) return;
  (void)::mallopt(M_TOP_PAD, kUsualStep);
}

}  // namespace tessarin::platform
