#include "protocol/read_tools/install.h"

#include "protocol/read_tools/frame.h"
#include "protocol/read_tools/get_file_context.h"
#include "protocol/read_tools/get_symbol.h"
#include "protocol/read_tools/inspect_match.h"
#include "protocol/read_tools/plain_route.h"
#include "protocol/read_tools/validate_file_syntax.h"

namespace tessarin::protocol::read_tools {

void install_read_tools(ToolCatalogue& catalogue) {
  catalogue.set_handler("get_symbol", read_tool_route<GetSymbolInput>(
                                          "get_symbol",
                                          [](std::string_view answer, const GetSymbolInput&) {
                                            return result_status::classify_get_symbol(answer);
                                          },
                                          get_symbol));
  catalogue.set_handler("get_file_context", plain_read_route<GetFileContextInput>(get_file_context));
  catalogue.set_handler("inspect_match", plain_read_route<InspectMatchInput>(inspect_match));
  catalogue.set_handler("validate_file_syntax", plain_read_route<ValidateFileSyntaxInput>(validate_file_syntax));
}

}  // namespace tessarin::protocol::read_tools
