#include <string>
#include <vector>

#include "main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tessarin::app::run_entry(args);
}
