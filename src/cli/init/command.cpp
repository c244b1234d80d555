#include "cli/init/command.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/init/claude_settings.h"
#include "cli/init/client_file.h"
#include "cli/init/client_json.h"
#include "cli/init/codex_toml.h"
#include "cli/init/durable_binary.h"
#include "cli/init/gemini_trust.h"
#include "cli/init/managed_block.h"
#include "cli/init/tool_lists.h"
#include "common/text.h"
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

// The file's text with the server entry set.
Result<std::string> server_text(const fs::path& file, json entry) {
  auto doc = read_client_json(file);
  if (!doc) return doc.error();
  set_server_entry(*doc, std::move(entry));
  return client_json_text(file, *doc);
}

// A server entry in `file` and the plain guidance block in `guidance`,
// written as one batch.
Result<void> server_with_guidance(const fs::path& file, json entry, const fs::path& guidance) {
  FileBatch batch;
  auto server = server_text(file, std::move(entry));
  if (!server) return server.error();
  batch.add(file, std::move(*server));
  auto block = updated_text(guidance, render_managed_block(false));
  if (!block) return block.error();
  if (*block) batch.add(guidance, std::move(**block));
  return batch.commit();
}

Result<void> create_parent(const fs::path& file) {
  if (auto parent = parent_folder(file)) return create_folder(*parent);
  return {};
}

// Each client reads and edits all its files before any is written, then
// writes them as one batch: a client either gets every file or none.
Result<void> claude_code(const ClientConfigPaths& p, const std::string& exe) {
  FileBatch batch;
  auto settings = claude_code_settings(p.claude_settings, exe);
  if (!settings) return settings.error();
  auto settings_text = client_json_text(p.claude_settings, *settings);
  if (!settings_text) return settings_text.error();
  batch.add(p.claude_settings, std::move(*settings_text));
  json entry{{"command", exe}, {"args", json::array()}, {"disabled", false}, {"alwaysAllow", tool_array(kClaudeEntryTools)}};
  auto server = server_text(p.claude_json, std::move(entry));
  if (!server) return server.error();
  batch.add(p.claude_json, std::move(*server));
  auto guidance = guidance_text_with_directives(p.claude_md);
  if (!guidance) return guidance.error();
  if (*guidance) batch.add(p.claude_md, std::move(**guidance));
  if (auto r = batch.commit(); !r) return r;
  say(fmt::format("Claude hooks installed in {}", p.claude_settings.string()));
  say(fmt::format("Claude MCP server registered in {}", p.claude_json.string()));
  say(fmt::format("Claude guidance written to {}", p.claude_md.string()));
  return {};
}

// The executable itself: a launcher that only changes to the profile folder
// gains nothing here, where the server refuses that folder as too broad.
Result<void> claude_desktop(const ClientConfigPaths& p, const std::string& exe) {
  if (auto r = create_parent(p.claude_desktop_config); !r) return r;
  json entry{{"command", exe}, {"args", json::array()}, {"env", json::object()}};
  auto server = server_text(p.claude_desktop_config, std::move(entry));
  if (!server) return server.error();
  if (auto r = replace_text(p.claude_desktop_config, *server); !r) return r;
  say(fmt::format("Claude Desktop MCP server registered in {}", p.claude_desktop_config.string()));
  return {};
}

Result<void> codex(const ClientConfigPaths& p, const std::string& exe) {
  // The guidance file is read, and its new text written and flushed, on a
  // side thread while the config is edited; the config is put in place only
  // once the guidance is ready, and the guidance after it, so that neither
  // file changes when the other cannot be written.
  std::optional<Result<std::optional<StagedText>>> guidance;
  auto stage = [&] { guidance.emplace(stage_guidance_with_directives(p.codex_agents_md)); };
  std::optional<std::thread> staging = start_side_thread(stage);
  auto guidance_ready = [&]() -> Result<void> {
    if (staging) {
      staging->join();
      staging.reset();
    }
    if (!guidance) stage();
    if (!*guidance) return guidance->error();
    return {};
  };
  Result<void> config = write_codex_config(p.codex_config, exe, guidance_ready);
  if (staging) staging->join();
  if (!config) return config;
  say(fmt::format("Codex MCP server registered in {}", p.codex_config.string()));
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
  if (auto r = server_with_guidance(p.gemini_settings, std::move(entry), p.gemini_md); !r) return r;
  say(fmt::format("Gemini MCP server registered in {}", p.gemini_settings.string()));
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
  if (auto r = server_with_guidance(p.kilo_mcp, std::move(entry), p.kilo_rules); !r) return r;
  say(fmt::format("Kilo Code MCP server registered in {}", p.kilo_mcp.string()));
  say(fmt::format("Kilo Code guidance written to {}", p.kilo_rules.string()));
  return {};
}

constexpr int kChangedRetries = 4;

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
  // Every client's file is JSON or TOML, both UTF-8 only: refused before any
  // of them is touched, the path shown as far as it reads.
  if (!text::is_valid_utf8(executable))
    return Error(fmt::format("the tessarin binary's path {} is not valid UTF-8, so it cannot be written into a "
                             "client's configuration",
                             text::decode_utf8_lossy(executable)));
  const std::pair<InitClient, std::string_view> order[] = {
      {InitClient::claude, "Claude Code"}, {InitClient::claude_desktop, "Claude Desktop"}, {InitClient::codex, "Codex"},
      {InitClient::gemini, "Gemini"},      {InitClient::kilo_code, "Kilo Code"}};
  // Every chosen client is tried; each one that fails is named with its
  // error, and the run fails once all have been tried.
  std::vector<std::string_view> failed;
  std::optional<Error> only;
  for (const auto& [which, name] : order) {
    if (!wants(client, which)) continue;
    auto once = [&, which = which]() -> Result<void> {
      return which == InitClient::claude           ? claude_code(paths, executable)
             : which == InitClient::claude_desktop ? claude_desktop(paths, executable)
             : which == InitClient::codex          ? codex(paths, executable)
             : which == InitClient::gemini         ? gemini(paths, cwd, executable)
                                                   : kilo_code(paths, cwd, executable);
    };
    // A client that saved its file while it was edited here keeps its save;
    // the client's files are then read and edited again from what it wrote.
    Result<void> r = once();
    for (int again = 0; again < kChangedRetries && !r && changed_meanwhile(r.error()); ++again) r = once();
    if (r) continue;
    if (client != InitClient::all) return r;
    say(fmt::format("error: {} was not registered: {}", name, r.error().full_message()));
    failed.push_back(name);
    only = r.error();
  }
  if (failed.size() == 1) return *only;
  if (!failed.empty())
    return Error(fmt::format("{} clients were not registered: {}", failed.size(), fmt::join(failed, ", ")));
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
