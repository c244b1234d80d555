#include "protocol/read_tools/install.h"

#include "protocol/read_tools/frame.h"
#include "protocol/read_tools/get_symbol.h"

namespace tessarin::protocol::read_tools {

void install_read_tools(ToolCatalogue& catalogue) {
  catalogue.set_handler("get_symbol", read_tool_route<GetSymbolInput>(
                                          "get_symbol",
                                          [](std::string_view answer, const GetSymbolInput&) {
                                            return result_status::classify_get_symbol(answer);
                                          },
                                          get_symbol));
}

}  // namespace tessarin::protocol::read_tools
