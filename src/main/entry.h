// The process entry: keeps versions.json current, answers a lone version
// request, parses the command line and runs exactly one action, turning its
// outcome into the exit status (0 success, 1 failure, 2 usage error).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tessarin::main {

int run_entry(const std::vector<std::string>& args);

// "Error: msg" and, when the error wraps causes, "Caused by:" with each cause.
std::string format_error_report(const Error& error);

// The MCP server on standard input and output (no subcommand).
Result<void> run_mcp_server();

}  // namespace tessarin::main
