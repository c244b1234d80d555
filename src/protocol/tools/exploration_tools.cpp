#include "protocol/tools/exploration_tools.h"

#include "protocol/search_tools/frame.h"
#include "protocol/tools/get_repo_map.h"

namespace tessarin::protocol::tools {

void install_exploration_tools(ToolCatalogue& catalogue) {
  // Plain text answers: no outcome class, status or analytics record.
  catalogue.set_handler("get_repo_map", search_tools::plain_route<GetRepoMapInput>(get_repo_map));
}

}  // namespace tessarin::protocol::tools
