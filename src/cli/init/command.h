// `tessarin init [--client …]`: registers the running executable with the
// user's agent clients (server entries, Claude Code's hooks and approved
// tools, guidance blocks), creates the project's data folder and warns when
// a bare `tessarin` on PATH runs another install. Progress goes to stderr.
#pragma once

#include <filesystem>
#include <string>

#include "cli/args.h"
#include "common/error.h"

namespace tessarin::cli::init {

struct ClientConfigPaths {
  std::filesystem::path claude_settings;
  std::filesystem::path claude_json;
  std::filesystem::path claude_md;
  std::filesystem::path claude_desktop_config;
  std::filesystem::path codex_config;
  std::filesystem::path codex_agents_md;
  std::filesystem::path gemini_settings;
  std::filesystem::path gemini_md;
  std::filesystem::path gemini_trusted_folders;
  std::filesystem::path kilo_mcp;
  std::filesystem::path kilo_rules;
};

// `config` is the per-user configuration folder (Claude Desktop's parent).
ClientConfigPaths client_config_paths(const std::filesystem::path& home, const std::filesystem::path& config,
                                      const std::filesystem::path& cwd);

// Tries every chosen client; each writes all of its files or none. With
// "all", each failure is named as it comes and the run fails at the end
// (with that failure's own error when it is the only one).
Result<void> run_init_command(InitClient client, const ClientConfigPaths& paths,
                              const std::filesystem::path& working_directory, const std::string& executable);

// The command as the entry runs it: resolves the home and working folders and
// the running executable, then runs it.
Result<void> run_init(InitClient client);

}  // namespace tessarin::cli::init
