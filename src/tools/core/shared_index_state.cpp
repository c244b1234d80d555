#include "tools/core/shared_index_state.h"

namespace tessarin::tools {

void SharedIndexState::full_build_ended() {
  std::uint32_t n = full_builds_.load();
  while (n > 0 && !full_builds_.compare_exchange_weak(n, n - 1)) {
  }
}

IndexStatus SharedIndexState::index_status() const {
  // The count first: a build publishes before it ends, so an ended build
  // comes with the built version.
  const bool cold_build_running = full_builds_.load() > 0;
  const live_index::IndexGate gate = live_index::load_index_gate(*shared_);
  IndexStatus s;
  switch (gate.state) {
    case live_index::IndexState::Empty:
      s.state = cold_build_running ? IndexState::Loading : IndexState::Empty;
      break;
    case live_index::IndexState::Loading:
      s.state = IndexState::Loading;
      break;
    case live_index::IndexState::Ready:
      // Answers without the files the check has still to read would look
      // complete and be wrong.
      s.state = gate.unread_left_out > 0 ? IndexState::Loading : IndexState::Ready;
      s.verifying = gate.unread_left_out > 0;
      break;
    case live_index::IndexState::Degraded:
      s.state = IndexState::Degraded;
      s.degraded_reason = gate.degraded_reason;
      break;
  }
  return s;
}

}  // namespace tessarin::tools
