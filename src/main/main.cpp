#include <string>
#include <vector>

#include "main/entry.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  tessarin::platform::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  return tessarin::main::run_entry(args);
}
