// A git repository loaded into a server as a local session holds it, for
// the edit tools' transcripts: calls through the catalogue's routes, the
// answer's text, status and error flag, and the files' bytes afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "live_index/build/load.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/shared_index.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/core/index_state.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"
#include "watcher/freshness.h"

namespace tessarin::tools::edit_tools {

// The repository a new user would try the tools on.
inline std::map<std::string, std::string> starter_files() {
  return {
      {"src/lib.rs",
       "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n\npub fn sub(a: i32, b: i32) -> i32 {\n    a - "
       "b\n}\n"},
      {"src/cfg.rs", "pub fn parse_config() {}\n\npub fn load() {}\n"},
      {"config.yaml", "name: demo\n"},
  };
}

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;
  explicit EnvScope(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  Vars saved_;
};

struct EditAnswer {
  std::string text;
  std::string status;  // the envelope compactly, or "" for a plain answer
  bool is_error = false;
};

// Tee file names carry the time: "{ms}-{seq}-" reads "{ms}-".
inline std::string without_tee_times(const std::string& text) {
  static const std::regex times("tee/[0-9]+-[0-9]+-");
  return std::regex_replace(text, times, "tee/{ms}-");
}

class EditServer {
 public:
  explicit EditServer(const std::map<std::string, std::string>& files = starter_files())
      : rt_(2),
        trust_env_({{"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                    {"TESSARIN_PROJECT_CONFIG_TRUST_MODE", std::nullopt},
                    {"TESSARIN_TRUST_PROJECT_CONFIG", std::nullopt},
                    {"CI", std::nullopt},
                    {"GITHUB_ACTIONS", std::nullopt}}) {
    root_ = std::filesystem::canonical(tmp_.path()) / "repo";
    repo_.emplace(root_);
    std::map<std::string, std::string> all = files;
    all[".gitignore"] = ".tessarin/\n";
    repo_->commit_files(all, "start", 1700000000);
    auto loaded = live_index::load_project(root_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    state_ = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt});
    server_.emplace(new_tool_context("repo", state_, root_, analytics::new_token_stats()));
    server_->shared_index = *loaded;
    server_->blocking = &rt_.blocking();
  }

  ToolContext& server() { return *server_; }
  FixedIndexState& state() { return *state_; }
  runtime::Runtime& rt() { return rt_; }
  const std::filesystem::path& root() const { return root_; }
  testkit::GitRepo& repo() { return *repo_; }

  EditAnswer call(const std::string& tool, const std::string& arguments_json) {
    return rt_.block_on(call_async(tool, arguments_json));
  }
  asio::awaitable<EditAnswer> call_async(std::string tool, std::string arguments_json) {
    ToolCall call;
    call.tool_name = tool;
    call.arguments = ojson::parse(arguments_json);
    const ToolRoute* route = server_->tool_catalogue->find(tool);
    RpcOutcome out = co_await route->handler(*server_, std::move(call));
    EditAnswer a;
    if (const auto* e = std::get_if<RpcError>(&out)) {
      a.text = "rpc error: " + e->message;
      co_return a;
    }
    const ojson& r = std::get<ojson>(out);
    a.text = r["content"][0]["text"].get<std::string>();
    a.is_error = r["isError"].get<bool>();
    if (r.contains("_meta")) a.status = r["_meta"]["tessarin/result_status"].dump();
    co_return a;
  }

  std::string disk(const std::string& rel) const {
    auto bytes = platform::read_file(root_ / rel);
    return bytes.ok() ? *bytes : "<missing>";
  }
  std::string indexed(const std::string& rel) const {
    auto f = live_index::get_file(*live_index::load_live_index(*server_->shared_index), rel);
    return f ? f->content : "<not indexed>";
  }
  // Writes other bytes with a time a minute older than now, so the index's
  // record of the file no longer agrees with the disk.
  void change_on_disk(const std::string& rel, const std::string& content) const {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(platform::atomic_replace_file(path, content).ok());
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  // Rewrites the file with other bytes of the same size and gives it back
  // its time, as `touch -r` would, after the index has read it with a time
  // a minute old (which it trusts): only the bytes an edit compares can
  // tell the change.
  void change_keeping_time_and_size(const std::string& rel, const std::string& content) const {
    const auto path = root_ / rel;
    ASSERT_EQ(platform::read_file(path).value().size(), content.size());
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    watcher::refresh_if_stale(server_->shared_index, root_, rel);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(platform::atomic_replace_file(path, content).ok());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  bool has_data(const std::string& sub) const { return std::filesystem::exists(root_ / ".tessarin" / sub); }
  // "" when the work tree is clean.
  std::string git_status() const { return repo_->git({"status", "--porcelain"}); }

 private:
  testkit::TempDir tmp_;
  runtime::Runtime rt_;
  EnvScope trust_env_;
  std::filesystem::path root_;
  std::optional<testkit::GitRepo> repo_;
  std::shared_ptr<FixedIndexState> state_;
  std::optional<ToolContext> server_;
};

}  // namespace tessarin::tools::edit_tools
