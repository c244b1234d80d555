// A counter that many threads bump at once with no shared write and no
// locked instruction: each running thread owns one padded slot, which only
// it writes, and a read sums the slots. An owner's slot passes to a later
// thread only through the registry's lock, so nothing added is lost; a read
// taken while others add sees some of their additions, as a relaxed atomic
// would. Threads past the slot count share one atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessarin {

namespace striped_detail {
inline constexpr std::size_t kSlots = 64;
// The calling thread's slot, kSlots when every slot is owned; released when
// the thread ends.
std::size_t thread_slot();
}  // namespace striped_detail

class StripedCounter {
 public:
  void add(std::uint64_t n) {
    const std::size_t s = striped_detail::thread_slot();
    if (s >= striped_detail::kSlots) {
      shared_.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    auto& v = slots_[s].value;
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t load() const {
    std::uint64_t sum = shared_.load(std::memory_order_relaxed);
    for (const auto& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Slot, striped_detail::kSlots> slots_;
  alignas(64) std::atomic<std::uint64_t> shared_{0};
};

}  // namespace tessarin
