#include <csignal>
#include <string>
#include <vector>

#include "main/entry.h"
#include "platform/descriptor_limit.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  // A file-size limit must fail the one write that reaches it (EFBIG, which
  // every writer reports and cleans up after), not end the process mid-edit.
  std::signal(SIGXFSZ, SIG_IGN);
  tessarin::platform::tune_allocator();
  // Connections, watches and open files all take descriptors; the soft
  // limit's usual 1,024 is a default, not what the system allows.
  tessarin::platform::raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);
  return tessarin::main::run_entry(args);
}
