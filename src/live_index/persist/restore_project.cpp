#include "live_index/persist/restore_project.h"

#include <array>
#include <exception>

#include "common/error.h"
#include "live_index/persist/snapshot.h"
#include "live_index/persist/verify.h"
#include "observability/log.h"

namespace tessarin::live_index::persist {

std::shared_ptr<RestoredIndex> restore_project_snapshot(const std::filesystem::path& root) {
  try {
    std::array<std::uint64_t, 4> file{};
    auto snapshot = load_index_snapshot(root, &file);
    if (!snapshot) return nullptr;
    auto restored = std::make_shared<RestoredIndex>(restore_live_index(std::move(*snapshot), root));
    // Before the left-out files are read back: what the file holds.
    if (restored->index.root && restored->set_aside == 0)
      restored->on_disk = SnapshotOnDisk{files_digest(restored->index).text(), *restored->index.root, file};
    read_back_left_out(root, *restored);
    return restored;
  } catch (...) {
    log::error("tessarin", "failed to restore the index snapshot",
               {{"e", exception_message(std::current_exception(), "unknown error")}});
    return nullptr;
  }
}

}  // namespace tessarin::live_index::persist
