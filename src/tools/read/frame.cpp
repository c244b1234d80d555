/*
 * Supplies the two things a read tool needs before its own work: an index version to read, and the
 * answer to give when the index can't serve.
 */
#include "tools/read/frame.h"

#include "live_index/version/shared_index.h"
#include "tools/core/index_state.h"

namespace tessarin::tools::read_tools {

IndexVersion load_index_version(const ToolContext& server) {
  if (server.shared_index) return live_index::load_live_index(*server.shared_index);
  // One shared empty version, built on first use and kept afterwards.
  static const IndexVersion empty = std::make_shared<const live_index::LiveIndex>(live_index::new_empty_live_index());
  return empty;
}

std::optional<std::string> index_state_answer(const ToolContext& server) {
  if (!server.index) return index_not_loaded_message();
  return index_not_ready_text(server.index->index_status());
}

}  // namespace tessarin::tools::read_tools
