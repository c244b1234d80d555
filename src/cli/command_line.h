// The command tree of the executable and its parser: subcommand names, long
// options with values, help screens and usage errors in the customary layout.
// The parser ends the process only through its `ParseOutcome`; the entry
// prints and exits.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"

namespace tessarin::cli {

inline constexpr const char* kAbout = "Tessarin MCP server and hook system";

struct ParseOutcome {
  enum class Kind { ok, print_and_exit };
  Kind kind = Kind::ok;
  Cli cli;                // for ok
  std::string text;       // for print_and_exit
  bool to_stderr = false;
  int exit_code = 0;      // 0 help/version, 2 usage error
};

// `args` is the whole argument vector, program path first.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace tessarin::cli
