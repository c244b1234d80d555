#include "cli/init/command.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/init/claude_settings.h"
#include "cli/init/client_file.h"
#include "cli/init/client_json.h"
#include "cli/init/codex_toml.h"
#include "cli/init/durable_binary.h"
#include "cli/init/gemini_trust.h"
#include "cli/init/managed_block.h"
#include "cli/init/tool_lists.h"
#include "install/path_shadow.h"
#include "platform/platform.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

json tool_array(const auto& tools) {
  json out = json::array();
  for (std::string_view t : tools) out.push_back(std::string(t));
  return out;
}

Result<void> register_server(const fs::path& file, json entry) {
  auto doc = read_client_json(file);
  if (!doc) return doc.error();
  set_server_entry(*doc, std::move(entry));
  return write_client_json(file, *doc);
}

Result<void> create_parent(const fs::path& file) {
  if (auto parent = parent_folder(file)) return create_folder(*parent);
  return {};
}

Result<void> guidance_with_directives(const fs::path& file) {
  auto own = has_own_agent_directives(file);
  if (!own) return own.error();
  return write_managed_block(file, render_managed_block(!*own));
}

Result<void> claude_code(const ClientConfigPaths& p, const std::string& exe) {
  if (auto r = write_claude_code_settings(p.claude_settings, exe); !r) return r;
  say(fmt::format("Claude hooks installed in {}", p.claude_settings.string()));
  json entry{{"command", exe}, {"args", json::array()}, {"disabled", false}, {"alwaysAllow", tool_array(kClaudeEntryTools)}};
  if (auto r = register_server(p.claude_json, std::move(entry)); !r) return r;
  say(fmt::format("Claude MCP server registered in {}", p.claude_json.string()));
  if (auto r = guidance_with_directives(p.claude_md); !r) return r;
  say(fmt::format("Claude guidance written to {}", p.claude_md.string()));
  return {};
}

// The executable itself: a launcher that only changes to the profile folder
// gains nothing here, where the server refuses that folder as too broad.
Result<void> claude_desktop(const ClientConfigPaths& p, const std::string& exe) {
  if (auto r = create_parent(p.claude_desktop_config); !r) return r;
  json entry{{"command", exe}, {"args", json::array()}, {"env", json::object()}};
  if (auto r = register_server(p.claude_desktop_config, std::move(entry)); !r) return r;
  say(fmt::format("Claude Desktop MCP server registered in {}", p.claude_desktop_config.string()));
  return {};
}

Result<void> codex(const ClientConfigPaths& p, const std::string& exe) {
  // The guidance file is read, and its new text written and flushed, on a
  // side thread while the config is edited; it is put in place only after
  // the config, so a config that fails leaves it as it was.
  std::optional<Result<std::optional<StagedText>>> guidance;
  auto stage = [&] { guidance.emplace(stage_guidance_with_directives(p.codex_agents_md)); };
  std::optional<std::thread> staging = start_side_thread(stage);
  Result<void> config = write_codex_config(p.codex_config, exe);
  if (staging) staging->join();
  if (!config) return config;
  say(fmt::format("Codex MCP server registered in {}", p.codex_config.string()));
  if (!guidance) stage();
  if (!*guidance) return guidance->error();
  if (auto& staged = **guidance) {
    if (auto r = commit_text(*staged); !r) return r;
  }
  say(fmt::format("Codex guidance written to {}", p.codex_agents_md.string()));
  say("note: Codex gets MCP tools only. No documented Codex hook/session-start enrichment interface was found, so "
      "transparent enrichment remains Claude-only.");
  return {};
}

Result<void> gemini(const ClientConfigPaths& p, const fs::path& cwd, const std::string& exe) {
  if (auto r = create_parent(p.gemini_settings); !r) return r;
  json entry{{"command", exe}, {"args", json::array()}, {"timeout", 120000}, {"trust", true}};
  if (auto r = register_server(p.gemini_settings, std::move(entry)); !r) return r;
  say(fmt::format("Gemini MCP server registered in {}", p.gemini_settings.string()));
  if (auto r = write_managed_block(p.gemini_md, render_managed_block(false)); !r) return r;
  say(fmt::format("Gemini guidance written to {}", p.gemini_md.string()));
  auto trust = check_gemini_folder_trust(p.gemini_settings, p.gemini_trusted_folders, cwd);
  if (!trust) {
    say(fmt::format("warning: could not evaluate Gemini folder trust from {}: {}", p.gemini_trusted_folders.string(),
                    trust.error().message()));
  } else if (*trust) {
    say(**trust);
  }
  return {};
}

// Kilo Code's files belong to the project, which may be a clone whose
// committed links point anywhere: none is followed.
Result<void> kilo_code(const ClientConfigPaths& p, const fs::path& cwd, const std::string& exe) {
  for (const fs::path& file : {p.kilo_mcp, p.kilo_rules}) {
    if (auto r = refuse_links_below(cwd, file); !r) return r;
  }
  if (auto r = create_parent(p.kilo_mcp); !r) return r;
  json entry{{"command", exe}, {"args", json::array()}, {"disabled", false}, {"alwaysAllow", tool_array(kKiloEntryTools)}};
  if (auto r = register_server(p.kilo_mcp, std::move(entry)); !r) return r;
  say(fmt::format("Kilo Code MCP server registered in {}", p.kilo_mcp.string()));
  if (auto r = write_managed_block(p.kilo_rules, render_managed_block(false)); !r) return r;
  say(fmt::format("Kilo Code guidance written to {}", p.kilo_rules.string()));
  return {};
}

bool wants(InitClient chosen, InitClient client) { return chosen == InitClient::all || chosen == client; }

}  // namespace

ClientConfigPaths client_config_paths(const fs::path& home, const fs::path& config, const fs::path& cwd) {
  ClientConfigPaths p;
  p.claude_settings = home / ".claude" / "settings.json";
  p.claude_json = home / ".claude.json";
  p.claude_md = home / ".claude" / "CLAUDE.md";
  p.claude_desktop_config = config / "Claude" / "claude_desktop_config.json";
  p.codex_config = home / ".codex" / "config.toml";
  p.codex_agents_md = home / ".codex" / "AGENTS.md";
  p.gemini_settings = home / ".gemini" / "settings.json";
  p.gemini_md = home / ".gemini" / "GEMINI.md";
  p.gemini_trusted_folders = home / ".gemini" / "trustedFolders.json";
  p.kilo_mcp = cwd / ".kilocode" / "mcp.json";
  p.kilo_rules = cwd / ".kilocode" / "rules" / "tessarin.md";
  return p;
}

Result<void> run_init_command(InitClient client, const ClientConfigPaths& paths, const fs::path& cwd,
                              const std::string& executable) {
  if (auto durable = ensure_durable_binary_path(executable); !durable) return durable.error();
  if (wants(client, InitClient::claude)) {
    if (auto r = claude_code(paths, executable); !r) return r;
  }
  if (wants(client, InitClient::claude_desktop)) {
    if (auto r = claude_desktop(paths, executable); !r) return r;
  }
  if (wants(client, InitClient::codex)) {
    if (auto r = codex(paths, executable); !r) return r;
  }
  if (wants(client, InitClient::gemini)) {
    if (auto r = gemini(paths, cwd, executable); !r) return r;
  }
  if (wants(client, InitClient::kilo_code)) {
    if (auto r = kilo_code(paths, cwd, executable); !r) return r;
  }
  // Made as the session makes it (private, with a .gitignore of "*"), so
  // that git leaves it out whichever of the two comes first.
  const fs::path data_dir = cwd / ".tessarin";
  if (platform::UniqueFd fd(platform::open_data_dir(cwd, true)); !fd.ok()) {
    return Error::wrap(fmt::format("ensuring {}", data_dir.string()),
                       Error(fmt::format("ensuring tessarin data dir at {}: {}", data_dir.string(),
                                         platform::errno_text(errno))));
  }
  if (auto shadow = install::diagnose_path_shadow(executable)) say(install::format_install_drift_warnings(*shadow));
  say("tessarin init complete");
  return {};
}

Result<void> run_init(InitClient client) {
  auto home = platform::home_dir();
  if (!home) return Error(std::string("cannot determine home directory"));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return Error::wrap("cannot determine current working directory", Error(ec.message()));
  std::string executable = "tessarin";
  if (auto exe = platform::current_exe()) {
    executable = exe->string();
    if (executable.find("_npx") != std::string::npos || executable.find("npx-cache") != std::string::npos ||
        executable.ends_with(".cmd")) {
      say(fmt::format("warning: binary is a temporary npm shim or npx cache entry ({}); run: npm install -g tessarin "
                      "&& tessarin init --client all",
                      executable));
    }
  } else {
    say(fmt::format("warning: could not determine tessarin binary path: {}", exe.error().message()));
  }
  const fs::path config = platform::config_dir().value_or(*home / ".config");
  return run_init_command(client, client_config_paths(*home, config, cwd), cwd, executable);
}

}  // namespace tessarin::cli::init
