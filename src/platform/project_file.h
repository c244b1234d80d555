// Reading a file of a project at its canonical path with no link followed
// on the way and nothing waited on: what another program put in a walked
// file's place (a link to outside the project, a FIFO, a device) fails the
// open instead of being read or hanging the reader.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace tessarin::platform {

// An open descriptor of the regular file `p`, or -1 with errno set: ELOOP
// when any component is a link (the last one only, before Linux 5.6),
// EINVAL when it is no regular file. `st` gets the open file's fstat.
int open_project_file(const std::filesystem::path& p, struct stat& st);
int open_project_file(const std::filesystem::path& p);

// The same holding only the last component to no link: for a path whose
// folders may be links of the user's own.
int open_regular_file(const std::filesystem::path& p, struct stat& st);

// The whole file through open_project_file; `modified`, when given, gets
// the modification time the open file had before its read (zero when it
// has none to give).
Result<std::string> read_project_file(const std::filesystem::path& p, struct timespec* modified = nullptr);

}  // namespace tessarin::platform
