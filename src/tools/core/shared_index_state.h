// The index state as the tools see it, read from a project's SharedIndex.
// While a full build runs over the empty placeholder (the cold build, an
// index_folder), the placeholder reads as Loading, so nobody is sent to
// index_folder for an index being built. The local session and the daemon's
// project records each give their server one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "live_index/version/shared_index.h"
#include "tools/core/index_state.h"

namespace tessarin::tools {

class SharedIndexState final : public IndexStateSource {
 public:
  explicit SharedIndexState(std::shared_ptr<live_index::SharedIndex> shared) : shared_(std::move(shared)) {}
  IndexStatus index_status() const override;
  void full_build_started() override { full_builds_.fetch_add(1); }
  void full_build_ended() override;
  void set_cold_build_running(bool running) { running ? full_build_started() : full_build_ended(); }
  const std::shared_ptr<live_index::SharedIndex>& shared() const { return shared_; }

 private:
  std::shared_ptr<live_index::SharedIndex> shared_;
  std::atomic<std::uint32_t> full_builds_{0};
};

}  // namespace tessarin::tools
