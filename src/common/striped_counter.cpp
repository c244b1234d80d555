/*
 * Gives each running thread its own index below kSlots, claimed under the registry mutex on the
 * thread's first call and handed back when the thread ends; kSlots itself means that none was
 * free.
 */
#include "common/striped_counter.h"

#include <bitset>
#include <mutex>

namespace tessarin::striped_detail {
namespace {

std::mutex registry_mu;
std::bitset<kSlots> owned;  // guarded by registry_mu

struct Owner {
  std::size_t slot = kSlots;
  Owner() {
    std::lock_guard lock(registry_mu);
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!owned[i]) {
        owned[i] = true;
        slot = i;
        break;
      }
    }
  }
  ~Owner() {
    if (slot == kSlots) return;
    std::lock_guard lock(registry_mu);
    owned[slot] = false;
  }
};

}  // namespace

std::size_t thread_slot() {
  thread_local const Owner owner;
  return owner.slot;
}

}  // namespace tessarin::striped_detail
