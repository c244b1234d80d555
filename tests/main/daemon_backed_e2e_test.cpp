// Daemon-backed sessions of the built executable: real sessions, a real
// daemon they start in a temporary per-user folder, the official MCP
// client, and what a session may find recorded instead of a daemon it can
// use (an older daemon, someone else's server on the recorded port). Every
// process a test started (daemons found by their environment) is ended by
// pid before the test goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "main/log_order.h"
#include "support/line_process.h"
#include "support/daemon_process.h"
#include "support/fake_daemon.h"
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

// A /proc file of a process that may end while it is read: what was read
// by then, empty when it is gone (a stream would throw on ESRCH).
std::string read_proc_file(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
    testkit::kill_daemons_of(home.path());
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

std::unique_ptr<testkit::LineProcess> start_session(const DaemonHome& s, bool daemon = true,
                                                    const std::map<std::string, std::string>& extra_env = {}) {
  testkit::ProcessOptions o = s.options(daemon);
  for (const auto& [k, v] : extra_env) o.env[k] = v;
  auto p = std::make_unique<testkit::LineProcess>(testkit::tessarin_binary(), o);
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
  EXPECT_EQ(testkit::daemons_of(s.home.path()).size(), 1u);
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

// The daemon opens a project from its snapshot as a local start does, and
// checks it against the disk: a file changed while no session ran answers
// with its new bytes.
TEST(DaemonBackedSession, TheDaemonRestoresTheSnapshotALocalSessionWrote) {
  DaemonHome s;
  {
    auto local = start_session(s, false);
    int id = 2;
    const std::string found = ready_answer(*local, id, "search_symbols", {{"query", "alpha"}});
    ASSERT_NE(found.find("alpha"), std::string::npos) << found;
    local->finish();
  }
  ASSERT_TRUE(fs::exists(s.project.path() / ".tessarin" / "index.bin"));
  s.project.write("src/lib.rs", "pub fn alpha() {}\npub fn gamma_changed() { alpha(); }\n");

  auto a = start_session(s);
  int id = 2;
  const std::string health = ready_answer(*a, id, "health", nlohmann::json::object());
  EXPECT_NE(health.find("Snapshot verify: load_source=snapshot_restore"), std::string::npos) << health;
  const std::string changed = ready_answer(*a, id, "search_symbols", {{"query", "gamma_changed"}});
  EXPECT_NE(changed.find("gamma_changed"), std::string::npos) << changed;
  const std::string old = ready_answer(*a, id, "search_symbols", {{"query", "beta"}});
  EXPECT_EQ(old.find("fn beta"), std::string::npos) << old;
  auto r = a->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The daemon serves a restored project before its reference maps are made,
// as a local restore does: held back here (the daemon takes the pause from
// its starting client's environment), symbol search answers without them,
// and the tools that need them, asked before they are in, wait and answer
// as the local session that wrote the snapshot did.
TEST(DaemonBackedSession, ARestoredProjectAnswersAsTheLocalSessionBeforeItsReferenceMaps) {
  DaemonHome s;
  s.project.write("src/util.rs", "pub fn helper() -> u32 { 7 }\npub struct Holder { pub n: u32 }\n");
  s.project.write("src/main.rs",
                  "mod util;\nuse crate::util::helper;\nfn main() { let h = util::Holder { n: helper() }; "
                  "println!(\"{}\", h.n); }\n");
  s.project.write("src/more.rs", "pub fn twice() -> u32 { crate::util::helper() * 2 }\n");
  const std::vector<std::pair<std::string, nlohmann::json>> queries = {
      {"search_symbols", {{"query", "helper"}}},
      {"find_references", {{"name", "helper"}}},
      {"find_references", {{"name", "Holder"}, {"compact", true}}},
      {"find_dependents", {{"path", "src/util.rs"}}},
      {"search_text", {{"query", "helper"}}},
      {"search_files", {{"query", "util"}}},
      {"get_file_context", {{"path", "src/main.rs"}}},
  };
  auto ask_all = [&](testkit::LineProcess& p, int& id) {
    std::vector<std::string> out;
    for (const auto& [tool, args] : queries) out.push_back(answer_text(p, id++, tool, args));
    return out;
  };
  std::vector<std::string> local_answers;
  {
    auto local = start_session(s, false);
    int id = 2;
    ASSERT_NE(ready_answer(*local, id, "search_symbols", {{"query", "helper"}}).find("helper"), std::string::npos);
    local_answers = ask_all(*local, id);
    local->finish();
  }
  ASSERT_TRUE(fs::exists(s.project.path() / ".tessarin" / "index.bin"));
  EXPECT_NE(local_answers[1].find("src/more.rs"), std::string::npos) << local_answers[1];

  auto a = start_session(s, true, {{"TESSARIN_TEST_REF_MAPS_PAUSE_MS", "3000"}, {"SPDLOG_LEVEL", "debug"}});
  int id = 2;
  const std::string first = ready_answer(*a, id, "search_symbols", {{"query", "helper"}});
  const fs::path daemon_log = s.home.path() / "daemon.linux.log";
  const auto logged = [&] {
    std::ifstream in(daemon_log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(first, local_answers[0]);
  std::string log = logged();
  EXPECT_NE(log.find("load_source=SnapshotRestore"), std::string::npos) << log;
  EXPECT_NE(log.find("test pause of 3000 ms before the restored reference maps"), std::string::npos) << log;
  EXPECT_EQ(log.find("restored reference maps in"), std::string::npos) << log;
  const std::vector<std::string> before_maps = ask_all(*a, id);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].first + " " + queries[i].second.dump());
    EXPECT_EQ(before_maps[i], local_answers[i]);
  }
  // The check against the disk comes after the maps.
  for (int i = 0; i < 1000 && logged().find("background verify complete") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  log = logged();
  EXPECT_TRUE(testkit::in_order(log, {"loaded serialized index from .tessarin/index.bin", "restored reference maps in",
                                      "background verify complete: 0 changed, 0 deleted, 0 new"}))
      << log;
  auto r = a->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The first client of a project in default mode is answered at once while
// the daemon it started loads the project: the handshake, then "loading"
// answers as a local session gives them, then the daemon's answers.
TEST(DaemonBackedSession, TheFirstClientIsServedWhileTheDaemonLoads) {
  DaemonHome s;
  for (int i = 0; i < 2500; ++i) {
    std::string body;
    for (int k = 0; k < 12; ++k) body += fmt::format("def f_{}_{}(x):\n    return helper(x + {})\n\n", i, k, k);
    s.project.write(fmt::format("pkg{}/m{}.py", i % 50, i), body);
  }
  auto a = start_session(s);
  const std::string first = answer_text(*a, 2, "search_symbols", {{"query", "f_2499_11"}});
  EXPECT_TRUE(first.starts_with("Index is loading")) << first;
  int id = 3;
  const std::string found = ready_answer(*a, id, "search_symbols", {{"query", "f_2499_11"}});
  EXPECT_NE(found.find("f_2499_11"), std::string::npos) << found;
  EXPECT_TRUE(testkit::in_order(a->err(), {"serving on stdio while the daemon opens the project",
                                           "starting daemon-backed MCP server on stdio transport"}))
      << a->err();
  EXPECT_NE(s.projects().find("\"session_count\":1"), std::string::npos);
  auto r = a->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("falling back"), std::string::npos) << r.err;
}

namespace {

// The section headings of a health report ("── … ──" lines), in order.
std::vector<std::string> health_headings(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("\u2500\u2500")) out.push_back(line);
  return out;
}

}  // namespace

// Finding the daemon runs beside serving. Here another process holds a fresh
// start lock and no daemon comes: the handshake is answered at once, a call
// that reads the index answers as loading while the wait goes on, and when
// the wait ends in vain the session runs as a local session: the fallback
// line, its own index and sidecar, the local health report and its snapshot
// at the end.
TEST(DaemonBackedSession, AwaitingTheDaemonTheSessionServesAndWithoutOneRunsLocally) {
  DaemonHome s;
  std::vector<std::string> local_headings;
  {
    auto local = start_session(s, false);
    int id = 2;
    ASSERT_NE(ready_answer(*local, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
    local_headings = health_headings(answer_text(*local, id++, "health", nlohmann::json::object()));
    ASSERT_EQ(local->finish().exit_code, 0);
  }
  fs::remove_all(s.project.path() / ".tessarin");
  s.home.write("daemon.linux.starting", "");

  testkit::LineProcess a(testkit::tessarin_binary(), s.options());
  ASSERT_TRUE(a.started());
  a.send(kInitialize);
  ASSERT_TRUE(a.next_line().has_value());
  // Answered before the readiness wait (5 s) ended: what the session logged
  // before it answered is in its stderr by now, and no end of the wait.
  a.take_written();
  EXPECT_EQ(a.err().find("daemon-backed startup failed"), std::string::npos)
      << "the handshake waited for the daemon: " << a.err();
  a.send(kInitialized);
  const std::string waiting = answer_text(a, 2, "search_symbols", {{"query", "alpha"}});
  EXPECT_TRUE(waiting.starts_with("Index is loading")) << waiting;
  EXPECT_EQ(a.err().find("falling back"), std::string::npos) << a.err();

  ASSERT_TRUE(a.wait_for_err("daemon-backed startup failed, falling back to local mode: timed out waiting for tessarin "
                             "daemon to become ready"))
      << a.err();
  int id = 3;
  EXPECT_NE(ready_answer(a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  const std::string health = answer_text(a, id++, "health", nlohmann::json::object());
  EXPECT_NE(health.find("Runtime: mode=local_process"), std::string::npos) << health;
  EXPECT_EQ(health_headings(health), local_headings) << health;
  std::ifstream pid_file(s.project.path() / ".tessarin" / "sidecar.linux.pid");
  int sidecar_pid = 0;
  pid_file >> sidecar_pid;
  EXPECT_EQ(sidecar_pid, a.pid());
  EXPECT_TRUE(testkit::daemons_of(s.home.path()).empty());

  auto r = a.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(testkit::in_order(r.err, {"serving on stdio while the daemon opens the project",
                                        "daemon-backed startup failed, falling back to local mode",
                                        "auto-indexing from project root", "MCP server shut down cleanly"}))
      << r.err;
  EXPECT_EQ(r.err.find("daemon-backed MCP server shut down cleanly"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(s.project.path() / ".tessarin" / "index.bin"));
  EXPECT_FALSE(fs::exists(s.project.path() / ".tessarin" / "sidecar.linux.pid"));
  fs::remove(s.home.path() / "daemon.linux.starting");
}

// A daemon that is slow to answer its first checks: the handshake comes
// before it is ready, the index reads as loading meanwhile, and then the
// daemon answers. The order is read from the session's own log, not from
// a clock: a loaded machine took over 5 s to start the session itself.
TEST(DaemonBackedSession, TheHandshakeComesBeforeASlowDaemonIsReady) {
  DaemonHome s;
  testkit::ProcessOptions o = s.options();
  o.env["TESSARIN_DAEMON_TEST_HEALTH_DELAY_MS"] = "2500";
  testkit::LineProcess a(testkit::tessarin_binary(), o);
  ASSERT_TRUE(a.started());
  a.send(kInitialize);
  ASSERT_TRUE(a.next_line().has_value());
  // What the session logged before it answered is in its stderr by now.
  a.take_written();
  EXPECT_EQ(a.err().find("starting daemon-backed MCP server"), std::string::npos)
      << "the handshake waited for the daemon: " << a.err();
  a.send(kInitialized);
  const std::string waiting = answer_text(a, 2, "search_symbols", {{"query", "alpha"}});
  EXPECT_TRUE(waiting.starts_with("Index is loading")) << waiting;
  EXPECT_EQ(a.err().find("starting daemon-backed MCP server"), std::string::npos) << a.err();
  int id = 3;
  EXPECT_NE(ready_answer(a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  EXPECT_TRUE(a.wait_for_err("starting daemon-backed MCP server on stdio transport")) << a.err();
  EXPECT_EQ(testkit::daemons_of(s.home.path()).size(), 1u);
  auto r = a.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("falling back"), std::string::npos) << r.err;
}

namespace {

// A thread's name, nice value and scheduling policy, from /proc; no name
// once it has gone.
struct ThreadScheduling {
  std::string name;
  long nice = 0;
  long policy = -1;
};

ThreadScheduling thread_scheduling(const fs::path& task) {
  ThreadScheduling t;
  const std::string stat = read_proc_file(task / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 39) return t;
  t.nice = std::stol(fields[19 - 3]);
  t.policy = std::stol(fields[41 - 3]);
  std::string name = read_proc_file(task / "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  t.name = std::move(name);
  return t;
}

}  // namespace

// The daemon a session starts serves as that session's main thread runs,
// not as the pool thread that started it (which gives way to others at
// every wake-up): its main, serving and runtime threads have the session's
// scheduling policy and nice value, under a plain start and under `nice`.
TEST(DaemonBackedSession, TheDaemonASessionStartsRunsAsTheSessionsMainThread) {
  const std::vector<std::vector<std::string>> wrappers = {{}, {"nice", "-n", "5"}};
  for (const auto& wrapper : wrappers) {
    SCOPED_TRACE(wrapper.empty() ? std::string("plain") : wrapper[0]);
    DaemonHome s;
    testkit::ProcessOptions o = s.options();
    fs::path exe = testkit::tessarin_binary();
    if (!wrapper.empty()) {
      // exec keeps the session's pid the shell's.
      o.args = {"-c", "exec \"$@\"", "sh"};
      o.args.insert(o.args.end(), wrapper.begin(), wrapper.end());
      o.args.push_back(exe.string());
      exe = "/bin/sh";
    }
    testkit::LineProcess a(exe, o);
    ASSERT_TRUE(a.started());
    a.send(kInitialize);
    ASSERT_TRUE(a.next_line().has_value());
    a.send(kInitialized);
    ASSERT_TRUE(a.wait_for_err("starting daemon-backed MCP server on stdio transport")) << a.err();
    const ThreadScheduling session = thread_scheduling(fs::path("/proc") / std::to_string(a.pid()));
    ASSERT_FALSE(session.name.empty());
    if (!wrapper.empty()) EXPECT_GE(session.nice, 5);
    const std::set<pid_t> daemons = testkit::daemons_of(s.home.path());
    ASSERT_EQ(daemons.size(), 1u);
    const pid_t daemon = *daemons.begin();
    std::size_t checked = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "task", ec)) {
      const ThreadScheduling t = thread_scheduling(task.path());
      const bool main_thread = task.path().filename() == std::to_string(daemon);
      if (!main_thread && !t.name.starts_with("tessarin-serve") && !t.name.starts_with("tessarin-worker")) continue;
      EXPECT_EQ(t.policy, session.policy) << t.name;
      EXPECT_EQ(t.nice, session.nice) << t.name;
      ++checked;
    }
    EXPECT_GE(checked, 2u);
    auto r = a.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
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
  EXPECT_EQ(testkit::daemons_of(s.home.path()).size(), 1u);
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
  auto first = testkit::daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);
  ::kill(*first.begin(), SIGKILL);
  for (int i = 0; i < 500 && !gone(*first.begin()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answer_text(*a, 2, "search_symbols", {{"query", "beta"}}), expected);
  auto second = testkit::daemons_of(s.home.path());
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
  EXPECT_TRUE(testkit::daemons_of(s.home.path()).empty());
  fs::remove(s.home.path() / "daemon.linux.starting");
  EXPECT_EQ(a->finish().exit_code, 0);
}

// A daemon killed between two calls left the session's kept connection
// closed; an edit then must not go out on it (nothing could answer, and it
// would count as sent with its outcome unknown) but reach the daemon that
// replaces it. Edits of each kind, each after a fresh kill.
TEST(DaemonBackedSession, AnEditAfterTheDaemonWasKilledIsAppliedByItsSuccessor) {
  DaemonHome s;
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  int id = 2;
  ASSERT_NE(ready_answer(*a, id, "get_symbol", {{"path", "src/lib.rs"}, {"name", "alpha"}}).find("pub fn alpha"),
            std::string::npos);
  struct Row {
    std::string tool;
    nlohmann::json args;
    std::string on_disk;
  };
  const Row rows[] = {
      {"replace_symbol_body", {{"path", "src/lib.rs"}, {"name", "alpha"}, {"new_body", "pub fn alpha() { let _ = 1; }"}},
       "pub fn alpha() { let _ = 1; }"},
      {"edit_within_symbol",
       {{"path", "src/lib.rs"}, {"name", "beta"}, {"old_text", "alpha();"}, {"new_text", "alpha(); alpha();"}},
       "pub fn beta() { alpha(); alpha(); }"},
      {"insert_symbol",
       {{"path", "src/lib.rs"}, {"name", "beta"}, {"position", "after"}, {"content", "pub fn gamma() {}"}},
       "pub fn gamma() {}"},
  };
  for (const Row& r : rows) {
    auto before = testkit::daemons_of(s.home.path());
    ASSERT_EQ(before.size(), 1u) << r.tool;
    ::kill(*before.begin(), SIGKILL);
    for (int i = 0; i < 500 && !gone(*before.begin()); ++i) std::this_thread::sleep_for(10ms);
    const std::string text = answer_text(*a, id++, r.tool, r.args);
    EXPECT_EQ(text.find("outcome unknown"), std::string::npos) << r.tool << ": " << text;
    EXPECT_NE(read_proc_file(s.project.path() / "src/lib.rs").find(r.on_disk), std::string::npos)
        << r.tool << ": " << text << "\n" << read_proc_file(s.project.path() / "src/lib.rs");
    auto after = testkit::daemons_of(s.home.path());
    ASSERT_EQ(after.size(), 1u) << r.tool;
    EXPECT_NE(*after.begin(), *before.begin()) << r.tool;
  }
  EXPECT_EQ(a->finish().exit_code, 0);
}

TEST(DaemonBackedSession, TheOfficialClientSharesOneDaemonSurvivesItsKillAndLeavesNoProject) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  DaemonHome s;
  const auto r = testkit::run_sdk_script(
      "tests/main/daemon_backed_sdk.mjs",
      {testkit::tessarin_binary().string(), s.project.path().string(), s.home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The context a hook run in `folder` hands its client.
std::string hook_context(const DaemonHome& s, const fs::path& folder, const std::string& event) {
  testkit::ProcessOptions o;
  o.args = {"hook", event};
  o.cwd = folder;
  o.stdin_data = "{}";
  o.env = {{"TESSARIN_HOME", s.home.path().string()}, {"HOME", s.home.path().string()}};
  const auto r = testkit::run_process(testkit::tessarin_binary(), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return r.out;
  return j.value("hookSpecificOutput", nlohmann::json::object()).value("additionalContext", std::string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

// Two sessions in one folder: the later one's discovery files are the
// folder's. The first ending removed them all the same, though the second
// still served, and the hooks there found no sidecar for it; they now stay
// until the session that wrote them ends.
TEST(DaemonBackedSession, TheFirstSessionEndingLeavesTheSecondsDiscoveryFiles) {
  DaemonHome s;
  const fs::path data = s.project.path() / ".tessarin";
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  auto b = start_session(s);
  ASSERT_TRUE(b->wait_for_err("starting daemon-backed MCP server on stdio transport")) << b->err();
  const std::string b_pid = std::to_string(b->pid());
  for (int i = 0; i < 500 && read_text(data / "sidecar.linux.pid") != b_pid; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(read_text(data / "sidecar.linux.pid"), b_pid);
  const std::string session = read_text(data / "sidecar.linux.session");
  ASSERT_FALSE(session.empty());

  auto ra = a->finish();
  EXPECT_EQ(ra.exit_code, 0) << ra.err;
  EXPECT_EQ(read_text(data / "sidecar.linux.pid"), b_pid);
  EXPECT_EQ(read_text(data / "sidecar.linux.session"), session);
  EXPECT_EQ(read_text(data / "sidecar.linux.port"), std::to_string(s.port()));

  auto rb = b->finish();
  EXPECT_EQ(rb.exit_code, 0) << rb.err;
  for (const char* f : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session"})
    EXPECT_FALSE(fs::exists(data / f)) << f;
}


// Two sessions in one folder, the later one ending first: its files had
// replaced the earlier's, and it removed them, so the earlier session's
// hooks found no sidecar while it served on (a local session's hooks have
// no daemon to fall back on). The earlier's files come back instead; a
// daemon-backed and a local pair, and a local session after a
// daemon-backed one.
TEST(DaemonBackedSession, TheLaterSessionEndingGivesTheEarliersDiscoveryFilesBack) {
  struct Case {
    const char* name;
    bool first_daemon;
    bool second_daemon;
  };
  for (const Case& c : {Case{"daemon-backed pair", true, true}, Case{"local pair", false, false},
                        Case{"local after daemon-backed", true, false}}) {
    SCOPED_TRACE(c.name);
    DaemonHome s;
    s.project.write("src/lib.rs", "pub fn alpha() {}\n");
    const fs::path data = s.project.path() / ".tessarin";
    auto pid_written = [&](pid_t pid) {
      for (int i = 0; i < 1000 && read_text(data / "sidecar.linux.pid") != std::to_string(pid); ++i)
        std::this_thread::sleep_for(10ms);
      return read_text(data / "sidecar.linux.pid") == std::to_string(pid);
    };
    auto a = start_session(s, c.first_daemon);
    ASSERT_TRUE(pid_written(a->pid())) << a->err();
    int id = 10;
    ASSERT_NE(ready_answer(*a, id, "get_file_context", {{"path", "src/lib.rs"}}).find("alpha"), std::string::npos);
    std::map<std::string, std::string> first;
    for (const char* f : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session"})
      if (fs::exists(data / f)) first[f] = read_text(data / f);
    // The hook's first request has 50 ms: on a loaded machine a run may fail open.
    auto hook_answers = [&] {
      for (int i = 0; i < 5; ++i)
        if (!hook_context(s, s.project.path(), "session-start").empty()) return true;
      return false;
    };
    ASSERT_TRUE(hook_answers());

    auto b = start_session(s, c.second_daemon);
    ASSERT_TRUE(pid_written(b->pid())) << b->err();
    auto rb = b->finish();
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    for (const char* f : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session"}) {
      if (first.contains(f)) {
        EXPECT_EQ(read_text(data / f), first[f]) << f;
      } else {
        EXPECT_FALSE(fs::exists(data / f)) << f;
      }
    }
    EXPECT_TRUE(hook_answers());

    auto ra = a->finish();
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    for (const char* f : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session"})
      EXPECT_FALSE(fs::exists(data / f)) << f;
  }
}


// index_folder moves the session to a second folder's project: hooks in the
// first folder stop reaching it, a kill -9 of the daemon and the reconnect
// that follows keep it on the second project (one reconnect for two calls
// that failed together), and a move back brings the discovery files back.
TEST(DaemonBackedSession, AMovedSessionStaysMovedAcrossADaemonRestartAndLeavesTheFirstFoldersHooks) {
  DaemonHome s;
  testkit::TempDir second;
  second.write(".git/HEAD", "ref: refs/heads/main\n");
  second.write("src/second_only.rs", "pub fn gamma_only() {}\n");
  const fs::path second_root = fs::canonical(second.path());
  const fs::path data = s.project.path() / ".tessarin";

  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  ASSERT_TRUE(fs::exists(data / "sidecar.linux.session"));
  EXPECT_EQ(answer_text(*a, 2, "index_folder", {{"path", second_root.string()}}), "Indexed 1 files, 1 symbols.");
  for (const char* f : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session"})
    EXPECT_FALSE(fs::exists(data / f)) << f;
  EXPECT_EQ(hook_context(s, s.project.path(), "session-start").find("second_only"), std::string::npos);

  auto first = testkit::daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);
  ::kill(*first.begin(), SIGKILL);
  for (int i = 0; i < 500 && !gone(*first.begin()); ++i) std::this_thread::sleep_for(10ms);
  a->send(call(3, "search_symbols", {{"query", "gamma_only"}}));
  a->send(call(4, "search_symbols", {{"query", "gamma_only"}}));
  for (int i = 0; i < 2; ++i) {
    auto line = a->next_line(120000);
    ASSERT_TRUE(line) << a->err();
    EXPECT_NE(line->find("second_only.rs"), std::string::npos) << *line;
  }
  EXPECT_EQ(occurrences(a->err(), "attempting daemon reconnection"), 1u) << a->err();
  const std::string health = answer_text(*a, 5, "health", nlohmann::json::object());
  EXPECT_NE(health.find("Runtime: mode=daemon_reused_session"), std::string::npos) << health;
  EXPECT_NE(health.find("| project_root=" + second_root.string() + " |"), std::string::npos) << health;
  const auto listed = nlohmann::json::parse(s.projects(), nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed;
  EXPECT_EQ(listed[0]["canonical_root"], second_root.string());
  EXPECT_FALSE(fs::exists(data / "sidecar.linux.session"));

  // Back on the first folder's project: its files name the session again.
  EXPECT_EQ(answer_text(*a, 6, "index_folder", {{"path", s.project.path().string()}}), "Indexed 1 files, 2 symbols.");
  const auto back = nlohmann::json::parse(s.projects(), nullptr, false);
  ASSERT_TRUE(back.is_array() && back.size() == 1) << back;
  const std::string sessions_path = "/v1/projects/" + back[0]["project_id"].get<std::string>() + "/sessions";
  auto sessions = testkit::LoopbackHttp(s.port()).get(sessions_path, "Authorization: Bearer " + s.token() + "\r\n");
  ASSERT_TRUE(sessions);
  const auto listed_sessions = nlohmann::json::parse(sessions->body, nullptr, false);
  ASSERT_TRUE(listed_sessions.is_array() && listed_sessions.size() == 1) << sessions->body;
  EXPECT_EQ(read_text(data / "sidecar.linux.session"), listed_sessions[0]["session_id"].get<std::string>());
  EXPECT_EQ(read_text(data / "sidecar.linux.port"), std::to_string(s.port()));
  EXPECT_EQ(a->finish().exit_code, 0);
  EXPECT_FALSE(fs::exists(data / "sidecar.linux.session"));
}

// TESSARIN_INDEX_FOLDER_RESET is the calling session's: the daemon was
// started by a session without it, and only the session that has it resets.
TEST(DaemonBackedSession, TheIndexFolderResetIsTheCallingSessionsChoice) {
  DaemonHome s;
  auto plain = start_session(s);
  ASSERT_TRUE(plain->wait_for_err("starting daemon-backed MCP server on stdio transport")) << plain->err();
  auto resetting = start_session(s, true, {{"TESSARIN_INDEX_FOLDER_RESET", "1"}});
  ASSERT_TRUE(resetting->wait_for_err("starting daemon-backed MCP server on stdio transport")) << resetting->err();
  ASSERT_EQ(testkit::daemons_of(s.home.path()).size(), 1u);

  s.project.write(".tessarin/index.bin", "not a snapshot");
  const std::string root = fs::canonical(s.project.path()).string();
  EXPECT_EQ(answer_text(*plain, 2, "index_folder", {{"path", root}}), "Indexed 1 files, 2 symbols.");
  EXPECT_TRUE(fs::exists(s.project.path() / ".tessarin/index.bin"));
  const std::string reset = answer_text(*resetting, 2, "index_folder", {{"path", root}});
  const auto lines = testkit::output_lines(reset);
  ASSERT_EQ(lines.size(), 3u) << reset;
  EXPECT_EQ(lines[0], "Indexed 1 files, 2 symbols.");
  EXPECT_EQ(lines[1], "Reset: scope=.tessarin/index.bin,.tessarin/index.bin.tmp | removed=1 | missing=1");
  EXPECT_TRUE(lines[2].starts_with("Runtime: mode=daemon_reused_session | ")) << lines[2];
  EXPECT_NE(lines[2].find("| reset_state=current_project:p"), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("| index_state=index_folder_reset")) << lines[2];
  EXPECT_FALSE(fs::exists(s.project.path() / ".tessarin/index.bin"));
  EXPECT_EQ(resetting->finish().exit_code, 0);
  EXPECT_EQ(plain->finish().exit_code, 0);
}

TEST(DaemonBackedSession, TwoOfficialClientsKeepTheirOwnInventoryAndCountsOverOneSharedIndex) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  DaemonHome s;
  const auto r = testkit::run_sdk_script(
      "tests/main/daemon_session_views_sdk.mjs",
      {testkit::tessarin_binary().string(), s.project.path().string(), s.home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

namespace {

// A stand-in for an older daemon in a process of its own (a session may
// kill it): its /health names `executable`, its own pid and another
// version. Leads its own process group, as a daemon does; killed and
// reaped by pid when the object goes.
class OldDaemonProcess {
 public:
  explicit OldDaemonProcess(const std::string& executable) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::setpgid(0, 0);
      testkit::FakeDaemon fake({"0.0.1", executable, static_cast<std::uint32_t>(::getpid())});
      const std::uint16_t port = fake.port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~OldDaemonProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // Whether it was ended (reaped here), waiting up to `limit`.
  bool ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool reaped_ = false;
};

// A plain HTTP server on 127.0.0.1 that is no daemon: every request gets a
// 200 with a body a daemon would never send, and every byte received is kept.
class PlainServer {
 public:
  PlainServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        received_ += request;
      }
      const std::string body = R"({"status":"ok","service":"something else"})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string received_;
};

}  // namespace

// A daemon found and compatible whose open of the project fails (refused
// here; killed while it loads the project in the field): the session serves
// locally, as it says. Its first tool call went to the caller's session all
// the same, which had never been opened and had no client, and the session
// died of a null dereference (SIGSEGV in a release build) before answering.
TEST(DaemonBackedSession, AnOpenTheDaemonFailsLeavesTheSessionAnsweringLocally) {
  testkit::FakeDaemon fake({daemon::current_build_identity().daemon_version, "unknown",
                            static_cast<std::uint32_t>(::getpid())});
  fake.open_status = 500;
  DaemonHome s;
  s.home.write("daemon.linux.port", std::to_string(fake.port()));
  s.home.write("daemon.linux.pid", std::to_string(::getpid()));
  s.home.write("daemon.linux.token", "tok-1");
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("daemon session open failed, serving locally")) << a->err();
  int id = 10;
  for (const std::string tool : {"get_file_context", "search_symbols"}) {
    const nlohmann::json args = tool == "get_file_context" ? nlohmann::json{{"path", "src/lib.rs"}}
                                                            : nlohmann::json{{"query", "alpha"}};
    EXPECT_NE(ready_answer(*a, id, tool, args).find("alpha"), std::string::npos) << tool << "\n" << a->err();
  }
  EXPECT_EQ(fake.requests_to("/v1/sessions/open").size(), 1u);
  const auto r = a->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(DaemonBackedSession, AnIncompatibleDaemonIsStoppedWhenItIsOursAndLeftWhenNot) {
  struct Case {
    const char* what;
    std::string executable;  // what its /health names
    bool stopped;
  };
  const std::string ours = fs::canonical(testkit::tessarin_binary()).filename().string();
  const Case cases[] = {
      {"our executable's name elsewhere", "/opt/old-release/bin/" + ours, true},
      {"another program", "/opt/other/bin/some-other-server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OldDaemonProcess old(c.executable);
    ASSERT_GT(old.pid(), 0);
    ASSERT_NE(old.port(), 0);
    DaemonHome s;
    s.home.write("daemon.linux.port", std::to_string(old.port()));
    s.home.write("daemon.linux.pid", std::to_string(old.pid()));
    s.home.write("daemon.linux.token", "old-token");

    auto a = start_session(s);
    ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
    EXPECT_NE(a->err().find("recorded tessarin daemon is incompatible with the current executable"),
              std::string::npos)
        << a->err();
    EXPECT_EQ(old.ended(5s), c.stopped);
    if (!c.stopped) {
      EXPECT_NE(a->err().find("not terminating incompatible tessarin daemon because pid ownership/executable safety "
                              "checks failed"),
                std::string::npos)
          << a->err();
      auto health = testkit::LoopbackHttp(old.port()).get("/health");
      ASSERT_TRUE(health);
      EXPECT_NE(health->body.find("\"daemon_version\":\"0.0.1\""), std::string::npos);
    }
    // Either way a daemon of this build took over the files and answers.
    auto started = testkit::daemons_of(s.home.path());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(s.port(), old.port());
    EXPECT_NE(s.token(), "old-token");
    int id = 2;
    EXPECT_NE(ready_answer(*a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
    EXPECT_EQ(a->finish().exit_code, 0);
  }
}

TEST(DaemonBackedSession, AStalePortFileNamingAnotherServerGetsNoTokenAndANewDaemonStarts) {
  PlainServer other;
  ASSERT_NE(other.port(), 0);
  DaemonHome s;
  s.home.write("daemon.linux.port", std::to_string(other.port()));
  s.home.write("daemon.linux.token", "stale-secret-token");

  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  int id = 2;
  EXPECT_NE(ready_answer(*a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  EXPECT_EQ(testkit::daemons_of(s.home.path()).size(), 1u);
  EXPECT_NE(s.port(), other.port());
  EXPECT_EQ(a->finish().exit_code, 0);

  // It was asked for /health, and only that, without a token.
  const std::string seen = other.received();
  EXPECT_NE(seen.find("GET /health HTTP/1.1\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/v1/"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("uthorization"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("stale-secret-token"), std::string::npos) << seen;
}

// A killed daemon's record whose pid now runs another folder's daemon of
// the same executable, with nothing listening on the recorded port: the
// record is stale, so the session starts this folder's own daemon instead
// of answering locally, and the other daemon is left alone.
TEST(DaemonBackedSession, ARecordWhosePidNowRunsAnotherFoldersDaemonGivesWayToANewDaemon) {
  DaemonHome other;
  auto b = start_session(other);
  ASSERT_TRUE(b->wait_for_err("starting daemon-backed MCP server on stdio transport")) << b->err();
  const std::set<pid_t> others = testkit::daemons_of(other.home.path());
  ASSERT_EQ(others.size(), 1u);
  const pid_t other_daemon = *others.begin();

  DaemonHome s;
  s.home.write("daemon.linux.port", "1");  // nothing listens there
  s.home.write("daemon.linux.pid", std::to_string(other_daemon));
  s.home.write("daemon.linux.token", "stale-token");
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  int id = 2;
  EXPECT_NE(ready_answer(*a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  const std::set<pid_t> own = testkit::daemons_of(s.home.path());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(*own.begin(), other_daemon);
  EXPECT_NE(s.port(), 1);
  EXPECT_FALSE(gone(other_daemon));
  EXPECT_EQ(a->finish().exit_code, 0);
  EXPECT_EQ(b->finish().exit_code, 0);
}

// The heartbeat keeps its real schedule (15 s, not configurable): the
// session's last-seen time in the daemon's own listing stays at the open
// until the first beat, which lands 15 s after it (an early beat would
// show a second or two after the open).
TEST(DaemonBackedSession, TheFirstHeartbeatReachesTheDaemonFifteenSecondsAfterTheOpen) {
  DaemonHome s;
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  const auto started = std::chrono::steady_clock::now();
  const auto listed = nlohmann::json::parse(s.projects(), nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed;
  const std::string sessions_path = "/v1/projects/" + listed[0]["project_id"].get<std::string>() + "/sessions";
  const auto session = [&]() -> nlohmann::json {
    auto answer = testkit::LoopbackHttp(s.port()).get(sessions_path, "Authorization: Bearer " + s.token() + "\r\n");
    auto j = nlohmann::json::parse(answer ? answer->body : "", nullptr, false);
    return j.is_array() && j.size() == 1 ? j[0] : nlohmann::json();
  };
  const nlohmann::json first = session();
  ASSERT_TRUE(first.contains("last_seen_at_unix_secs")) << first;
  const auto opened = first["opened_at_unix_secs"].get<std::uint64_t>();
  EXPECT_EQ(first["last_seen_at_unix_secs"].get<std::uint64_t>(), opened);

  nlohmann::json now = first;
  while (now["last_seen_at_unix_secs"] == first["last_seen_at_unix_secs"] &&
         std::chrono::steady_clock::now() - started < 40s) {
    std::this_thread::sleep_for(200ms);
    now = session();
    ASSERT_TRUE(now.contains("last_seen_at_unix_secs")) << now;
  }
  const auto seen = now["last_seen_at_unix_secs"].get<std::uint64_t>();
  EXPECT_GE(seen, opened + 15) << now;
  EXPECT_LE(seen, opened + 17) << now;
  EXPECT_EQ(now["session_id"], first["session_id"]);
  EXPECT_EQ(a->finish().exit_code, 0);
}

// A daemon that stops answering (stopped, not gone: its port still takes
// connections) holds a session's end no longer than a call's deadline: once
// its stdin closes the session exits on its own, not after the HTTP client's
// minute.
TEST(DaemonBackedSession, ASessionEndsPromptlyWhenTheDaemonNoLongerAnswers) {
  DaemonHome s;
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  int id = 2;
  ASSERT_NE(ready_answer(*a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  std::ifstream pid_file(s.home.path() / "daemon.linux.pid");
  long recorded = 0;
  pid_file >> recorded;
  const auto daemons = testkit::daemons_of(s.home.path());
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(static_cast<pid_t>(recorded), *daemons.begin());
  const pid_t daemon = *daemons.begin();
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};
  // Killed (exit code -1) when still running after the bound.
  auto r = a->finish(20000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

namespace {

// A server of another user (uid 65534) listening on `host`:`port`, as a
// local user who takes a dead daemon's port would: every byte it receives
// comes back here, and each request gets a 200 with a canned body. Only
// root can make one; killed and reaped by pid when the object goes.
class ForeignListener {
 public:
  ForeignListener(const char* host, std::uint16_t port) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(bytes_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's but its own two pipes: a session's stdin
      // held open here would never see its end.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != ready[1] && fd != bytes_[1]) ::close(fd);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(1);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a.sin_addr);
      // The dead daemon's side of a connection the client has not closed
      // holds the port until the client next writes on it (its heartbeat).
      int bound = -1;
      for (int i = 0; i < 1500 && bound != 0; ++i) {
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (bound != 0) ::usleep(20000);
      }
      if (bound != 0 || ::listen(fd, 64) != 0) {
        const char why = static_cast<char>(errno);
        (void)!::write(ready[1], &why, 1);
        ::_exit(1);
      }
      const char ok = 1;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          (void)!::write(bytes_[1], buf, static_cast<std::size_t>(n));
          static const char reply[] =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
              "{\"canned\":true}";
          (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(bytes_[1]);
    char ok = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::fcntl(bytes_[0], F_SETFL, O_NONBLOCK);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(bytes_[0]);
  }
  bool listening() const { return listening_; }
  std::string received() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(bytes_[0], buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  pid_t pid_ = -1;
  int bytes_[2] = {-1, -1};
  bool listening_ = false;
  std::string received_;
};

void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
}

testkit::ProcessResult run_read_hook(const DaemonHome& s) {
  testkit::ProcessOptions o = s.options();
  o.args = {"hook", "read"};
  o.stdin_data = nlohmann::json{{"tool_name", "Read"},
                                {"tool_input", {{"file_path", (s.project.path() / "src/lib.rs").string()}}},
                                {"cwd", s.project.path().string()}}
                     .dump();
  o.timeout_ms = 20000;
  return testkit::run_process(testkit::tessarin_binary(), o);
}

}  // namespace

// Another user binds the port of a daemon killed under a live session (once
// the session's heartbeat freed it). A hook in the project and the session's
// next call (on a fresh connection once its idle one aged out) connect
// there; not one byte goes out, the call reconnects to a new daemon of ours
// and answers.
TEST(DaemonTrust, AForeignListenerOnADeadDaemonsPortGetsNoTokenAndNoToolCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
  DaemonHome s;
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  int id = 2;
  const std::string expected = ready_answer(*a, id, "search_symbols", {{"query", "alpha"}});
  ASSERT_NE(expected.find("alpha"), std::string::npos) << expected;
  const std::uint16_t port = s.port();
  const std::string token = s.token();
  const auto first = testkit::daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);
  kill_and_wait(*first.begin());
  const auto killed = std::chrono::steady_clock::now();
  ForeignListener foreign("127.0.0.1", port);
  ASSERT_TRUE(foreign.listening());

  const auto hook = run_read_hook(s);
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  EXPECT_EQ(foreign.received(), "");

  // Past the client's idle reuse limit (and the first heartbeat), so the
  // call opens a new connection.
  std::this_thread::sleep_until(killed + 21s);
  EXPECT_EQ(answer_text(*a, id++, "search_symbols", {{"query", "alpha"}}), expected);
  const std::string seen = foreign.received();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(seen.find(token), std::string::npos);
  EXPECT_TRUE(a->wait_for_err("daemon reconnected successfully", 1000)) << a->err();
  const auto now = testkit::daemons_of(s.home.path());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(*now.begin(), *first.begin());
  EXPECT_NE(s.port(), port);
  EXPECT_EQ(a->finish().exit_code, 0);
}

// Another user listening on 127.0.0.2 with the daemon's port number changes
// nothing for the daemon on 127.0.0.1: three more sessions use it.
TEST(DaemonTrust, AListenerOfTheSamePortOnAnotherAddressLeavesTheOneDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
  DaemonHome s;
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  const auto first = testkit::daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);
  ForeignListener foreign("127.0.0.2", s.port());
  ASSERT_TRUE(foreign.listening());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto b = start_session(s);
    EXPECT_TRUE(b->wait_for_err("starting daemon-backed MCP server on stdio transport")) << b->err();
    EXPECT_EQ(b->err().find("spawning new daemon"), std::string::npos) << b->err();
    EXPECT_EQ(testkit::daemons_of(s.home.path()), first);
    EXPECT_EQ(b->finish().exit_code, 0);
  }
  EXPECT_TRUE(fs::exists(s.home.path() / "daemon.linux.port"));
  const auto ended = a->finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// A per-user folder others may write is refused with its name, and the
// session answers from its own index; planted links in a private one are
// neither read nor written through.
TEST(DaemonTrust, AnUnsafeHomeIsRefusedAndPlantedLinksAreNotFollowed) {
  {
    DaemonHome s;
    fs::permissions(s.home.path(), fs::perms::group_write | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::add);
    auto a = start_session(s);
    ASSERT_TRUE(a->wait_for_err("falling back to local mode")) << a->err();
    EXPECT_NE(a->err().find("refusing tessarin data dir " + s.home.path().string() +
                            ": it is writable by group or others (mode 0775)"),
              std::string::npos)
        << a->err();
    int id = 2;
    EXPECT_NE(ready_answer(*a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
    EXPECT_TRUE(testkit::daemons_of(s.home.path()).empty());
    EXPECT_FALSE(fs::exists(s.home.path() / "daemon.linux.port"));
    EXPECT_EQ(a->finish().exit_code, 0);
  }
  {
    DaemonHome s;
    testkit::TempDir elsewhere;
    const fs::path victim = elsewhere.write("victim", "victim-secret\n");
    fs::create_symlink(victim, s.home.path() / "versions.json.tmp");
    fs::create_symlink(victim, s.home.path() / "daemon.linux.token");
    PlainServer other;
    ASSERT_NE(other.port(), 0);
    s.home.write("daemon.linux.port", std::to_string(other.port()));

    // The hook, with no sidecar, asks the recorded daemon: no bearer from the link.
    const auto hook = run_read_hook(s);
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(other.received().find("victim-secret"), std::string::npos) << other.received();
    // A local session records its version beside the link, not through it.
    auto local = start_session(s, false);
    int id = 2;
    EXPECT_NE(ready_answer(*local, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
    EXPECT_EQ(local->finish().exit_code, 0);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim-secret\n");
    EXPECT_TRUE(fs::is_symlink(s.home.path() / "versions.json.tmp"));
    for (const auto& entry : fs::directory_iterator(s.home.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".") && name.ends_with(".tmp")) << name;
    }
  }
}

namespace {

std::unique_ptr<testkit::LineProcess> start_session_of(const fs::path& exe, const testkit::ProcessOptions& o) {
  auto p = std::make_unique<testkit::LineProcess>(exe, o);
  EXPECT_TRUE(p->started());
  p->send(kInitialize);
  EXPECT_TRUE(p->next_line().has_value());
  p->send(kInitialized);
  return p;
}

// `to` as a file of its own with `from`'s bytes: a link when the folders
// share a file system, else a copy.
void place_build(const fs::path& from, const fs::path& to, bool distinct) {
  std::error_code ec;
  if (!distinct) fs::create_hard_link(from, to, ec);
  if (distinct || ec) fs::copy_file(from, to);
}

}  // namespace

// A reinstall renames a new build onto the binary's path under two running
// sessions and stops their daemon: both reconnect to one new daemon started
// from the install's path, and neither falls back to an index of its own.
TEST(DaemonLifecycle, ABuildRenamedOntoTheBinaryMovesBothSessionsToOneNewDaemon) {
  DaemonHome s;
  testkit::TempDir bin;
  const fs::path exe = bin.path() / "tessarin";
  place_build(testkit::tessarin_binary(), exe, true);
  auto a = start_session_of(exe, s.options());
  auto b = start_session_of(exe, s.options());
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  ASSERT_TRUE(b->wait_for_err("starting daemon-backed MCP server on stdio transport")) << b->err();
  const auto first = testkit::daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);

  place_build(testkit::tessarin_binary(), bin.path() / "tessarin.new", false);
  fs::rename(bin.path() / "tessarin.new", exe);
  kill_and_wait(*first.begin());

  int id = 2;
  EXPECT_NE(answer_text(*a, id++, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  EXPECT_NE(answer_text(*b, id++, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  const auto now = testkit::daemons_of(s.home.path());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(*now.begin(), *first.begin());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*now.begin()) + "/exe", ec), exe);
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_TRUE(p->wait_for_err("daemon reconnected successfully", 1000)) << p->err();
    EXPECT_EQ(p->err().find("falling back to local"), std::string::npos) << p->err();
    EXPECT_EQ(p->err().find("(deleted)"), std::string::npos) << p->err();
  }
  EXPECT_EQ(a->finish().exit_code, 0);
  EXPECT_EQ(b->finish().exit_code, 0);
}

// A daemon that refuses its bind ends at once; the starting session tells
// why in its fallback line without waiting out the readiness wait.
TEST(DaemonLifecycle, ARefusedBindsReasonReachesTheFallbackLineAtOnce) {
  struct Case {
    const char* bind;
    const char* reason;
  };
  const Case cases[] = {
      {"", "TESSARIN_DAEMON_BIND must not be empty"},
      {"0.0.0.0",
       "refusing non-loopback daemon bind '0.0.0.0'; set TESSARIN_DAEMON_ALLOW_NON_LOOPBACK=1 to allow it explicitly"},
      // Loopback hosts that clients, dialling 127.0.0.1, would never reach.
      {"::1", "refusing daemon bind '::1': clients connect to 127.0.0.1 only"},
      {"127.0.0.2", "refusing daemon bind '127.0.0.2': clients connect to 127.0.0.1 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    DaemonHome s;
    testkit::ProcessOptions o = s.options();
    o.env["TESSARIN_DAEMON_BIND"] = c.bind;
    o.unset_env = {"TESSARIN_DAEMON_ALLOW_NON_LOOPBACK"};
    const auto started = std::chrono::steady_clock::now();
    auto a = start_session_of(testkit::tessarin_binary(), o);
    ASSERT_TRUE(a->wait_for_err("falling back to local mode")) << a->err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_NE(a->err().find(std::string("daemon-backed startup failed, falling back to local mode: tessarin daemon "
                                        "exited during start-up: ") +
                            c.reason),
              std::string::npos)
        << a->err();
    EXPECT_TRUE(testkit::daemons_of(s.home.path()).empty());
    EXPECT_EQ(a->finish().exit_code, 0);
  }
}

// A listener on the recorded port that never answers costs the start one
// deadline of 10 s, not one per probe.
TEST(DaemonLifecycle, ASilentListenerOnTheRecordedPortHoldsTheStartTenSecondsAtMost) {
  DaemonHome s;
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  s.home.write("daemon.linux.port", std::to_string(ntohs(addr.sin_port)));

  // What the instrumented binary takes to answer without any daemon.
  const auto time_to_answer = [&](bool daemon) {
    const auto started = std::chrono::steady_clock::now();
    testkit::LineProcess p(testkit::tessarin_binary(), s.options(daemon));
    EXPECT_TRUE(p.started());
    p.send(kInitialize);
    EXPECT_TRUE(p.next_line(60000).has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(p.finish().exit_code, 0);
    return took;
  };
  const auto alone = time_to_answer(false);
  EXPECT_LT(time_to_answer(true) - alone, 11s);
  ::close(silent);
}

// A second install (another executable name) cannot use the first one's
// daemon and starts its own, which takes the runtime files over. The first
// daemon serves its session on, and ends itself once that session closes.
TEST(DaemonLifecycle, ADaemonWhoseFilesAnotherInstallTookOverEndsWithItsLastSession) {
  DaemonHome s;
  testkit::TempDir other;
  const fs::path second = other.path() / "tessarin-second";
  place_build(testkit::tessarin_binary(), second, false);
  auto a = start_session(s);
  ASSERT_TRUE(a->wait_for_err("starting daemon-backed MCP server on stdio transport")) << a->err();
  const auto first = testkit::daemons_of(s.home.path());
  ASSERT_EQ(first.size(), 1u);

  auto b = start_session_of(second, s.options());
  ASSERT_TRUE(b->wait_for_err("starting daemon-backed MCP server on stdio transport")) << b->err();
  auto both = testkit::daemons_of(s.home.path());
  ASSERT_EQ(both.size(), 2u);
  int id = 2;
  EXPECT_NE(ready_answer(*a, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);

  EXPECT_EQ(a->finish().exit_code, 0);
  for (int i = 0; i < 1500 && !gone(*first.begin()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(*first.begin()));
  both.erase(*first.begin());
  EXPECT_EQ(testkit::daemons_of(s.home.path()), both);
  EXPECT_NE(ready_answer(*b, id, "search_symbols", {{"query", "alpha"}}).find("alpha"), std::string::npos);
  EXPECT_EQ(b->finish().exit_code, 0);
}
