/*
 * Maps the state of the index to the text a tool should answer with while the index cannot be
 * used; a ready index gives no text, which tells the caller to go on.
 */
#include "protocol/index_state.h"

namespace tessarin::protocol {

std::string index_not_loaded_message() { return "Index not loaded. Call index_folder to index a directory."; }
std::string index_loading_message() { return "Index is loading... try again shortly."; }
std::string index_unavailable_message(const std::string& reason) { return "Index degraded: " + reason; }

std::optional<std::string> index_not_ready_text(const IndexStatus& status) {
  switch (status.state) {
    case IndexState::Empty: return index_not_loaded_message();
    case IndexState::Loading: return index_loading_message();
    case IndexState::Degraded: return index_unavailable_message(status.degraded_reason.value_or("unknown"));
    case IndexState::Ready: return std::nullopt;
  }
  // Reached only by a value outside the four enumerators.
  return std::nullopt;
}

}  // namespace tessarin::protocol
