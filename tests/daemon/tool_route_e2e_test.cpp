// Tool calls through the built `tessarin daemon` (temporary per-user folder,
// fixed token, sessions opened over HTTP), with a local stdio session of the
// same fixture as the oracle; every process is ended by its pid.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/line_process.h"
#include "support/loopback_http.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The daemon gets this token through its environment and post_request sends it by default. The two
// must agree, or requests are answered with 401.
constexpr const char* kToken = "tool-route-test-token";

// Writes the request out by hand so that tests can send malformed ones. An empty auth or
// content_type leaves that header out altogether, which differs from sending it with an empty
// value.
std::string post_request(const std::string& path, const std::string& body,
                         const std::string& auth = fmt::format("Bearer {}", kToken),
                         const std::string& content_type = "application/json") {
  std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", path);
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  req += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  return req + body;
}

// Status 0 means that no answer was read. It is no HTTP status, so a comparison with an expected
// code fails.
struct Answer {
  int status = 0;
  std::string body;
};

// Opens a new connection for each request and touches no shared state, so several threads may call
// it at once. A failed connect, send or read gives the default Answer.
Answer send(std::uint16_t port, const std::string& request, int timeout_ms = 120000) {
  testkit::LoopbackHttp c(port, timeout_ms);
  if (!c.connected() || !c.send(request)) return {};
  auto a = c.read_answer();
  if (!a) return {};
  return {a->status, a->body};
}

// Snapshot file names carry the time of the write.
std::string without_stamps(std::string text) {
  const std::string marker = ".tessarin/tee/";
  // The marker stays in the text after a replacement, so the search resumes one character past its
  // start. Otherwise the loop would find the same place for ever.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    // The run of digits and hyphens includes the hyphen before the file name, and the replacement
    // puts it back: `.tessarin/tee/123-45-lib.rs` becomes `.tessarin/tee/<stamp>-lib.rs`.
    std::size_t end = at + marker.size();
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
    text.replace(at + marker.size(), end - at - marker.size(), "<stamp>-");
  }
  return text;
}

// Writes four files. The IndexFolder test counts on that number, and others on the names alpha,
// beta and Tool. Each temporary stream closes at the end of its statement, so the contents are on
// disk before a process reads them.
void write_fixture(const fs::path& root) {
  fs::create_directories(root / "src");
  fs::create_directories(root / "app");
  std::ofstream(root / "src/lib.rs") << "pub fn alpha() -> u32 {\n    beta(1)\n}\n\npub fn beta(x: u32) -> u32 {\n"
                                        "    x + 1\n}\n\npub struct Holder {\n    pub value: u32,\n}\n";
  std::ofstream(root / "app/main.py") << "from tool import Tool\n\n\ndef main():\n    return Tool().run()\n";
  std::ofstream(root / "app/tool.py") << "class Tool:\n    def run(self):\n        return 2\n";
  std::ofstream(root / "README.md") << "# Title\n\n## Usage\n\nRun main.\n";
}

// A local stdio session of `root`, answering tools/call with its text.
class LocalSession {
 public:
  // Performs the MCP handshake in its required order: initialize, its reply, then the initialized
  // notification, which gets no reply. Id 1 is used up here, so tool calls count from 2. The
  // session gets its own home folder, apart from the daemon's.
  LocalSession(const fs::path& root, const fs::path& home) {
    testkit::ProcessOptions opts;
    opts.cwd = root;
    opts.env = {{"TESSARIN_NO_DAEMON", "1"}, {"TESSARIN_HOME", home.string()}};
    p_ = std::make_unique<testkit::LineProcess>(testkit::tessarin_binary(), opts);
    p_->send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    p_->next_line();
    p_->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~LocalSession() { p_->finish(); }
  std::string call(const std::string& tool, const json& args) {
    const int id = next_id_++;
    p_->send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
                 .dump());
    // Reads lines until the one with this call's id arrives. Notifications and answers to other
    // ids are skipped. When the process gives no more lines, the placeholder text is returned,
    // which makes a comparison fail instead of hanging the test.
    for (;;) {
      auto line = p_->next_line();
      if (!line) return "<no answer>";
      // With exceptions turned off, a line that is not JSON becomes a discarded value and is
      // skipped.
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded() || !j.contains("id") || j["id"] != id) continue;
      return j["result"]["content"][0]["text"].get<std::string>();
    }
  }
  bool wait_ready() {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      // `rfind` with position 0 is a prefix test. The newline belongs to the prefix, so a longer
      // first line that merely begins with "Status: Ready" does not count as ready.
      if (call("health", json::object()).rfind("Status: Ready\n", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::unique_ptr<testkit::LineProcess> p_;
  int next_id_ = 2;
};

// Each test starts a daemon of its own with a home under its own temporary folder, so sessions and
// projects do not carry over from one test to the next.
class DaemonToolRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<testkit::DaemonProcess>(
        tmp_.path() / "daemon-home", std::map<std::string, std::optional<std::string>>{
                                         {"TESSARIN_DAEMON_AUTH_TOKEN", kToken}, {"SPDLOG_LEVEL", "warn"}});
    // A fatal failure here keeps the test body from running against a daemon that is not up. The
    // port is read only once the daemon is ready.
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
    port_ = daemon_->port();
  }
  // GoogleTest calls this even after a failed ASSERT in the test body, so the process is stopped
  // in that case too.
  void TearDown() override { daemon_->stop(SIGTERM); }

  std::string open(const fs::path& root) {
    auto a = send(port_, post_request("/v1/sessions/open",
                                      json{{"project_root", root.string()}, {"client_name", "test"}}.dump()));
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body)["session_id"].get<std::string>();
  }
  // The tool name goes into the path as it stands, so a caller must percent-encode characters that
  // a URL cannot hold.
  Answer tool(const std::string& session, const std::string& name, const std::string& body) {
    return send(port_, post_request(fmt::format("/v1/sessions/{}/tools/{}", session, name), body));
  }
  // The daemon answers once the session's project has been loaded.
  bool wait_ready(const std::string& session) {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      if (tool(session, "health", "{}").body.rfind("Status: Ready\n", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  fs::path fixture(const std::string& name) {
    // The parent is resolved because `canonical` needs an existing path and the project folder is
    // not there yet. A resolved root can be compared directly with the canonical_root that the
    // daemon reports.
    const fs::path root = fs::canonical(tmp_.path()) / name;
    write_fixture(root);
    return root;
  }

  // Declared before the daemon, so it is destroyed after it: the folder outlives the process
  // object that uses it.
  testkit::TempDir tmp_;
  std::unique_ptr<testkit::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(DaemonToolRoute, AnswersAsALocalSessionDoes) {
  // Two equal copies are needed because the call list contains an edit. On a shared folder the
  // second session would edit a file that the first had already changed.
  const fs::path remote = fixture("remote");
  const fs::path local_root = fixture("local");
  const std::string s = open(remote);
  ASSERT_TRUE(wait_ready(s));
  LocalSession local(local_root, tmp_.path() / "local-home");
  ASSERT_TRUE(local.wait_ready());

  // The order matters: get_symbol for beta is asked again after replace_symbol_body, so the second
  // answer has to show the new body. The lookup of "nope" compares the text given for a missing
  // symbol.
  const std::vector<std::pair<std::string, json>> calls = {
      {"search_symbols", {{"query", "beta"}}},
      {"get_symbol", {{"path", "src/lib.rs"}, {"name", "beta"}}},
      {"get_symbol", {{"path", "src/lib.rs"}, {"name", "nope"}}},
      {"get_file_content", {{"path", "app/main.py"}}},
      {"get_file_context", {{"path", "src/lib.rs"}}},
      {"search_text", {{"query", "return"}}},
      {"search_files", {{"query", "tool"}}},
      {"find_references", {{"name", "beta"}}},
      {"get_symbol_context", {{"name", "beta"}, {"path", "src/lib.rs"}}},
      {"validate_file_syntax", {{"path", "app/tool.py"}}},
      {"replace_symbol_body",
       {{"path", "src/lib.rs"}, {"name", "beta"}, {"new_body", "pub fn beta(x: u32) -> u32 {\n    x + 2\n}"}}},
      {"get_symbol", {{"path", "src/lib.rs"}, {"name", "beta"}}},
  };
  // Both sides take each call before the next one starts, so the two projects stay in step and
  // differences in the answers come from the route.
  for (const auto& [name, args] : calls) {
    auto remote_answer = tool(s, name, args.dump());
    ASSERT_EQ(remote_answer.status, 200) << name;
    EXPECT_EQ(without_stamps(remote_answer.body), without_stamps(local.call(name, args))) << name << " " << args.dump();
  }
  std::ifstream a(remote / "src/lib.rs"), b(local_root / "src/lib.rs");
  std::string ta((std::istreambuf_iterator<char>(a)), {}), tb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(ta, tb);
  // Equal files would also result if neither side had written anything, so the new text is looked
  // for as well.
  EXPECT_NE(ta.find("x + 2"), std::string::npos);

  // Health is checked apart from the list because its text names the daemon mode and this
  // session's id, which the local session cannot match.
  auto health = tool(s, "health", "null");
  EXPECT_NE(health.body.find("mode=daemon_reused_session"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("session_id=" + s), std::string::npos);
}

// Ordinary tools report their own refusals with status 200 and an "Error in" text, while
// index_folder answers bad parameters with 400. An unknown session differs as well: 404 for
// get_symbol, 400 for index_folder.
TEST_F(DaemonToolRoute, RefusesBadRequestsAndChangesNothing) {
  const fs::path root = fixture("proj");
  const std::string s = open(root);
  ASSERT_TRUE(wait_ready(s));
  // The link shows that index_folder resolves the path before judging it: the refusal names /usr
  // and not the link.
  fs::create_directory_symlink("/usr", tmp_.path() / "to-usr");
  const std::string path = fmt::format("/v1/sessions/{}/tools/", s);
  // The refusal has eighteen spaces inside its text, and the rows compare the whole body, so the
  // spacing must match exactly.
  const std::string refusal_tail = std::string(18, ' ') + "Use a project directory instead.";
  struct Row {
    std::string request;
    int status;
    std::string body;  // a prefix when it ends with "…"
  };
  const std::string bearer = fmt::format("Bearer {}", kToken);
  // The first row lacks the token as well as the JSON content type and gets 415, so the content
  // type is judged before the token. A token after two spaces is refused, `%20` in a tool name is
  // decoded to a space, and a content type ending in `+json` is accepted like application/json.
  const Row rows[] = {
      {post_request(path + "get_symbol", "{}", "", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {post_request(path + "get_symbol", "{", bearer), 400, "Failed to parse the request body as JSON: …"},
      {post_request(path + "get_symbol", "{} x", bearer), 400, "Failed to parse the request body as JSON: …"},
      {post_request(path + "get_symbol", std::string(2'097'153, ' '), bearer), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {post_request(path + "get_symbol", "{}", ""), 401, "daemon authentication required"},
      {post_request(path + "get_symbol", "{}", "Bearer wrong"), 401, "daemon authentication required"},
      {post_request(path + "get_symbol", "{}", fmt::format("Bearer  {}", kToken)), 401,
       "daemon authentication required"},
      {post_request("/v1/sessions/session-9/tools/get_symbol", "{}"), 404, "unknown session 'session-9'"},
      {post_request(path + "Health", "{}"), 200, "Error in Health: unknown tool 'Health'"},
      {post_request(path + "checkpoint_now", "{}"), 200, "Error in checkpoint_now: unknown tool 'checkpoint_now'"},
      {post_request(path + "get_symbol%20", "{}"), 200, "Error in get_symbol : unknown tool 'get_symbol '"},
      {post_request(path + "get_symbol", R"("x")"), 200, "Error in get_symbol: invalid tool parameters"},
      {post_request(path + "trace_symbol", R"({"name": "beta"})"), 200,
       "Error in trace_symbol: invalid tool parameters"},
      {post_request(path + "get_symbol", R"("x")", bearer, "application/vnd.example+json"), 200,
       "Error in get_symbol: invalid tool parameters"},
      {post_request(path + "index_folder", "{}"), 400, "invalid tool parameters"},
      {post_request(path + "index_folder", R"({"path": 3})"), 400, "invalid tool parameters"},
      {post_request(path + "index_folder", R"({"path": "/nope"})"), 400, "failed to canonicalize project root /nope"},
      {post_request(path + "index_folder", R"({"path": "/"})"), 200,
       "Refused to index sensitive system path: /." + refusal_tail},
      {post_request(path + "index_folder", R"({"path": "/usr"})"), 200,
       "Refused to index sensitive system path: /usr." + refusal_tail},
      {post_request(path + "index_folder", json{{"path", (tmp_.path() / "to-usr").string()}}.dump()), 200,
       "Refused to index sensitive system path: /usr." + refusal_tail},
      {post_request("/v1/sessions/session-9/tools/index_folder", json{{"path", root.string()}}.dump()), 400,
       "unknown session 'session-9'"},
      {post_request(path + "index_folder", json{{"path", root.string()}, {"idempotency_key", ""}}.dump()), 200,
       "Idempotency error: idempotency key cannot be empty"},
  };
  for (const auto& row : rows) {
    auto a = send(port_, row.request);
    // One row carries more than two million bytes, so only the start of a request goes into a
    // failure message.
    const std::string what = row.request.substr(0, std::min<std::size_t>(row.request.size(), 160));
    EXPECT_EQ(a.status, row.status) << what;
    if (row.body.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its real size is cut off and not a single
      // character.
      const std::string prefix = row.body.substr(0, row.body.size() - std::string("…").size());
      EXPECT_EQ(a.body.rfind(prefix, 0), 0u) << what << " -> " << a.body;
    } else {
      EXPECT_EQ(a.body, row.body) << what;
    }
  }
  // A body of exactly the limit is read (and refused only as parameters).
  std::string big = "\"" + std::string(2'097'150, 'a') + "\"";
  auto at_limit = send(port_, post_request(path + "get_symbol", big));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "Error in get_symbol: invalid tool parameters");
  // The row with the empty idempotency key must be refused before anything is stored for it.
  EXPECT_FALSE(fs::exists(root / ".tessarin" / "idempotency"));
  auto projects = send(port_, fmt::format("GET /v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                          "Authorization: Bearer {}\r\n\r\n",
                                          kToken));
  // Only the project opened at the start is listed, so none of the refused index_folder calls left
  // a project behind.
  EXPECT_EQ(json::parse(projects.body).size(), 1u) << projects.body;
}

TEST_F(DaemonToolRoute, TwentyCallsAtOnceAllAnswer) {
  const fs::path root = fixture("proj");
  const std::string s = open(root);
  ASSERT_TRUE(wait_ready(s));
  // The reference answer is taken before the threads start, so it comes from a call that ran
  // alone.
  const std::string expected = tool(s, "search_symbols", R"({"query": "a"})").body;
  std::vector<std::thread> threads;
  // Sized in advance: each thread writes only its own element, so no lock is needed and nothing is
  // reallocated. The elements are read after all the joins.
  std::vector<Answer> answers(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { answers[i] = tool(s, "search_symbols", R"({"query": "a"})"); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected);
  }
}

// A client killed while its batch_edit runs: the edit is applied once, and
// the next editing call runs only after it.
TEST_F(DaemonToolRoute, KilledClientLeavesItsEditAppliedOnceBeforeTheNextOne) {
  const fs::path root = fixture("proj");
  // Enough files that the batch takes a moment.
  json edits = json::array();
  for (int i = 0; i < 60; ++i) {
    // The files are written before the session is opened, so the project is loaded with them. For
    // i = 7 the body `7` is to become `7 + 1000`.
    std::ofstream(root / fmt::format("src/m{}.rs", i)) << fmt::format("pub fn f{}() -> u32 {{\n    {}\n}}\n", i, i);
    edits.push_back({{"path", fmt::format("src/m{}.rs", i)},
                     {"name", fmt::format("f{}", i)},
                     {"operation", {{"type", "replace"}, {"new_body", fmt::format("pub fn f{}() -> u32 {{\n    {} + 1000\n}}", i, i)}}}});
  }
  const std::string s = open(root);
  ASSERT_TRUE(wait_ready(s));
  // Both requests are built before the fork. The child then makes only socket calls and allocates
  // nothing, which matters because a forked copy of a threaded process may inherit a locked
  // allocator.
  const std::string request =
      post_request(fmt::format("/v1/sessions/{}/tools/batch_edit", s), json{{"edits", edits}}.dump());
  const std::string next = post_request(
      fmt::format("/v1/sessions/{}/tools/replace_symbol_body", s),
      json{{"path", "src/lib.rs"}, {"name", "alpha"}, {"new_body", "pub fn alpha() -> u32 {\n    beta(7)\n}"}}.dump());

  // The client: a child that sends the request and waits to be killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never leave this block. If it did, it would run the rest of the test and the
  // teardown as a second copy of the test process.
  if (child == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t off = 0;
      // `send` may take only part of the data, so the loop goes on from the offset reached.
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
      while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    // The child keeps its socket open without reading the answer, so the connection ends only when
    // the process is killed.
    for (;;) ::pause();
  }
  // The pause has to be long enough for the whole request to reach the daemon, since a request cut
  // short could not be applied.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(child, SIGKILL);
  // Waiting collects the killed child, so no zombie is left, and the client is surely gone before
  // the next edit is sent.
  int status = 0;
  ::waitpid(child, &status, 0);

  auto after = send(port_, next);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.find("Error"), std::string::npos) << after.body;
  // lib.rs is written by the second edit, so its time is the upper bound for the batch's files.
  const auto alpha_written = fs::last_write_time(root / "src/lib.rs");
  for (int i = 0; i < 60; ++i) {
    const fs::path f = root / fmt::format("src/m{}.rs", i);
    std::ifstream in(f);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // new_body has no final newline but the expected file does: the replacement covers the symbol
    // and keeps the newline after it.
    EXPECT_EQ(text, fmt::format("pub fn f{}() -> u32 {{\n    {} + 1000\n}}\n", i, i)) << f;
    // Equal times are allowed because two writes close together can get the same timestamp.
    EXPECT_LE(fs::last_write_time(f), alpha_written) << f;
  }
}

TEST_F(DaemonToolRoute, IndexFolderMovesTheOnlySessionToAnotherProject) {
  const fs::path a = fixture("a");
  const fs::path b = fixture("b");
  std::ofstream(b / "extra.py") << "def extra():\n    return 3\n";
  const std::string s = open(a);
  ASSERT_TRUE(wait_ready(s));
  auto moved = tool(s, "index_folder", json{{"path", b.string()}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Four fixture files and extra.py make 5. Only the start of the text is compared.
  EXPECT_EQ(moved.body.rfind("Indexed 5 files, ", 0), 0u) << moved.body;
  auto projects = send(port_, fmt::format("GET /v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                          "Authorization: Bearer {}\r\n\r\n",
                                          kToken));
  const json listed = json::parse(projects.body);
  // Project a is no longer listed once its only session has moved away, which leaves b alone.
  ASSERT_EQ(listed.size(), 1u) << projects.body;
  EXPECT_EQ(listed[0]["canonical_root"], b.string());
  // The session id from before the move is still used, and the symbol searched for is defined only
  // in b.
  auto found = tool(s, "search_symbols", R"({"query": "extra"})");
  EXPECT_NE(found.body.find("extra"), std::string::npos) << found.body;
}

}  // namespace
}  // namespace tessarin
