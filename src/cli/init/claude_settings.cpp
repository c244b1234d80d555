/*
 * Merges this program's hooks and tool approvals into a client's JSON settings: the folder is
 * made, the file read, the value merged in memory and written back, and a failure on the way
 * returns before the write. Own hook groups are taken out and appended afresh, so running again
 * adds no duplicates, while tool names are added only when absent. Both the search for old hooks
 * and the new commands use the same shell-quoted prefix, and the two must stay in step.
 */
#include "cli/init/claude_settings.h"

#include "cli/init/client_file.h"
#include "cli/init/client_json.h"
#include "cli/init/tool_lists.h"
#include "common/text.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A hook of any tessarin install, or one this executable writes: a binary
// whose path holds no "tessarin" (renamed, or in a folder of another name)
// would otherwise add its four groups again on every run.
bool is_own_hook(const json& hook, std::string_view own_prefix) {
  if (!hook.is_object()) return false;
  auto it = hook.find("command");
  if (it == hook.end() || !it->is_string()) return false;
  const std::string& command = it->get_ref<const std::string&>();
  if (command.find("tessarin") != std::string::npos && command.find(" hook") != std::string::npos) return true;
  const std::string ours = std::string(own_prefix) + " hook";
  // The match must stop at a word end: with the prefix `/opt/t`, both `/opt/t hook` and `/opt/t
  // hook pre-tool` are ours, `/opt/t hooks` is not.
  return command.starts_with(ours) && (command.size() == ours.size() || command[ours.size()] == ' ');
}

bool holds_own_hook(const json& group, std::string_view own_prefix) {
  if (!group.is_object()) return false;
  auto it = group.find("hooks");
  if (it == group.end() || !it->is_array()) return false;
  for (const auto& hook : *it) {
    if (is_own_hook(hook, own_prefix)) return true;
  }
  return false;
}

json hook_group(const char* matcher, const std::string& command, int timeout) {
  json group = json::object();
  // Without a matcher the member is left out, not written as null.
  if (matcher != nullptr) group["matcher"] = matcher;
  group["hooks"] = json::array({json{{"type", "command"}, {"command", command}, {"timeout", timeout}}});
  return group;
}

}  // namespace

std::string hook_command_prefix(std::string_view executable) { return text::shell_word(executable); }

void replace_own_hook_groups(json& hooks, const std::string& event, const std::vector<json>& groups,
                             std::string_view own_prefix) {
  json kept = json::array();
  auto it = hooks.find(event);
  // A value that is not an array counts as no groups and is overwritten below. Kept groups hold
  // their order and come before the new ones.
  if (it != hooks.end() && it->is_array()) {
    for (const auto& group : *it) {
      if (!holds_own_hook(group, own_prefix)) kept.push_back(group);
    }
  }
  for (const auto& group : groups) kept.push_back(group);
  hooks[event] = std::move(kept);
}

void merge_claude_settings(json& settings, std::string_view executable) {
  const std::string prefix = hook_command_prefix(executable);
  auto hooks = settings.find("hooks");
  // `settings` has to be an object or null, as `operator[]` with a string key throws on other
  // types. A `hooks` value that is no object is replaced for the same reason: the calls below
  // index it by event.
  if (hooks == settings.end() || !hooks->is_object()) settings["hooks"] = json::object();
  json& h = settings["hooks"];
  replace_own_hook_groups(h, "PostToolUse", {hook_group("Read|Edit|Write|Grep", prefix + " hook", 5)}, prefix);
  replace_own_hook_groups(h, "PreToolUse", {hook_group("Grep|Read|Glob|Edit", prefix + " hook pre-tool", 2)}, prefix);
  replace_own_hook_groups(h, "SessionStart", {hook_group("startup|resume", prefix + " hook session-start", 5)}, prefix);
  replace_own_hook_groups(h, "UserPromptSubmit", {hook_group(nullptr, prefix + " hook prompt-submit", 5)}, prefix);

  auto allowed = settings.find("allowedTools");
  if (allowed == settings.end() || !allowed->is_array()) settings["allowedTools"] = json::array();
  json& list = settings["allowedTools"];
  for (std::string_view tool : kApprovedTools) {
    const std::string name = "mcp__tessarin__" + std::string(tool);
    bool present = false;
    for (const auto& element : list) {
      // `get_ref` throws on a value of another type, hence the string test first; such elements
      // stay in the list.
      if (element.is_string() && element.get_ref<const std::string&>() == name) {
        present = true;
        break;
      }
    }
    if (!present) list.push_back(name);
  }
}

Result<nlohmann::json> claude_code_settings(const fs::path& settings_path, std::string_view executable) {
  // This touches the disk although the function only returns a value; a path that names no parent
  // skips it.
  if (auto parent = parent_folder(settings_path)) {
    if (auto made = create_folder(*parent); !made) return made.error();
  }
  auto settings = read_client_json(settings_path);
  if (!settings) return settings.error();
  merge_claude_settings(*settings, executable);
  return settings;
}

Result<void> write_claude_code_settings(const fs::path& settings_path, std::string_view executable) {
  auto settings = claude_code_settings(settings_path, executable);
  if (!settings) return settings.error();
  return write_client_json(settings_path, *settings);
}

}  // namespace tessarin::cli::init
