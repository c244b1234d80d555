/*
 * Carries a client's JSON file from disk to an in-memory object and back. Reading ends in an
 * object or an error, so an edit can index the value by key; writing dumps it, restores the kept
 * tokens and only then replaces the file.
 */
#include "cli/init/client_json.h"

#include <fmt/format.h>

#include "cli/init/client_file.h"
#include "cli/init/client_json_reader.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;

Result<nlohmann::json> read_client_json(const fs::path& path) {
  auto text = read_existing_text(path);
  if (!text) return text.error();
  // The outer result tells of a failed read, the inner optional of an absent text.
  if (!*text) return nlohmann::json::object();
  auto parsed = parse_client_json_text(**text);
  if (!parsed) return Error::wrap(fmt::format("parsing {}", path.string()), parsed.error());
  nlohmann::json value = std::move(*parsed);
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) {
    return Error::wrap(fmt::format("parsing {}", path.string()),
                       Error(std::string("the top-level value is not a JSON object")));
  }
  return value;
}

std::string render_client_json(const nlohmann::json& value) { return restore_kept_tokens(value.dump(2)); }

Result<std::string> client_json_text(const fs::path& path, const nlohmann::json& value) {
  try {
    return render_client_json(value);
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8 (an executable path of other bytes, say).
    return Error::wrap(fmt::format("writing {}", path.string()), Error(e.what()));
  }
}

Result<void> write_client_json(const fs::path& path, const nlohmann::json& value) {
  // The text is made before the file is touched, so a value that cannot be dumped leaves it alone.
  auto text = client_json_text(path, value);
  if (!text) return text.error();
  return replace_text(path, *text);
}

void set_server_entry(nlohmann::json& doc, nlohmann::json entry) {
  auto it = doc.find("mcpServers");
  // Other servers survive when the member is already an object.
  if (it == doc.end() || !it->is_object()) doc["mcpServers"] = nlohmann::json::object();
  doc["mcpServers"]["tessarin"] = std::move(entry);
}

}  // namespace tessarin::cli::init
