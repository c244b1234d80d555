// index_folder over the session transport, on temporary folders: what it
// refuses (and leaves as it was), what it indexes and re-points, the reset,
// and its idempotent replay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edit_safety/idempotency.h"
#include "live_index/build/load.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/shared_index.h"
#include "main/session.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "platform/platform.h"
#include "support/support.h"
#include "tools/admin/index_folder.h"
#include "watcher/supervisor.h"
#include "watcher/watcher_testkit.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

// The handshake request uses id 0, while the calls made by Switcher start at 1, so their ids do
// not collide.
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The arguments are pasted in as raw JSON, not escaped, so a test can send a wrong type such as
// {"path":5}. Strings that come from paths must go through quoted() first.
std::string call_line(int id, const std::string& arguments, const std::string& tool = "index_folder") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; the tests pass literals.
  // An empty optional unsets the variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the working directory of the whole process and puts it back at the end of the scope.
// Relative paths sent to the tool are resolved against it, since the server runs in this process.
class ScopedCwd {
 public:
  // The old directory is read in the initialiser, before the body moves away from it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A local session's server with no project yet, reached through the
// transport, over folders made under one temporary folder.
class Switcher {
 public:
  // The base is canonical because the tests compare it with roots the tool has resolved; a linked
  // temporary folder would otherwise make equal folders look different.
  Switcher()
      : base_(fs::canonical(tmp_.path())),
        shared_(live_index::new_shared_index(live_index::new_empty_live_index())),
        state_(std::make_shared<main::SharedIndexState>(shared_)),
        rt_(2),
        server_(make_server()),
        session_(server_, rt_.executor(), [this](std::string line) {
          // Answers can arrive from the runtime's threads while the test thread reads them, so
          // both sides take mu_.
          std::lock_guard lock(mu_);
          out_.push_back(std::move(line));
        }) {
    session_.handle_line(kInit);
    session_.handle_line(kInitialized);
    // The handshake must be over before its answer is dropped; otherwise a late one would turn up
    // among the tool answers in answered_ids().
    session_.wait_idle();
    take();
  }
  // Stops the watcher while the runtime, server and folders still exist; the members are destroyed
  // only after this body.
  ~Switcher() { rt_.block_on(stop_running_watcher(server_)); }

  const fs::path& base() const { return base_; }
  // Creates a folder under the base and returns its canonical path. The default content is one
  // file with one function, which is why so many tests expect counts(1, 1).
  fs::path folder(const std::string& name, std::map<std::string, std::string> files = {{"a.py", "def a():\n  pass\n"}}) {
    const fs::path dir = base_ / name;
    fs::create_directories(dir);
    // TempDir::write is given a path relative to the temporary folder, so the absolute one is
    // turned back: in folder "b", "sub/three.rs" becomes "b/sub/three.rs".
    for (const auto& [rel, content] : files) tmp_.write((dir / rel).lexically_relative(tmp_.path()).string(), content);
    return fs::canonical(dir);
  }

  // The answer to one call: its text, or "{code} {message}" for an error.
  std::string call(const std::string& arguments, const std::string& tool = "index_folder") {
    // The id is noted before the line is sent, so the shape checks in answer_if_any() already know
    // it when the answer is read.
    note(++id_, tool);
    session_.handle_line(call_line(id_, arguments, tool));
    // Waits for the whole session, not just this call, so it cannot be used while another call is
    // held by a BuildGate; call_now() is for that.
    session_.wait_idle();
    return answer_of(id_);
  }
  // Answers in the order they went out.
  std::vector<int> answered_ids() {
    std::lock_guard lock(mu_);
    std::vector<int> ids;
    // A message without an id counts as -1, so an unexpected notification would show up in the
    // comparison.
    for (const auto& line : out_) ids.push_back(nlohmann::json::parse(line).value("id", -1));
    return ids;
  }
  runtime::Runtime& rt() { return rt_; }
  ToolContext& mutable_server() { return server_; }
  std::shared_ptr<live_index::SharedIndex> shared_handle() const { return shared_; }
  std::shared_ptr<main::SharedIndexState> state_handle() const { return state_; }
  // One call answered while others may still run.
  std::string call_now(const std::string& arguments, const std::string& tool) {
    const int id = ++id_;
    note(id, tool);
    session_.handle_line(call_line(id, arguments, tool));
    std::optional<std::string> got;
    // Polls for this one answer instead of waiting for an idle session, and keeps what the last
    // poll found in got.
    watcher::testkit::eventually([&] { return (got = answer_if_any(id)).has_value(); });
    EXPECT_TRUE(got.has_value()) << "no answer to " << id;
    return got.value_or("");
  }
  // Sends without waiting for the answer.
  int send(const std::string& arguments) {
    // Returns the id so that the test can cancel the call or look up its answer later.
    note(++id_, "index_folder");
    session_.handle_line(call_line(id_, arguments));
    return id_;
  }
  void cancel(int id) {
    session_.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                         std::to_string(id) + "}}");
  }
  void wait_idle() { session_.wait_idle(); }
  // Looks for the answer with this id among everything sent so far and returns nothing if it has
  // not arrived. Messages stay in out_, so the same answer can be read again.
  std::optional<std::string> answer_if_any(int id) {
    std::lock_guard lock(mu_);
    for (const auto& line : out_) {
      auto msg = nlohmann::json::parse(line);
      if (msg.value("id", -1) != id) continue;
      // A protocol error becomes one string, such as "-32602 failed to deserialize parameters:
      // ...", so the tests can compare it like any other answer.
      if (msg.contains("error")) return std::to_string(msg["error"]["code"].get<int>()) + " " +
                                        msg["error"]["message"].get<std::string>();
      const auto& result = msg["result"];
      if (plain_ids_.count(id) != 0) {
        // index_folder: one plain text item, nothing more.
        EXPECT_FALSE(result.contains("_meta")) << line;
        EXPECT_EQ(result["content"].size(), 1u) << line;
        // This holds for refusals too: "Path does not exist: nowhere" arrives as an ordinary text
        // result without the error flag.
        EXPECT_FALSE(result.value("isError", false)) << line;
      }
      return result["content"][0]["text"].get<std::string>();
    }
    return std::nullopt;
  }
  std::string answer_of(int id) {
    auto a = answer_if_any(id);
    // An EXPECT, because gtest's ASSERT macros can only be used in functions returning void; the
    // empty string then fails the caller's comparison as well.
    EXPECT_TRUE(a.has_value()) << "no answer to " << id;
    return a.value_or("");
  }
  // The extra text goes right after the path value, so it must begin with a comma, as in
  // ,"idempotency_key":"k".
  std::string path_call(const std::string& path, const std::string& extra = "") {
    return call("{\"path\":" + quoted(path) + extra + "}");
  }

  const ToolContext& server() const { return server_; }
  live_index::SharedIndex& shared() { return *shared_; }
  main::SharedIndexState& state() { return *state_; }
  std::optional<fs::path> root() const { return current_repo_root(server_); }
  bool watcher_running() const {
    // The handle is replaced during a switch, so it is read under the mutex that guards it.
    std::lock_guard lock(server_.running_watcher->mu);
    return server_.running_watcher->handle.has_value();
  }
  // The tokens counted so far for index_folder, or 0 while the inventory has no entry for it.
  std::uint32_t tokens() const {
    for (const auto& e : server_.session_inventory->snapshot_session_inventory().summaries)
      if (e.path == "index_folder") return e.tokens;
    return 0;
  }

 private:
  // Runs in the constructor's initialiser list and uses state_, shared_ and rt_, so these must
  // stay declared before server_.
  ToolContext make_server() {
    mcp::McpServer s = mcp::new_mcp_server("project", state_, std::nullopt, analytics::new_token_stats());
    s.shared_index = shared_;
    s.blocking = &rt_.blocking();
    s.cold_build_stop = std::make_shared<std::atomic<bool>>(false);
    return s;
  }
  void take() {
    std::lock_guard lock(mu_);
    out_.clear();
  }
  void note(int id, const std::string& tool) {
    std::lock_guard lock(mu_);
    if (tool == "index_folder") plain_ids_.insert(id);
  }

  // The order of the members matters. They are built from top to bottom and destroyed in reverse:
  // the folder comes first and outlives its users, and the session comes after mu_ and out_, which
  // its output callback uses.
  testkit::TempDir tmp_;
  fs::path base_;
  std::shared_ptr<live_index::SharedIndex> shared_;
  std::shared_ptr<main::SharedIndexState> state_;
  runtime::Runtime rt_;
  mcp::McpServer server_;
  std::mutex mu_;
  std::vector<std::string> out_;
  std::set<int> plain_ids_;
  mcp::McpSession session_;
  int id_ = 0;
};

// The expected success line; counts(3, 4) gives "Indexed 3 files, 4 symbols." A class and its
// method count as two symbols.
std::string counts(std::uint64_t files, std::uint64_t symbols) {
  return "Indexed " + std::to_string(files) + " files, " + std::to_string(symbols) + " symbols.";
}

// Every refusal leaves root, index, watcher and folders as they were.
TEST(IndexFolder, RefusalsChangeNothing) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path file = a / "a.py";
  const fs::path to_etc = s.base() / "to-etc";
  // The link's own path looks harmless, so its row passes only if the resolved target is what gets
  // judged.
  fs::create_symlink("/etc", to_etc);
  // The run of spaces is part of the answer and is compared byte for byte.
  const std::string refused_tail = ".                  Use a project directory instead.";
  // The rows with relative paths such as "a" and "to-etc" depend on this working directory.
  ScopedCwd cwd(s.base());
  struct Row {
    std::string arguments;
    std::string want;  // whole answer, or a prefix ending in "…"
  } rows[] = {
      {"{}", "-32602 failed to deserialize parameters: …"},
      {R"({"path":5})", "-32602 failed to deserialize parameters: …"},
      {R"({"path":"a","idempotency_key":7})", "-32602 failed to deserialize parameters: …"},
      {R"({"path":""})", "Path does not exist: "},
      {R"({"path":"nowhere"})", "Path does not exist: nowhere"},
      {R"({"path":"~"})", "Path does not exist: ~"},
      {R"({"path":"a\u0000b"})", std::string("Path does not exist: a") + '\0' + "b"},
      {R"({"path":"a/a.py"})", "Path is not a directory: a/a.py"},
      {"{\"path\":" + quoted(file.string()) + "}", "Path is not a directory: " + file.string()},
      {R"({"path":"/"})", "Refused to index sensitive system path: /" + refused_tail},
      {R"({"path":"/usr/../etc"})", "Refused to index sensitive system path: /etc" + refused_tail},
      {R"({"path":"to-etc"})", "Refused to index sensitive system path: /etc" + refused_tail},
      {R"({"path":"a","idempotency_key":""})", "Idempotency error: idempotency key cannot be empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.arguments);
    const std::string got = s.call(r.arguments);
    if (r.want.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so cutting three bytes leaves
      // exactly the prefix.
      EXPECT_TRUE(got.starts_with(r.want.substr(0, r.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, r.want);
    }
    // One server takes all the rows, so these checks also show that no earlier refusal left
    // something behind.
    EXPECT_FALSE(s.root().has_value());
    EXPECT_EQ(s.shared().project_generation.load(), 0u);
    EXPECT_FALSE(s.watcher_running());
    // Matters most for the empty key: its folder is valid, yet not even the data folder may be
    // created there.
    EXPECT_FALSE(fs::exists(a / ".tessarin"));
    EXPECT_EQ(s.tokens(), 0u);
  }
}

// A folder this user may enter but not list walked as an empty one: the
// built server answered "Indexed 0 files, 0 symbols." and moved its root
// there. As root it runs as uid 65534 beside a folder only root may read.
TEST(IndexFolder, AFolderThisUserCannotListIsRefused) {
  // Permission bits do not hold root back, so a test started as root has to run the server as
  // another user.
  const bool as_root = ::geteuid() == 0;
  if (as_root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to act as another user";
  const unsigned uid = as_root ? 65534u : ::geteuid();
  testkit::TempDir tmp;
  // The other user must be able to pass through the temporary folder to reach the project inside
  // it.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home";
  const fs::path project = tmp.path() / "project";
  const fs::path locked = tmp.path() / "locked";
  fs::create_directories(home);
  tmp.write("project/a.py", "def visible():\n    pass\n");
  tmp.write("locked/s.py", "def hidden():\n    pass\n");
  // Gives the server's user its home and project but leaves the locked folder with its present
  // owner. When not root this sets the owner that is already there.
  for (const fs::path& p : {home, project, project / "a.py"}) ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
  // As root, 0700 shuts out the other user. Otherwise the test user owns the folder and would
  // still get in through the owner bits, so all bits are removed.
  fs::permissions(locked, as_root ? fs::perms(0700) : fs::perms::none);
  // Declared after tmp and so destroyed before it: the folder must be readable again when the
  // temporary tree is deleted.
  struct Restore {
    fs::path dir;
    ~Restore() { fs::permissions(dir, fs::perms(0700)); }
  } restore{locked};

  testkit::ProcessOptions o;
  o.cwd = project;
  o.env = {{"TESSARIN_NO_DAEMON", "1"}, {"TESSARIN_HOME", home.string()}, {"HOME", home.string()}};
  // The whole conversation is handed over at once as standard input, one message per line; its end
  // lets the server finish.
  o.stdin_data = std::string(kInit) + "\n" + kInitialized + "\n" + call_line(1, "{\"path\":" + quoted(locked.string()) + "}") +
                 "\n" + call_line(2, R"({"path":"../locked"})") + "\n";
  fs::path exe = testkit::tessarin_binary();
  if (as_root) {
    const std::string id = std::to_string(uid);
    // Supplementary groups are cleared too, since one of them could still grant access. The
    // server's path comes last, as the program setpriv starts.
    o.args = {"--reuid", id, "--regid", id, "--clear-groups", exe.string()};
    exe = "/usr/bin/setpriv";
  }
  const testkit::ProcessResult run = testkit::run_process(exe, o);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<int, std::string> answers;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    const auto msg = nlohmann::json::parse(run.out.substr(start, end - start));
    // Skips the initialize answer, which has a result but no content.
    if (msg.contains("result") && msg["result"].contains("content"))
      answers[msg.value("id", -1)] = msg["result"]["content"][0]["text"];
    // A last line without a newline is still parsed: find returns npos, substr clips to the end,
    // and start then moves to the end and stops the loop.
    start = end == std::string::npos ? run.out.size() : end + 1;
  }
  // The path is repeated as it was typed, so the second answer says ../locked and not the resolved
  // folder. A missing answer would read as an empty string here and fail.
  EXPECT_EQ(answers[1], "Cannot read directory: " + locked.string() + ": Permission denied") << run.out;
  EXPECT_EQ(answers[2], "Cannot read directory: ../locked: Permission denied") << run.out;
}

// Relative, dotted and linked folders index their canonical target, which
// becomes the root of every tool, the analytics queue's and the watcher's.
TEST(IndexFolder, IndexesTheCanonicalFolder) {
  // One server goes through all the rows, so each call replaces the index left by the one before.
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b", {{"one.py", "def one():\n  pass\n"},
                                    {"two.py", "class Two:\n  def m(self):\n    pass\n"},
                                    {"sub/three.rs", "fn three() {}\n"}});
  fs::create_symlink(b, s.base() / "link-to-b");
  struct Row {
    fs::path cwd;
    std::string typed;
    fs::path want_root;
    std::string want;
  } rows[] = {
      {a, "../b", b, counts(3, 4)},
      {s.base(), "a/./", a, counts(1, 1)},
      {s.base(), "link-to-b", b, counts(3, 4)},
      {a, b.string(), b, counts(3, 4)},
  };
  std::uint32_t tokens = 0;
  std::uint64_t generation = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    ScopedCwd cwd(r.cwd);
    const std::string got = s.path_call(r.typed);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(s.root(), r.want_root);
    // Every call publishes a new generation, even the last row, which indexes b again while b is
    // already the root.
    EXPECT_EQ(s.shared().project_generation.load(), ++generation);
    // This second counter moves only with a reset, and none is asked for here.
    EXPECT_EQ(s.shared().index_folder_generation.load(), 0u);
    EXPECT_TRUE(s.watcher_running());
    // The queue is in its Disabled state, yet still carries a database path, which has to follow
    // the root. std::get throws if the state is another one.
    auto queue = s.server().analytics->load();
    EXPECT_EQ(std::get<analytics::AnalyticsQueue::Disabled>(queue->state).database_path,
              r.want_root / ".tessarin/analytics.db");
    // A quarter of the length, rounded down for each answer: 27 characters give 6 tokens, so four
    // such calls give 24.
    tokens += static_cast<std::uint32_t>(got.size() / 4);
    EXPECT_EQ(s.tokens(), tokens);
    // Nothing of the other folder stays.
    auto index = live_index::load_live_index(s.shared());
    EXPECT_EQ(index->root, r.want_root);
    // Index paths are relative to the root, so an entry left over from b, such as one.py, would
    // not be found under a.
    index->files.for_each([&](const std::string& path, const auto&) {
      EXPECT_TRUE(fs::exists(r.want_root / path)) << path;
    });
    EXPECT_EQ(s.state().index_status().state, IndexState::Ready);
  }
}

// The reset runs for exactly "1": three lines, the second counting what it
// removed and found missing, the third the runtime line after the reset.
TEST(IndexFolder, ResetSwitch) {
  struct Row {
    std::optional<std::string> env;
    std::vector<std::string> present;  // under .tessarin, before the call
    std::string want_reset_line;       // empty: no reset
  } rows[] = {
      {"1", {"index.bin", "index.bin.tmp"}, "Reset: scope=.tessarin/index.bin,.tessarin/index.bin.tmp | removed=2 | missing=0"},
      {"1", {}, "Reset: scope=.tessarin/index.bin,.tessarin/index.bin.tmp | removed=0 | missing=2"},
      {"1", {"index.bin.tmp"}, "Reset: scope=.tessarin/index.bin,.tessarin/index.bin.tmp | removed=1 | missing=1"},
      {"true", {"index.bin"}, ""},
      {" 1", {"index.bin"}, ""},
      {"", {"index.bin"}, ""},
      {std::nullopt, {"index.bin"}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.env.value_or("(unset)"));
    // A new server for each row, so the generation after its single call is 1.
    Switcher s;
    const fs::path a = s.folder("a");
    for (const auto& name : r.present) {
      // Runs only when the row has files, so the row with an empty list starts without any data
      // folder and must report both targets as missing.
      fs::create_directories(a / ".tessarin");
      std::ofstream(a / ".tessarin" / name) << "old";
    }
    ScopedEnv env("TESSARIN_INDEX_FOLDER_RESET", r.env);
    const std::string got = s.path_call(a.string());
    if (r.want_reset_line.empty()) {
      EXPECT_EQ(got, counts(1, 1));
      // Without a reset the old files stay on disk, although they hold no valid snapshot.
      for (const auto& name : r.present) EXPECT_TRUE(fs::exists(a / ".tessarin" / name)) << name;
      EXPECT_EQ(s.shared().index_folder_generation.load(), 0u);
      continue;
    }
    const std::string gen = std::to_string(s.shared().project_generation.load());
    ASSERT_EQ(gen, "1");
    const std::string first = counts(1, 1) + "\n" + r.want_reset_line + "\n";
    ASSERT_TRUE(got.starts_with(first)) << got;
    // Drops the two lines already checked, leaving the runtime line alone.
    const std::string runtime = got.substr(first.size());
    EXPECT_EQ(runtime.find('\n'), std::string::npos) << got;
    EXPECT_TRUE(runtime.starts_with("Runtime: mode=local_process | ")) << runtime;
    // Each part ends with its separator, so generation 1 cannot match a longer number such as 10.
    for (const std::string& part : std::vector<std::string>{"project_root=" + a.string() + " |", "project_generation=" + gen + " |",
                                   "reset_state=current_project:p" + gen + " |"})
      EXPECT_NE(runtime.find(part), std::string::npos) << part << " in " << runtime;
    EXPECT_TRUE(runtime.ends_with(" | index_state=index_folder_reset")) << runtime;
    // The rebuild must not have written a new snapshot by the time the call answers.
    EXPECT_FALSE(fs::exists(a / ".tessarin/index.bin"));
    EXPECT_FALSE(fs::exists(a / ".tessarin/index.bin.tmp"));
    EXPECT_EQ(s.shared().index_folder_generation.load(), 1u);
  }
}

TEST(IndexFolder, ResetFailureKeepsTheIndex) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b");
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  // A directory stands where the snapshot file would be. Unlinking it fails with EISDIR on Linux,
  // which makes the reset fail even for root.
  fs::create_directories(b / ".tessarin/index.bin");
  ScopedEnv env("TESSARIN_INDEX_FOLDER_RESET", "1");
  EXPECT_EQ(s.path_call(b.string()), "Reset failed: removing snapshot reset target " + (b / ".tessarin/index.bin").string() +
                                         ": " + platform::errno_text(EISDIR));
  EXPECT_EQ(s.root(), a);
  // Still 1 from indexing a: the failed reset stops the call before anything of b is published.
  EXPECT_EQ(s.shared().project_generation.load(), 1u);
  EXPECT_TRUE(s.watcher_running());
}

// A replay answers the stored text without rebuilding while the index is
// still on that folder; once another folder was indexed it runs again.
TEST(IndexFolder, IdempotentReplay) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b", {{"one.py", "def one():\n  pass\n"}, {"two.py", "def two():\n  pass\n"}});
  const std::string keyed_a = ",\"idempotency_key\":\"k\"";
  EXPECT_EQ(s.path_call(a.string(), keyed_a), counts(1, 1));
  EXPECT_EQ(s.shared().project_generation.load(), 1u);
  const std::uint32_t tokens = s.tokens();

  // The same folder in another spelling is the same request.
  EXPECT_EQ(s.path_call(a.string() + "/", keyed_a), counts(1, 1));
  EXPECT_EQ(s.shared().project_generation.load(), 1u);
  // A replay adds nothing to the inventory; only the call that did the work was counted.
  EXPECT_EQ(s.tokens(), tokens);

  {
    // The reset switch is part of what the key stands for. The same key and folder with another
    // setting are a different request, answered with a conflict instead of the stored text.
    ScopedEnv env("TESSARIN_INDEX_FOLDER_RESET", "1");
    const std::string got = s.path_call(a.string(), keyed_a);
    EXPECT_TRUE(got.starts_with("Idempotency conflict: idempotency conflict for key hash ")) << got;
    EXPECT_EQ(s.shared().project_generation.load(), 1u);
  }

  // Rooted at B now, the key's stored success on A no longer holds: it runs again.
  EXPECT_EQ(s.path_call(b.string()), counts(2, 2));
  EXPECT_EQ(s.path_call(a.string(), keyed_a), counts(1, 1));
  EXPECT_EQ(s.root(), a);
  // Three builds so far: a, then b, then a again. A wrongly replayed answer would have the same
  // text, so only this number and the root tell the two apart.
  EXPECT_EQ(s.shared().project_generation.load(), 3u);
  // And is stored again: a replay from here changes nothing.
  EXPECT_EQ(s.path_call(a.string(), keyed_a), counts(1, 1));
  EXPECT_EQ(s.shared().project_generation.load(), 3u);

  // A stored failure is answered again as it is.
  fs::create_directories(b / ".tessarin/index.bin");
  {
    ScopedEnv env("TESSARIN_INDEX_FOLDER_RESET", "1");
    const std::string failed = s.path_call(b.string(), ",\"idempotency_key\":\"f\"");
    EXPECT_TRUE(failed.starts_with("Reset failed: ")) << failed;
    // The failure comes back under its own key, and the root below is still a, as it was before
    // both attempts.
    EXPECT_EQ(s.path_call(b.string(), ",\"idempotency_key\":\"f\""), failed);
  }
  EXPECT_EQ(s.root(), a);
}

// A completion that cannot be stored is a warning after the success.
TEST(IndexFolder, UnstorableReplayWarns) {
  Switcher s;
  const fs::path a = s.folder("a");
  // The record's folder is named by the hash of the key, so the test can find it before the call
  // is made.
  const fs::path record = a / ".tessarin/idempotency/records" / edit_safety::idempotency_key_hash("k") / "record.json";
  // The hook runs during the rebuild, before it publishes. It puts a directory in place of the
  // record file, so storing the result fails after the index has already been built. The file must
  // go first, as a directory cannot be created over it.
  live_index::set_rebuild_publish_hook_for_testing([&] {
    fs::remove(record);
    fs::create_directories(record);
  });
  const std::string got = s.path_call(a.string(), ",\"idempotency_key\":\"k\"");
  // The hook refers to a local variable and is global, so it must be removed before the test ends.
  live_index::set_rebuild_publish_hook_for_testing(nullptr);
  EXPECT_TRUE(got.starts_with(counts(1, 1) + "\nIdempotency warning: failed to store replay result: idempotency "))
      << got;
  EXPECT_EQ(s.root(), a);
  // The warning is part of the answer and is counted with it.
  EXPECT_EQ(s.tokens(), got.size() / 4);
}

// A failed rebuild keeps the old index, and the old project followed.
TEST(IndexFolder, FailedRebuildKeepsTheOldIndex) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b", {{"one.py", "def one():\n  pass\n"}, {"two.py", "def two():\n  pass\n"}});
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  {
    // Folder b has two files, one more than this limit allows. The limit ends with the block, so
    // the same switch succeeds further down.
    ScopedEnv env("TESSARIN_MAX_INDEX_FILES", "1");
    const std::string got = s.path_call(b.string());
    EXPECT_TRUE(got.starts_with("Index failed: ")) << got;
  }
  EXPECT_EQ(s.root(), a);
  EXPECT_EQ(live_index::load_live_index(s.shared())->root, a);
  // One file is the size of a; b would give two.
  EXPECT_EQ(live_index::load_index_status_view(s.shared())->file_count, 1u);
  EXPECT_TRUE(s.watcher_running());
  ASSERT_EQ(s.path_call(b.string()), counts(2, 2));
  EXPECT_TRUE(s.watcher_running());
}

// Holds the first full build to arrive before it publishes; later builds pass.
class BuildGate {
 public:
  BuildGate() {
    live_index::set_rebuild_publish_hook_for_testing([this] {
      std::unique_lock lock(mu_);
      // Counted under the lock, so exactly one build sees 1 and waits, even if several arrive
      // together.
      if (++arrived_ != 1) return;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    });
  }
  ~BuildGate() {
    // Opens before removing the hook, so a test that leaves early does not strand the held build.
    // Tests declare the gate after the Switcher, which makes it go first and release the build
    // before the server is torn down.
    open();
    live_index::set_rebuild_publish_hook_for_testing(nullptr);
  }
  // Returns true once a build has reached the gate, or false after 30 seconds, so a build that
  // does not start fails the test instead of hanging it.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= 1; });
  }
  void open() {
    std::lock_guard lock(mu_);
    // Stays open from here on; a gate cannot be closed again.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Counts the inotify instances of this process through Linux's /proc. The tests expect one per
// live watcher, so a second one means that an old watcher still holds its watches.
std::size_t inotify_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be gone by the time its link is read, including the one used for this
    // listing. The error code turns that into an empty path instead of an exception.
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Cancelled once its rebuild runs, the call still finishes every step: the
// root, the watcher and the stored replay all follow the new folder.
TEST(IndexFolder, CancelledSwitchStillCompletes) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b", {{"one.py", "def one():\n  pass\n"}, {"two.py", "def two():\n  pass\n"}});
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  const std::string keyed = "{\"path\":" + quoted(b.string()) + ",\"idempotency_key\":\"c\"}";
  {
    BuildGate gate;
    const int id = s.send(keyed);
    // Without this wait the cancellation could arrive before the rebuild starts, which is another
    // case.
    ASSERT_TRUE(gate.wait_held());
    s.cancel(id);
    gate.open();
    s.wait_idle();
    // The cancelled call gets no answer, although its work goes on.
    EXPECT_FALSE(s.answer_if_any(id).has_value());
  }
  EXPECT_EQ(s.root(), b);
  EXPECT_TRUE(s.watcher_running());
  EXPECT_EQ(s.call(keyed), counts(2, 2));
  // Generation 1 is a and 2 is b. A third would mean that the repeated key rebuilt instead of
  // replaying the stored success.
  EXPECT_EQ(s.shared().project_generation.load(), 2u);
}

// A second call waits for the first and sees its result.
TEST(IndexFolder, TwoCallsBackToBackRunInOrder) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b", {{"one.py", "def one():\n  pass\n"}, {"two.py", "def two():\n  pass\n"}});
  int first = 0, second = 0;
  {
    // Holds only the build of a; the build of b is the second to arrive and passes.
    BuildGate gate;
    first = s.send("{\"path\":" + quoted(a.string()) + "}");
    ASSERT_TRUE(gate.wait_held());
    second = s.send("{\"path\":" + quoted(b.string()) + "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it queue behind the first
    gate.open();
    s.wait_idle();
  }
  EXPECT_EQ(s.answer_of(first), counts(1, 1));
  EXPECT_EQ(s.answer_of(second), counts(2, 2));
  // The answers must also go out in the order of the calls, not merely carry the right texts.
  EXPECT_EQ(s.answered_ids(), (std::vector<int>{first, second}));
  EXPECT_EQ(s.root(), b);
  EXPECT_EQ(s.shared().project_generation.load(), 2u);
  // Polled because the watcher on a may close its descriptor a little after the last answer.
  EXPECT_TRUE(watcher::testkit::eventually([] { return inotify_descriptors() == 1; }));
}

// A watcher stuck in its work past the flag costs two seconds, one warning,
// and is aborted with its OS watches.
TEST(IndexFolder, StuckWatcherIsAbortedAfterTwoSeconds) {
  watcher::testkit::LogCapture logs;
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b");
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  // Stops the normal watcher so that the stuck one made below can take its place in
  // running_watcher.
  s.rt().block_on(stop_running_watcher(s.server()));
  // Shared with the callback, which may still be sleeping after the test has moved on.
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  watcher::SupervisorOptions options;
  options.apply_events = [stuck](std::vector<watcher::WatchEvent>, const fs::path&, const auto&, const auto&,
                                 const std::atomic<bool>&, std::uint64_t, watcher::PathBurstMap map) {
    stuck->store(true);
    // Four seconds outlast the two the switch is willing to wait, so it has to give up on the
    // watcher.
    std::this_thread::sleep_for(std::chrono::seconds(4));  // deaf to the flag
    return map;
  };
  {
    auto handle = watcher::spawn_watcher_task(s.rt().executor(), a, s.shared_handle(), s.server().watcher_status,
                                              options);
    std::lock_guard lock(s.server().running_watcher->mu);
    s.server().running_watcher->handle = std::move(handle);
  }
  // A new file now and then: the first may come before the watches are in place.
  int pokes = 0;
  ASSERT_TRUE(watcher::testkit::eventually([&] {
    // Every tenth poll writes a file with a new name, poke1.py, then poke11.py, so each one is a
    // fresh event.
    if (pokes++ % 10 == 0) std::ofstream(a / ("poke" + std::to_string(pokes) + ".py")) << "x = 1\n";
    return stuck->load();
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.path_call(b.string()), counts(1, 1));
  // The bound leaves 100 ms of slack below the full two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(logs.count("watcher: previous watcher did not stop within 2s before index reload"), 1u);
  EXPECT_TRUE(watcher::testkit::eventually([] { return inotify_descriptors() == 1; }));
  EXPECT_EQ(s.root(), b);
}

// The cold build of the start-up folder, overtaken by a switch: the switch
// wins, the build is dropped with its line, and one watcher runs.
TEST(IndexFolder, SwitchDuringTheColdBuild) {
  watcher::testkit::LogCapture logs;
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b", {{"one.py", "def one():\n  pass\n"}, {"two.py", "def two():\n  pass\n"}});
  // The outer optional tells whether the job returned at all; the inner one is its result, which
  // is empty when the build was discarded.
  std::optional<std::optional<std::uint64_t>> cold;
  {
    BuildGate gate;  // holds the cold build: the switch's build passes
    s.state().set_cold_build_running(true);
    // The job needs its own thread because it blocks at the gate while this thread makes the
    // switch.
    std::thread builder([&] {
      cold.emplace(main::cold_index_job(s.shared_handle(), a, s.state_handle(), s.server().cold_build_stop.get()));
    });
    ASSERT_TRUE(gate.wait_held());
    EXPECT_EQ(s.state().index_status().state, IndexState::Loading);
    // This build arrives second, passes the gate and publishes b while the build of a is still
    // held.
    EXPECT_EQ(s.path_call(b.string()), counts(2, 2));
    gate.open();
    // cold is written by the builder thread, so it may be read only after the join.
    builder.join();
  }
  ASSERT_TRUE(cold.has_value());
  EXPECT_FALSE(cold->has_value());
  EXPECT_EQ(logs.count("background cold-start indexing discarded: the index was replaced"), 1u);
  EXPECT_EQ(live_index::load_live_index(s.shared())->root, b);
  EXPECT_EQ(live_index::load_index_status_view(s.shared())->file_count, 2u);
  EXPECT_EQ(s.state().index_status().state, IndexState::Ready);
  EXPECT_TRUE(watcher::testkit::eventually([] { return inotify_descriptors() == 1; }));
}

// Over an empty placeholder the switch reads as loading, then as the index.
TEST(IndexFolder, PlaceholderReadsLoadingDuringTheSwitch) {
  Switcher s;
  const fs::path a = s.folder("a");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text starts
  // with this phrase.
  EXPECT_EQ(s.call(R"({"query":"a"})", "search_symbols").rfind("Index not loaded.", 0), 0u);
  BuildGate gate;
  const int id = s.send("{\"path\":" + quoted(a.string()) + "}");
  ASSERT_TRUE(gate.wait_held());
  // The held index_folder call keeps the session busy, so this must be call_now(); call() would
  // wait for a gate that opens only afterwards.
  EXPECT_EQ(s.call_now(R"({"query":"a"})", "search_symbols").rfind("Index is loading", 0), 0u);
  gate.open();
  s.wait_idle();
  EXPECT_EQ(s.answer_of(id), counts(1, 1));
  // Neither of the two messages above may come back; both start with "Index".
  EXPECT_NE(s.call(R"({"query":"a"})", "search_symbols").rfind("Index", 0), 0u);
}

// Snapshots go to the root of the version they hold.
TEST(IndexFolder, CheckpointFollowsTheSwitch) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b");
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  ASSERT_EQ(s.path_call(b.string()), counts(1, 1));
  EXPECT_TRUE(s.call("{}", "checkpoint_now").starts_with("Checkpoint complete: ")) ;
  EXPECT_TRUE(fs::exists(b / ".tessarin/index.bin"));
  // Folder a was indexed first but gets no snapshot, because the version in memory belongs to b
  // when the checkpoint runs.
  EXPECT_FALSE(fs::exists(a / ".tessarin/index.bin"));
}

// Stands in for the real history computation: it throws for a folder named b and reports seven
// commits for any other. The two folders can so be told apart without git.
live_index::GitTemporalIndex fake_history(const fs::path& root) {
  if (root.filename() == "b") throw std::runtime_error("no history here");
  auto record = live_index::GitTemporalIndex::empty({live_index::GitTemporalState::Kind::Ready, {}});
  record.commits_analyzed = 7;
  return record;
}

// Another folder's history statistics never answer for the new one.
TEST(IndexFolder, HistoryStartsOverOnARootChange) {
  using Kind = live_index::GitTemporalState::Kind;
  // Set before any folder is indexed, because a switch starts the computation. It is global, so
  // the last line of the test puts it back.
  live_index::set_git_temporal_compute_for_testing(fake_history);
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path b = s.folder("b");
  // Loads the state anew each time, since the background computation replaces it.
  auto state = [&] { return live_index::load_git_temporal_state(s.shared()); };
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  ASSERT_TRUE(watcher::testkit::eventually([&] { return state()->state.kind == Kind::Ready; }));
  ASSERT_EQ(s.path_call(a.string()), counts(1, 1));
  EXPECT_EQ(state()->commits_analyzed, 7u);  // the same root keeps serving its statistics
  ASSERT_EQ(s.path_call(b.string()), counts(1, 1));
  // Read without waiting: the old statistics must already be gone when the call answers, not only
  // once the new computation ends.
  EXPECT_EQ(state()->commits_analyzed, 0u);
  // The exception thrown for b ends as the Unavailable state and does not reach the caller.
  EXPECT_TRUE(watcher::testkit::eventually([&] { return state()->state.kind == Kind::Unavailable; }));
  EXPECT_EQ(state()->commits_analyzed, 0u);
  live_index::set_git_temporal_compute_for_testing(nullptr);
}

// A reset never reaches through a linked data folder.
TEST(IndexFolder, ResetThroughALinkFails) {
  Switcher s;
  const fs::path a = s.folder("a");
  const fs::path outside = s.folder("outside");
  std::ofstream(outside / "index.bin") << "theirs";
  // The data folder of a is now a link, so a plain removal of a/.tessarin/index.bin would delete
  // the file in the other folder.
  fs::create_symlink(outside, a / ".tessarin");
  ScopedEnv env("TESSARIN_INDEX_FOLDER_RESET", "1");
  // ELOOP is what the system reports when a path is opened without following links and meets one.
  EXPECT_EQ(s.path_call(a.string()), "Reset failed: removing snapshot reset target " + (a / ".tessarin/index.bin").string() +
                                         ": " + platform::errno_text(ELOOP));
  EXPECT_TRUE(fs::exists(outside / "index.bin"));
  // This was the first call, so after the failed reset there is still no project.
  EXPECT_FALSE(s.root().has_value());
}

}  // namespace
}  // namespace tessarin::tools
