// A git repository made from a map of files, loaded into a server as a local
// session holds it, with calls through the catalogue's routes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

// Builds everything in the constructor: a temporary folder, a repository inside it, the index
// loaded from that tree, then a tool context that takes the index and the runtime's blocking pool.
// Tests then send a tool name and JSON arguments through call, which blocks until the handler's
// coroutine ends, or through text, which also checks the shape of the result. The server and the
// state object stay reachable, so a test can change either between calls.
class RepoServer {
 public:
  explicit RepoServer(const std::map<std::string, std::string>& files, std::string project = "repo") : rt_(2) {
    // The project folder is appended after canonical, which throws on a path that does not exist
    // yet.
    root_ = std::filesystem::canonical(tmp_.path()) / project;
    repo_.emplace(root_);
    if (!files.empty()) repo_->commit_files(files, "fixture", 1700000000);
    auto loaded = live_index::load_project(root_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    state_ = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt});
    server_.emplace(new_tool_context(project, state_, root_, analytics::new_token_stats()));
    // A failed load only records a test failure and construction goes on, so the context then
    // keeps the index it was created with.
    if (loaded.ok()) server_->shared_index = *loaded;
    server_->blocking = &rt_.blocking();
  }
  const ToolContext& server() const { return *server_; }
  ToolContext& server() { return *server_; }
  FixedIndexState& state() { return *state_; }
  const std::filesystem::path& root() const { return root_; }
  const testkit::GitRepo& repo() const { return *repo_; }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }
  RpcOutcome call(const std::string& tool, const std::string& arguments_json) {
    ToolCall call;
    call.tool_name = tool;
    if (!arguments_json.empty()) call.arguments = ojson::parse(arguments_json);
    return rt_.block_on(server_->tool_catalogue->find(tool)->handler(*server_, std::move(call)));
  }
  // The one text item of a plain result (no status attached), or the
  // error's message prefixed with its code.
  std::string text(const std::string& tool, const std::string& arguments_json) {
    auto outcome = call(tool, arguments_json);
    // Code -5 with message "bad" comes back as "-5 bad".
    if (const auto* e = std::get_if<RpcError>(&outcome)) return std::to_string(e->code) + " " + e->message;
    const auto& result = std::get<ojson>(outcome);
    EXPECT_FALSE(result.contains("_meta")) << result.dump();
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_FALSE(result.value("isError", false));
    return result["content"][0]["text"].get<std::string>();
  }
  std::uint32_t recorded_tokens(std::string_view tool) const {
    for (const auto& e : server_->session_inventory->snapshot_session_inventory().summaries)
      if (e.path == tool) return e.tokens;
    // Zero also stands for a tool with no entry.
    return 0;
  }

 private:
  // Members are destroyed in reverse order, so the server goes before the runtime whose pool it
  // points to, and the folder goes last.
  testkit::TempDir tmp_;
  std::filesystem::path root_;
  std::optional<testkit::GitRepo> repo_;
  runtime::Runtime rt_;
  std::shared_ptr<FixedIndexState> state_;
  std::optional<ToolContext> server_;
};

}  // namespace tessarin::tools
