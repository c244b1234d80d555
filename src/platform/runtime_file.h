// Private files that live no longer than the process that writes them (a
// daemon's token, port and pid): written as write_private_file writes (a
// 0600 temporary made exclusively, never through a link, renamed over the
// target) but never flushed. Readers still never see half a file, and
// after a crash the file is stale whatever was flushed, so the flushes only
// cost start-up time (hundreds of milliseconds on a busy disk).
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tessarin::platform {

// The parent folder must exist.
Result<void> write_private_runtime_file(const std::filesystem::path& target, std::string_view data);

}  // namespace tessarin::platform
