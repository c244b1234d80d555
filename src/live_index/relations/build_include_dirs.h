// The include folders a C or C++ project's own build files name: `-I`,
// `-isystem` and `-iquote` in the Makefiles of its source folders and in
// compile_commands.json, CMake's include_directories and
// target_include_directories. Each as a folder relative to the project's
// top ("" for the top itself), sorted and unique; folders outside the
// project, and ones written through variables the reader cannot know, are
// left out. The files are read from the disk under the index's root: a
// build file is no indexed source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

std::vector<std::string> build_file_include_dirs(const LiveIndex& index);

// The same, each beside the folder of the build file naming it (relative to
// the top; "" for compile_commands.json, whose entries name files anywhere):
// a Makefile's flags are for the sources of its folder and below. Sorted by
// folder named, then build file's folder.
struct BuildIncludeDir {
  std::string dir;
  std::string build_folder;
};
std::vector<BuildIncludeDir> build_file_include_dirs_by_folder(const LiveIndex& index);

// One build file's text read alone (exposed for tests): `dir` is its folder
// relative to the top, `root` the project's absolute top (for
// compile_commands.json's absolute folders). `kind` is "make", "cmake" or
// "compile_commands".
std::vector<std::string> include_dirs_of_build_file(std::string_view kind, std::string_view text,
                                                    std::string_view dir, std::string_view root);

}  // namespace tessarin::live_index
