/*
 * Holds the steps the change tools share: the refusal while the index is not ready, and the
 * turning of git's paths, listed from the working tree's top, into paths relative to the project
 * root.
 */
#include <git2.h>

#include "git/libgit2.h"
#include "tools/change/change_tools.h"
#include "tools/core/index_state.h"

namespace tessarin::tools {

std::optional<std::string> change_index_gate(const ToolContext& server) {
  if (!server.index) return index_not_loaded_message();
  return index_not_ready_text(server.index->index_status());
}

std::optional<std::string> project_prefix_in_workdir(git_repository* repo, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  git::ensure_libgit2();
  const char* workdir = repo == nullptr ? nullptr : git_repository_workdir(repo);
  if (workdir == nullptr) return std::nullopt;
  std::error_code ec;
  // Both folders are made canonical before they are compared, so a root reached through a symlink
  // still matches. Tree /r with root /r/sub gives "sub/".
  const fs::path top = fs::canonical(workdir, ec);
  if (ec) return std::nullopt;
  const fs::path project = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path rel = project.lexically_relative(top);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (rel == ".") return std::string();
  return rel.generic_string() + "/";
}

std::vector<std::string> paths_under_prefix(std::vector<std::string> paths, const std::optional<std::string>& prefix) {
  if (!prefix) return {};
  if (prefix->empty()) return paths;
  // The prefix ends in a slash: "sub/" turns "sub/a.rs" into "a.rs" and drops "subway/a.rs".
  std::vector<std::string> kept;
  for (std::string& p : paths)
    if (p.size() > prefix->size() && p.starts_with(*prefix)) kept.push_back(p.substr(prefix->size()));
  return kept;
}

}  // namespace tessarin::tools
