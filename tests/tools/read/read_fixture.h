// A small git repository for the read tools, loaded into a server as a
// local session would hold it, and a way to run tool bodies and routes.
#pragma once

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

namespace tessarin::tools::read_tools {

// src/lib.rs has 11 lines: struct Config (1-3), enum Mode (5-7), fn
// load_config (9-11). src/dup.py: class Parser (1-2), def Parser (4-5), def
// run (7-8), def run (10-11).
inline constexpr const char* kLibRs =
    "pub struct Config {\n    pub name: String,\n}\n\npub enum Mode {\n    Fast,\n}\n\n"
    "pub fn load_config() -> Config {\n    Config { name: String::new() }\n}\n";
inline constexpr const char* kDupPy =
    "class Parser:\n    pass\n\ndef Parser():\n    pass\n\ndef run():\n    pass\n\ndef run():\n    pass\n";
inline constexpr const char* kOtherPy = "# helper\ndef helper():\n    \"\"\"Doc.\"\"\"\n    return 1\n";
inline constexpr const char* kCrlfRs = "fn one() {}\r\nfn two() {}\r\n";
// Bytes that are no UTF-8 past the admission sample, so the file is indexed.
inline const std::string kLatin1Rs = "fn cafe() {}\n//" + std::string(8200, 'x') + "\n// caf\xe9 \xff\n";

inline void write_read_fixture(const testkit::TempDir& dir, const std::string& prefix = "") {
  dir.write(prefix + "src/lib.rs", kLibRs);
  dir.write(prefix + "src/dup.py", kDupPy);
  dir.write(prefix + "src/other.py", kOtherPy);
  dir.write(prefix + "src/crlf.rs", kCrlfRs);
  dir.write(prefix + "src/latin1.rs", kLatin1Rs);
}

class ReadServer {
 public:
  // A git repository holding the fixture (plus `extra` files), loaded.
  ReadServer() : rt_(2) {
    root_ = std::filesystem::canonical(tmp_.path()) / "repo";
    repo_.emplace(root_);
    write_read_fixture(tmp_, "repo/");
    repo_->git({"add", "-A"});
    repo_->git({"commit", "-q", "-m", "fixture"});
  }
  // Loads the tree as it now stands and builds the server over it.
  void load() {
    auto loaded = live_index::load_project(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    state_ = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt});
    server_.emplace(new_tool_context("repo", state_, root_, analytics::new_token_stats()));
    server_->shared_index = *loaded;
    server_->blocking = &rt_.blocking();
  }
  const ToolContext& server() const { return *server_; }
  ToolContext& server() { return *server_; }
  FixedIndexState& state() { return *state_; }
  const std::filesystem::path& root() const { return root_; }
  const testkit::TempDir& tmp() const { return tmp_; }
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    return tmp_.write("repo/" + rel, content);
  }
  runtime::Runtime& rt() { return rt_; }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }
  // A tools/call through the catalogue's route.
  RpcOutcome call(const std::string& tool, const std::string& arguments_json) {
    ToolCall call;
    call.tool_name = tool;
    if (!arguments_json.empty()) call.arguments = ojson::parse(arguments_json);
    const ToolRoute* route = server_->tool_catalogue->find(tool);
    return rt_.block_on(route->handler(*server_, std::move(call)));
  }

 private:
  testkit::TempDir tmp_;
  std::filesystem::path root_;
  std::optional<testkit::GitRepo> repo_;
  runtime::Runtime rt_;
  std::shared_ptr<FixedIndexState> state_;
  std::optional<ToolContext> server_;
};

// The text, class and error flag of a tool result.
struct CallAnswer {
  std::string text;
  std::string outcome;
  bool is_error = false;
};
inline std::optional<CallAnswer> answer_of(const RpcOutcome& outcome) {
  const auto* result = std::get_if<ojson>(&outcome);
  if (result == nullptr) return std::nullopt;
  CallAnswer a;
  a.text = (*result)["content"][0]["text"].get<std::string>();
  a.is_error = (*result)["isError"].get<bool>();
  if (result->contains("_meta")) a.outcome = (*result)["_meta"]["tessarin/result_status"]["outcome_class"];
  return a;
}

// One call of `tool` per row: its text (exact, or a prefix when `prefix`),
// its outcome class and whether it is an error answer.
struct ReadRow {
  std::string args;
  std::string text;
  const char* outcome;
  bool prefix = false;
};
inline void check_read_rows(ReadServer& s, const char* tool, const std::vector<ReadRow>& rows) {
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.args);
    auto a = answer_of(s.call(tool, row.args));
    ASSERT_TRUE(a);
    if (row.prefix) {
      EXPECT_EQ(a->text.substr(0, row.text.size()), row.text) << a->text;
    } else {
      EXPECT_EQ(a->text, row.text);
    }
    EXPECT_EQ(a->outcome, row.outcome) << a->text;
    EXPECT_EQ(a->is_error, std::string(row.outcome) == "invalid_request" || std::string(row.outcome) == "internal_failure");
  }
}

}  // namespace tessarin::tools::read_tools

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/sqlite.h"
#include "live_index/ranking/frecency.h"

namespace tessarin::tools::read_tools {

// TESSARIN_FRECENCY=persistent while it lives.
class PersistentFrecency {
 public:
  PersistentFrecency() {
    if (const char* old = std::getenv("TESSARIN_FRECENCY")) saved_ = old;
    setenv("TESSARIN_FRECENCY", "persistent", 1);
  }
  ~PersistentFrecency() {
    if (saved_) setenv("TESSARIN_FRECENCY", saved_->c_str(), 1);
    else unsetenv("TESSARIN_FRECENCY");
  }

 private:
  std::optional<std::string> saved_;
};

// "path|hits" rows of the project's .tessarin/frecency.db, by path.
inline std::vector<std::string> frecency_rows(const std::filesystem::path& root) {
  std::vector<std::string> out;
  const auto db = live_index::frecency_db_path(root);
  if (!std::filesystem::exists(db)) return out;
  auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  if (!conn) return {"(" + conn.error().message() + ")"};
  auto st = conn->prepare("SELECT path, hit_count FROM frecency ORDER BY path");
  if (!st) return {"(" + st.error().message() + ")"};
  while (*st->step()) out.push_back(fmt::format("{}|{}", *st->column_text(0), *st->column_int64(1)));
  return out;
}

}  // namespace tessarin::tools::read_tools
