// Reading a whole file into memory from a given resource: a large text can
// then sit in huge-page blocks (see huge_page_blocks) instead of fresh 4 KB
// pages that each fault in on the first touch.
#pragma once

#include <filesystem>
#include <memory_resource>
#include <string>

#include "common/error.h"

namespace tessarin::platform {

// read_file with the text in memory from `blocks`.
Result<std::pmr::string> read_file(const std::filesystem::path& p, std::pmr::memory_resource& blocks);

}  // namespace tessarin::platform
