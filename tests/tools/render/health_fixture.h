// What the health report tests share: environment overrides for one test,
// and a server over an index handle.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live_index/version/shared_index.h"
#include "tools/core/tool_context.h"

namespace tessarin::testkit {

using EnvVars = std::map<std::string, std::optional<std::string>>;

// Sets (a value) or unsets (nullopt) variables until it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables the reports read, all unset.
inline std::map<std::string, std::optional<std::string>> health_env_cleared() {
  return {{"TESSARIN_FRECENCY", std::nullopt},       {"TESSARIN_COUPLING", std::nullopt},
          {"TESSARIN_DEBUG_RANKING", std::nullopt},  {"TESSARIN_WORKTREE_AWARE", std::nullopt},
          {"TESSARIN_SIDECAR_BIND", std::nullopt}};
}

inline tools::ToolContext health_server(std::optional<std::filesystem::path> root,
                                        live_index::LiveIndex index = live_index::new_empty_live_index()) {
  auto server = tools::new_tool_context("p", nullptr, std::move(root), analytics::new_token_stats());
  server.shared_index = live_index::new_shared_index(std::move(index));
  return server;
}

}  // namespace tessarin::testkit
