/*
 * Decides whether the user must be warned that Gemini won't start servers in the workspace. The
 * settings are read first, and with folder trust off the answer is none without opening the trust
 * list. Otherwise the entry with the longest path among those covering the workspace decides, and
 * anything but a trusting level yields the warning. A file that can't be read or parsed is an
 * error, while a missing one is an ordinary answer.
 */
#include "cli/init/gemini_trust.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/init/client_file.h"
#include "cli/init/client_json_reader.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The document, or none when the file does not exist.
Result<std::optional<json>> read_json_document(const fs::path& path) {
  auto text = read_existing_text(path);
  if (!text) return text.error();
  if (!*text) return std::optional<json>{};
  auto parsed = parse_client_json_text(**text);
  if (!parsed) return Error::wrap(fmt::format("parsing {}", path.string()), parsed.error());
  return std::optional<json>(std::move(*parsed));
}

// Each level's type is checked before it is used, so a setting of another shape counts as off and
// get<bool> never meets a value it would throw on.
bool folder_trust_enabled(const json& settings) {
  if (!settings.is_object()) return false;
  auto security = settings.find("security");
  if (security == settings.end() || !security->is_object()) return false;
  auto trust = security->find("folderTrust");
  if (trust == security->end() || !trust->is_object()) return false;
  auto enabled = trust->find("enabled");
  return enabled != trust->end() && enabled->is_boolean() && enabled->get<bool>();
}

bool within(const std::string& form, const std::string& folder) {
  if (form == folder) return true;
  if (folder.empty() || form.size() <= folder.size() || !form.starts_with(folder)) return false;
  return folder.back() == '/' || form[folder.size()] == '/';
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return s;
}

}  // namespace

std::string trust_path_form(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  std::string text = (ec ? p : resolved).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<std::optional<std::string>> check_gemini_folder_trust(const fs::path& settings_path,
                                                             const fs::path& trusted_path,
                                                             const fs::path& workspace) {
  const std::optional<std::string> none;
  auto settings = read_json_document(settings_path);
  if (!settings) return settings.error();
  if (!*settings || !folder_trust_enabled(**settings)) return none;
  const std::string warning = fmt::format(
      "warning: Gemini folder trust is enabled, but this workspace is not trusted in {}. stdio MCP servers like "
      "Tessarin will not connect here until the workspace is trusted. Trust {} in Gemini (for example via `gemini "
      "trust` or Gemini `/permissions`) and restart Gemini.",
      trusted_path.string(), workspace.string());
  auto trusted = read_json_document(trusted_path);
  if (!trusted) return trusted.error();
  // With trust on, a missing list or one that is not an object trusts nothing, so the warning
  // stands.
  if (!*trusted || !(*trusted)->is_object()) return std::optional<std::string>(warning);

  const std::string workspace_form = trust_path_form(workspace);
  std::size_t best = 0;
  std::optional<std::string> best_level;
  // nlohmann's object keeps its members in byte order of their names.
  for (const auto& [name, value] : (*trusted)->items()) {
    if (!value.is_string()) continue;
    const std::string level = upper_ascii(value.get<std::string>());
    // Trailing slashes go first because parent_path of "/a/b/" is "/a/b", not "/a".
    std::string written = name;
    while (written.size() > 1 && written.back() == '/') written.pop_back();
    fs::path rule = written;
    // A TRUST_PARENT entry covers the folder above the one it names: "/a/b" reaches "/a" and so
    // also "/a/c". The root is its own parent and stays as it is.
    if (level == "TRUST_PARENT" && rule.has_parent_path() && rule.parent_path() != rule) rule = rule.parent_path();
    if (!within(workspace_form, trust_path_form(rule))) continue;
    const std::size_t specificity = trust_path_form(fs::path(name)).size();
    // The length is that of the named path, even for TRUST_PARENT. For workspace /w/app, an entry
    // for /w scores 2 and one for /w/app scores 6, so the latter decides. On equal lengths the
    // earlier name is kept.
    if (specificity > best) {
      best = specificity;
      best_level = level;
    }
  }
  if (best_level && (*best_level == "TRUST_FOLDER" || *best_level == "TRUST_PARENT")) return none;
  return std::optional<std::string>(warning);
}

}  // namespace tessarin::cli::init
