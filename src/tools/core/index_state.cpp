/*
 * Holds the fixed answers for an index that cannot serve a tool yet and picks the one that fits a
 * status. Except for the verifying case, it translates the status into the live index's own view
 * type and leaves the wording to the renderer.
 */
#include "tools/core/index_state.h"

#include "live_index/version/shared_index.h"
#include "tools/render/repo_tree.h"

namespace tessarin::tools {

std::string index_not_loaded_message() { return "Index not loaded. Call index_folder to index a directory."; }
std::string index_loading_message() { return "Index is loading... try again shortly."; }

std::string index_verifying_message() { return "Index is verifying files changed since the last session... try again shortly."; }

std::optional<std::string> index_not_ready_text(const IndexStatus& status) {
  // Decided before the translation, which does not carry `verifying` over.
  if (status.state == IndexState::Loading && status.verifying) return index_verifying_message();
  live_index::IndexStatusView view;
  switch (status.state) {
    case IndexState::Empty: view.state = live_index::IndexState::Empty; break;
    case IndexState::Loading: view.state = live_index::IndexState::Loading; break;
    case IndexState::Ready: view.state = live_index::IndexState::Ready; break;
    case IndexState::Degraded: view.state = live_index::IndexState::Degraded; break;
  }
  view.degraded_reason = status.degraded_reason;
  return render::index_unavailable_message(view);
}

}  // namespace tessarin::tools
