// Daemon-backed sessions of the built executable: real sessions, a real
// daemon they start in a temporary per-user folder. Every daemon a test
// started (found by its environment) is ended by pid before the test goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/log_order.h"
#include "support/line_process.h"
#include "support/loopback_http.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string call(int id, const std::string& tool, const nlohmann::json& args) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

// The daemons whose environment names this per-user folder.
std::set<pid_t> daemons_of(const fs::path& home) {
  std::set<pid_t> out;
  const std::string wanted = "TESSARIN_HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (argv.find(std::string("\0daemon\0", 8)) == std::string::npos) continue;
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string vars((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    std::stringstream split(vars);
    std::string var;
    while (std::getline(split, var, '\0')) {
      if (var == wanted) out.insert(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A project and a per-user folder; ends every daemon of that folder by pid.
struct DaemonHome {
  testkit::TempDir home;
  testkit::TempDir project;
  DaemonHome() {
    project.write(".git/HEAD", "ref: refs/heads/main\n");
    project.write("src/lib.rs", "pub fn alpha() {}\npub fn beta() { alpha(); }\n");
  }
  ~DaemonHome() {
    for (pid_t pid : daemons_of(home.path())) ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && !daemons_of(home.path()).empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  testkit::ProcessOptions options(bool daemon = true) const {
    testkit::ProcessOptions o;
    o.cwd = project.path();
    o.env = {{"TESSARIN_HOME", home.path().string()},
             {"HOME", home.path().string()},
             {"TESSARIN_NO_DAEMON", daemon ? "0" : "1"},
             {"SPDLOG_LEVEL", "info"}};
    return o;
  }
  std::string token() const {
    std::ifstream in(home.path() / "daemon.linux.token");
    std::string t;
    in >> t;
    return t;
  }
  std::uint16_t port() const {
    std::ifstream in(home.path() / "daemon.linux.port");
    unsigned p = 0;
    in >> p;
    return static_cast<std::uint16_t>(p);
  }
  std::string projects() const {
    auto answer = testkit::LoopbackHttp(port()).get("/v1/projects", "Authorization: Bearer " + token() + "\r\n");
    return answer ? answer->body : "";
  }
};

std::unique_ptr<testkit::LineProcess> start_session(const DaemonHome& s, bool daemon = true) {
  auto p = std::make_unique<testkit::LineProcess>(testkit::tessarin_binary(), s.options(daemon));
  EXPECT_TRUE(p->started());
  p->send(kInitialize);
  EXPECT_TRUE(p->next_line().has_value());
  p->send(kInitialized);
  return p;
}

// The text of a tools/call answer.
std::string answer_text(testkit::LineProcess& p, int id, const std::string& tool, const nlohmann::json& args) {
  p.send(call(id, tool, args));
  auto line = p.next_line(120000);
  if (!line) return "<no answer>";
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return *line;
  return j["result"]["content"][0]["text"].get<std::string>();
}

// The same once the index has loaded (a local session answers while it builds).
std::string ready_answer(testkit::LineProcess& p, int& id, const std::string& tool, const nlohmann::json& args) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text = answer_text(p, id++, tool, args);
    if (!text.starts_with("Index is loading")) break;
    std::this_thread::sleep_for(100ms);
  }
  return text;
}

}  // namespace

TEST(DaemonBackedSession, TwoSessionsShareOneDaemonAnswerAsALocalOneAndCloseOnExit) {
  DaemonHome s;
  auto local = start_session(s, false);
  int id = 2;
  const std::string expected = ready_answer(*local, id, "search_symbols", {{"query", "alpha"}});
  local->finish();
  ASSERT_NE(expected.find("alpha"), std::string::npos) << expected;

  auto a = start_session(s);
  auto b = start_session(s);
  EXPECT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  EXPECT_TRUE(b->wait_for_err("starting daemon-backed MCP server on stdio transport")) << b->err();
  EXPECT_EQ(daemons_of(s.home.path()).size(), 1u);
  EXPECT_EQ(answer_text(*a, 2, "search_symbols", {{"query", "alpha"}}), expected);
  EXPECT_EQ(answer_text(*b, 2, "search_symbols", {{"query", "alpha"}}), expected);
  const std::string listed = s.projects();
  EXPECT_NE(listed.find("\"session_count\":2"), std::string::npos) << listed;
  EXPECT_TRUE(fs::exists(s.project.path() / ".tessarin" / "sidecar.linux.session"));

  auto ra = a->finish();
  auto rb = b->finish();
  EXPECT_EQ(ra.exit_code, 0) << ra.err;
  EXPECT_TRUE(testkit::in_order(ra.err, {"starting daemon-backed MCP server on stdio transport",
                                         "daemon-backed MCP server shut down cleanly"}))
      << ra.err;
  EXPECT_EQ(ra.err.find("Ctrl+C received"), std::string::npos);
  EXPECT_EQ(s.projects(), "[]");
  for (const char* f : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session"})
    EXPECT_FALSE(fs::exists(s.project.path() / ".tessarin" / f)) << f;
}

TEST(DaemonBackedSession, EightSimultaneousStartsStartOneDaemon) {
  DaemonHome s;
  std::vector<std::unique_ptr<testkit::LineProcess>> sessions;
  for (int i = 0; i < 8; ++i)
    sessions.push_back(std::make_unique<testkit::LineProcess>(testkit::tessarin_binary(), s.options()));
  for (auto& p : sessions) {
    p->send(kInitialize);
    EXPECT_TRUE(p->next_line().has_value());
  }
  for (auto& p : sessions) EXPECT_TRUE(p->wait_for_err("starting daemon-backed MCP server")) << p->err();
  EXPECT_EQ(daemons_of(s.home.path()).size(), 1u);
  EXPECT_FALSE(fs::exists(s.home.path() / "daemon.linux.starting"));
  const std::string listed = s.projects();
  EXPECT_NE(listed.find("\"session_count\":8"), std::string::npos) << listed;
  for (auto& p : sessions) EXPECT_EQ(p->finish().exit_code, 0);
}

TEST(DaemonBackedSession, AKilledDaemonIsReplacedThenALockedOutSessionAnswersLocally) {
  DaemonHome s;
  auto local = start_session(s, false);
  int id = 2;
  const std::string expected = ready_answer(*local, id, "search_symbols", {{"query", "beta"}});
  local->finish();
  ASSERT_NE(expected.find("beta"), std::string::npos) << expected;

  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  auto first = daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);
  ::kill(*first.begin(), SIGKILL);
  for (int i = 0; i < 500 && !gone(*first.begin()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answer_text(*a, 2, "search_symbols", {{"query", "beta"}}), expected);
  auto second = daemons_of(s.home.path());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*second.begin(), *first.begin());
  EXPECT_TRUE(testkit::in_order(a->err(), {"daemon proxy call failed, attempting reconnect",
                                           "daemon reconnected successfully"}))
      << a->err();

  // Killed again while another process holds a fresh start lock: no daemon
  // can come, so the call answers from the session's own index.
  ::kill(*second.begin(), SIGKILL);
  for (int i = 0; i < 500 && !gone(*second.begin()); ++i) std::this_thread::sleep_for(10ms);
  s.home.write("daemon.linux.starting", "");
  EXPECT_EQ(answer_text(*a, 3, "search_symbols", {{"query", "beta"}}), expected);
  // Degraded already when the daemon could not answer the call before, else
  // after a reconnect that waited for the lock's owner in vain.
  const bool waited = a->err().find("daemon reconnect failed, falling back to local execution: timed out waiting for "
                                    "tessarin daemon to become ready") != std::string::npos;
  const bool degraded = a->err().find("daemon proxy probe failed while degraded, falling back to local execution") !=
                        std::string::npos;
  EXPECT_TRUE(waited || degraded) << a->err();
  EXPECT_TRUE(daemons_of(s.home.path()).empty());
  fs::remove(s.home.path() / "daemon.linux.starting");
  EXPECT_EQ(a->finish().exit_code, 0);
}
