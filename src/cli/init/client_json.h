// The JSON files of the agent clients: read whole into one value, changed in
// memory, written back whole with keys sorted by bytes and two spaces of
// indentation. Every member init does not own is kept, its strings and
// numbers as written (client_json_reader.h).
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessarin::cli::init {

// A missing file, or one holding `null`, reads as {}; an empty or malformed
// file, or another top-level value, is "parsing {path}".
Result<nlohmann::json> read_client_json(const std::filesystem::path& path);
// The value as pretty JSON without a final line feed.
std::string render_client_json(const nlohmann::json& value);
Result<void> write_client_json(const std::filesystem::path& path, const nlohmann::json& value);
// The text write_client_json writes; "writing {path}" when it cannot be made.
Result<std::string> client_json_text(const std::filesystem::path& path, const nlohmann::json& value);

// Sets mcpServers.tessarin to `entry` (an object that is not one first
// becomes {}), replacing an earlier entry whole.
void set_server_entry(nlohmann::json& doc, nlohmann::json entry);

}  // namespace tessarin::cli::init
