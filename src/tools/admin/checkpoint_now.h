// checkpoint_now: writes the published index to `.tessarin/index.bin` at
// once, on the blocking pool, and on request reads it back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "live_index/persist/snapshot.h"
#include "live_index/version/shared_index.h"

namespace tessarin::tools {

class ToolCatalogue;

// The job: the write (to the root of the version written), then with
// `verify` a load of what was written.
Result<live_index::persist::SnapshotWriteSummary> run_checkpoint_now_job(const live_index::SharedIndex& shared,
                                                                         bool verify);

void install_checkpoint_now(ToolCatalogue& catalogue);

}  // namespace tessarin::tools
