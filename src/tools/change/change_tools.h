// The change tools: what_changed (changed files in three modes),
// diff_symbols (symbols changed between two revisions) and
// analyze_file_impact (re-read one file, report its changed symbols and
// their callers). Plain coroutines over the server and the input record;
// the routes, the ask router and the daemon dispatcher call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

struct git_repository;

namespace tessarin::tools {

class ToolCatalogue;

asio::awaitable<std::string> what_changed(const ToolContext& server, WhatChangedInput input);
asio::awaitable<std::string> diff_symbols(const ToolContext& server, DiffSymbolsInput input);
asio::awaitable<std::string> analyze_file_impact(const ToolContext& server, AnalyzeFileImpactInput input);

// Swaps the pending stubs of the three tools for their plain-text routes.
void install_change_tools(ToolCatalogue& catalogue);

// The index gate of the change tools: the whole answer when the index is
// not ready.
std::optional<std::string> change_index_gate(const ToolContext& server);

// Where the project root lies in the repository's working tree: "" at its
// top, "sub/dir/" below it. Git lists paths from the top; the tools keep
// those under the root, relative to it. Nothing for a bare repository or a
// root outside the working tree.
std::optional<std::string> project_prefix_in_workdir(git_repository* repo, const std::filesystem::path& root);

// The paths under `prefix`, with it removed; without a prefix, none.
std::vector<std::string> paths_under_prefix(std::vector<std::string> paths, const std::optional<std::string>& prefix);

}  // namespace tessarin::tools
