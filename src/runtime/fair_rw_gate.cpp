#include "runtime/fair_rw_gate.h"

#include <limits>

namespace tessarin::runtime {

namespace {
// More than any number of shared holders at once; one exclusive hold.
constexpr std::size_t kGateUnits = std::numeric_limits<std::size_t>::max() / 2;
}  // namespace

FairRwGate::FairRwGate() : sem_(kGateUnits) {}

boost::asio::awaitable<GateResult> FairRwGate::acquire_shared(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  return sem_.acquire(1, timeout);
}

boost::asio::awaitable<GateResult> FairRwGate::acquire_exclusive(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  return sem_.acquire(kGateUnits, timeout);
}

std::size_t FairRwGate::shared_holders() const {
  auto free = sem_.available();
  return free == 0 ? 0 : kGateUnits - free;
}

}  // namespace tessarin::runtime
