// A git repository made with the git CLI, loaded into a server as a local
// session holds it, for the change tools; and git's own answers to compare
// with.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/core/index_state.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools {

class ChangeServer {
 public:
  // `project` below the repository's top makes a project root in a subfolder.
  explicit ChangeServer(const std::string& project = "") : rt_(2) {
    top_ = std::filesystem::canonical(tmp_.path()) / "repo";
    repo_.emplace(top_);
    root_ = project.empty() ? top_ : top_ / project;
    std::filesystem::create_directories(root_);
  }
  testkit::GitRepo& git() { return *repo_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& top() const { return top_; }
  const testkit::TempDir& tmp() const { return tmp_; }
  // Relative to the repository's top.
  void write(const std::string& rel, const std::string& content) const { tmp_.write("repo/" + rel, content); }

  // Loads the project root as it now stands.
  void load(std::optional<std::filesystem::path> configured_root = std::nullopt, bool with_root = true) {
    auto loaded = live_index::load_project(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    state_ = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt});
    std::optional<std::filesystem::path> r = with_root ? std::optional(configured_root.value_or(root_)) : std::nullopt;
    server_.emplace(new_tool_context("repo", state_, r, analytics::new_token_stats()));
    server_->shared_index = *loaded;
    server_->blocking = &rt_.blocking();
  }
  ToolContext& server() { return *server_; }
  runtime::BlockingPool& rt_blocking() { return rt_.blocking(); }
  FixedIndexState& state() { return *state_; }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }
  // A tools/call through the catalogue's route: the one text, or
  // "error {code}: {message}".
  std::string call(const std::string& tool, const std::string& arguments_json) {
    ToolCall call;
    call.tool_name = tool;
    if (!arguments_json.empty()) call.arguments = ojson::parse(arguments_json);
    const ToolRoute* route = server_->tool_catalogue->find(tool);
    RpcOutcome outcome = rt_.block_on(route->handler(*server_, std::move(call)));
    if (const auto* e = std::get_if<RpcError>(&outcome)) return fmt::format("error {}: {}", e->code, e->message);
    const ojson& result = std::get<ojson>(outcome);
    EXPECT_FALSE(result.contains("_meta")) << result.dump();
    EXPECT_EQ(result["content"].size(), 1u);
    return result["content"][0]["text"].get<std::string>();
  }

 private:
  testkit::TempDir tmp_;
  std::filesystem::path top_, root_;
  std::optional<testkit::GitRepo> repo_;
  runtime::Runtime rt_;
  std::shared_ptr<FixedIndexState> state_;
  std::optional<ToolContext> server_;
};

// NUL-separated git output as a sorted, de-duplicated list; `porcelain`
// drops the two status letters and the space of each entry.
inline std::vector<std::string> git_paths(const std::string& out, bool porcelain = false) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    std::string entry = out.substr(start, end - start);
    if (porcelain && entry.size() > 3) entry = entry.substr(3);
    if (!entry.empty()) paths.push_back(entry);
    start = end + 1;
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// The file list of a what_changed answer: the lines after the provenance
// block, up to an appended report.
inline std::vector<std::string> listed_paths(const std::string& answer) {
  std::size_t start = answer.find("\n\n");
  if (start == std::string::npos) return {};
  start += 2;
  std::size_t end = answer.find("\n\n", start);
  std::string block = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= block.size()) {
    std::size_t nl = block.find('\n', at);
    if (nl == std::string::npos) nl = block.size();
    if (nl > at) out.push_back(block.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace tessarin::tools
