/*
 * Registers six read tools in the catalogue, each under one name in two forms. The handler form
 * wraps a tool in a route, and three of these routes also get a function that classifies the
 * answer. The body form wraps the same tool function for resource reads, without such a
 * classifier. The names tie the two forms together, so renaming a tool means a change in both
 * halves.
 */
#include "tools/read/install.h"

// g++ 12 pairs the coroutine frames of these routes with the wrong delete
// once it inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tools/read/frame.h"
#include "tools/read/get_file_content.h"
#include "tools/read/get_file_context.h"
#include "tools/read/get_symbol.h"
#include "tools/read/get_symbol_context.h"
#include "tools/read/inspect_match.h"
#include "tools/read/plain_route.h"
#include "tools/read/validate_file_syntax.h"

namespace tessarin::tools::read_tools {

void install_read_tools(ToolCatalogue& catalogue) {
  // The name is given twice, to the catalogue and to the route, and the two have to agree. The
  // classifier is handed just the finished text, so rewording an answer in get_symbol means
  // checking the classifier too.
  catalogue.set_handler(
      "get_symbol",
      read_tool_route<GetSymbolInput>(
          "get_symbol",
          [](std::string_view answer, const GetSymbolInput&) { return result_status::classify_get_symbol(answer); },
          [](const ToolContext& server, GetSymbolInput& input) { return get_symbol(server, input); }));
  // Unlike the other two classifiers, this one is also given the requested path.
  catalogue.set_handler("get_file_content", read_tool_route<GetFileContentInput>(
                                                "get_file_content",
                                                [](std::string_view answer, const GetFileContentInput& input) {
                                                  return result_status::classify_get_file_content(answer, input.path);
                                                },
                                                [](const ToolContext& server, GetFileContentInput& input) {
                                                  return get_file_content(server, input);
                                                }));
  catalogue.set_handler("get_symbol_context", read_tool_route<GetSymbolContextInput>(
                                                  "get_symbol_context",
                                                  [](std::string_view answer, const GetSymbolContextInput&) {
                                                    return result_status::classify_get_symbol_context(answer);
                                                  },
                                                  [](const ToolContext& server, GetSymbolContextInput& input) {
                                                    return get_symbol_context(server, input);
                                                  }));
  // No classifier is passed for these three tools, and the tool function itself is handed over
  // without a lambda.
  catalogue.set_handler("get_file_context", plain_read_route<GetFileContextInput>(get_file_context));
  catalogue.set_handler("inspect_match", plain_read_route<InspectMatchInput>(inspect_match));
  catalogue.set_handler("validate_file_syntax", plain_read_route<ValidateFileSyntaxInput>(validate_file_syntax));

  // The same bodies for the resource reads.
  catalogue.set_body("get_symbol", record_body<GetSymbolInput>([](const ToolContext& server, GetSymbolInput& in) {
                       // The lambda receives the input by reference, while get_symbol takes it by
                       // value: the coroutine owns a copy and does not depend on the caller's
                       // input once it has been created. The server is held by reference and must
                       // outlive the call.
                       return get_symbol(server, in);
                     }));
  catalogue.set_body("get_symbol_context",
                     record_body<GetSymbolContextInput>([](const ToolContext& server, GetSymbolContextInput& in) {
                       return get_symbol_context(server, in);
                     }));
  catalogue.set_body("get_file_content",
                     record_body<GetFileContentInput>([](const ToolContext& server, GetFileContentInput& in) {
                       return get_file_content(server, in);
                     }));
  // This tool and the two after it went to their routes directly, but here they are wrapped in
  // lambdas that take the input as a mutable reference, like the other bodies.
  catalogue.set_body("get_file_context",
                     record_body<GetFileContextInput>([](const ToolContext& server, GetFileContextInput& in) {
                       return get_file_context(server, in);
                     }));
  catalogue.set_body("inspect_match",
                     record_body<InspectMatchInput>(
                         [](const ToolContext& server, InspectMatchInput& in) { return inspect_match(server, in); }));
  catalogue.set_body("validate_file_syntax",
                     record_body<ValidateFileSyntaxInput>([](const ToolContext& server, ValidateFileSyntaxInput& in) {
                       return validate_file_syntax(server, in);
                     }));
}

}  // namespace tessarin::tools::read_tools
