// Process entry. The MCP session and the subcommands hang off this later;
// for now it answers the version request and otherwise serves until the end
// of standard input or a shutdown signal.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "observability/observability.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::printf("tessarin %s\n", TESSARIN_VERSION);
    return 0;
  }
  if (auto r = tessarin::observability::init_observability(); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().full_message().c_str());
    return 1;
  }
  // Drain standard input until it closes; nothing is ever written to stdout.
  char buf[4096];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
