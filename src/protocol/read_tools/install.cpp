/*
 * Binds six read tools to their names in the catalogue through two kinds of route. Three tools use
 * the full route, which takes the tool name, a function that classifies the answer text and a
 * function that runs the body. The other three hand their body straight to the plain route, whose
 * text is the whole result. The name is given twice for the full routes, once as the catalogue key
 * and once for the route itself, and the two must be kept equal.
 */
#include "protocol/read_tools/install.h"

// g++ 12 pairs the coroutine frames of these routes with the wrong delete
// once it inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "protocol/read_tools/frame.h"
#include "protocol/read_tools/get_file_content.h"
#include "protocol/read_tools/get_file_context.h"
#include "protocol/read_tools/get_symbol.h"
#include "protocol/read_tools/get_symbol_context.h"
#include "protocol/read_tools/inspect_match.h"
#include "protocol/read_tools/plain_route.h"
#include "protocol/read_tools/validate_file_syntax.h"

namespace tessarin::protocol::read_tools {

void install_read_tools(ToolCatalogue& catalogue) {
  // The classifier gets the input as well but needs only the answer text here.
  catalogue.set_handler(
      "get_symbol",
      read_tool_route<GetSymbolInput>(
          "get_symbol",
          [](std::string_view answer, const GetSymbolInput&) { return result_status::classify_get_symbol(answer); },
          [](const McpServer& server, GetSymbolInput& input) { return get_symbol(server, input); }));
  catalogue.set_handler("get_file_content",
                        read_tool_route<GetFileContentInput>(
                            "get_file_content",
                            [](std::string_view answer, const GetFileContentInput& input) {
                              // This classifier also needs the requested path, so the record must
                              // still hold its path after the body has run.
                              return result_status::classify_get_file_content(answer, input.path);
                            },
                            [](const McpServer& server, GetFileContentInput& input) {
                              return get_file_content(server, input);
                            }));
  catalogue.set_handler("get_symbol_context",
                        read_tool_route<GetSymbolContextInput>(
                            "get_symbol_context",
                            [](std::string_view answer, const GetSymbolContextInput&) {
                              return result_status::classify_get_symbol_context(answer);
                            },
                            [](const McpServer& server, GetSymbolContextInput& input) {
                              return get_symbol_context(server, input);
                            }));
  // No adapter is needed from here on: these functions already have the signature that the plain
  // route expects, with the record taken by value.
  catalogue.set_handler("get_file_context", plain_read_route<GetFileContextInput>(get_file_context));
  catalogue.set_handler("inspect_match", plain_read_route<InspectMatchInput>(inspect_match));
  catalogue.set_handler("validate_file_syntax", plain_read_route<ValidateFileSyntaxInput>(validate_file_syntax));
}

}  // namespace tessarin::protocol::read_tools
