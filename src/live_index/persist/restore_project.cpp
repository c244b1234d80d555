#include "live_index/persist/restore_project.h"

#include <array>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "live_index/persist/snapshot.h"
#include "live_index/persist/verify.h"
#include "observability/log.h"

namespace tessarin::live_index::persist {
namespace {

// The wall and process CPU milliseconds of each step, on one line.
void log_restore_phases(const PhaseLog& phases) {
  std::string text;
  for (const PhaseLog::Phase& p : phases.phases())
    text += fmt::format("{}{} {:.0f}/{:.0f}", text.empty() ? "" : ", ", p.name, p.wall_s * 1000, p.cpu_s * 1000);
  log::info("tessarin", fmt::format("restore steps (wall/CPU ms): {}", text));
}

}  // namespace

std::shared_ptr<RestoredIndex> restore_project_snapshot(const std::filesystem::path& root) {
  try {
    std::array<std::uint64_t, 4> file{};
    PhaseLog phases;
    auto snapshot = load_index_snapshot(root, &file, &phases);
    if (!snapshot) return nullptr;
    auto restored = std::make_shared<RestoredIndex>(restore_live_index(std::move(*snapshot), root, &phases));
    // Before the left-out files are read back: what the file holds.
    if (restored->index.root && restored->set_aside == 0)
      restored->on_disk = SnapshotOnDisk{files_digest(restored->index).text(), *restored->index.root, file};
    mark_phase(&phases, "digest");
    read_back_left_out(root, *restored);
    mark_phase(&phases, "left_out");
    log_restore_phases(phases);
    return restored;
  } catch (...) {
    log::error("tessarin", "failed to restore the index snapshot",
               {{"e", exception_message(std::current_exception(), "unknown error")}});
    return nullptr;
  }
}

}  // namespace tessarin::live_index::persist
