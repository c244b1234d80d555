// The registry through the built `tessarin daemon`: a temporary per-user
// folder, a fixed token, a small HTTP client on 127.0.0.1, git fixtures, and
// every process ended by its pid.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the built daemon as a child process and talks to it over plain sockets, checking status
// codes and often the exact text of the answers. Daemon starts the process, waits until its port
// file leads to a live health answer and stops it when the test's scope ends; http() carries one
// request per connection. The tests open and close sessions singly, all at once and in competing
// loops, and some compare the registry with what /proc shows: inotify descriptors for watchers,
// thread names for pools. Several helpers report failure by value (status 0, port 0, counts of
// -1), so callers must check.
constexpr const char* kToken = "registry-test-token";

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request on its own connection, read to EOF (Connection: close).
HttpReply http(int port, const std::string& method, const std::string& path, const std::string& body = "",
               bool with_token = true, const std::string& token = kToken) {
  // Status 0 is what each early return hands back, so a refused connection and an answer without a
  // full head look the same to the caller.
  HttpReply out;
  // Close-on-exec keeps this connection out of processes that a test spawns while a request is
  // open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  if (with_token) req += fmt::format("Authorization: Bearer {}\r\n", token);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  std::size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a connection the daemon has closed into an error instead of a SIGPIPE
    // that would end the test. After a failed send the code still reads, since the daemon may have
    // answered before taking the whole request.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  char buf[16384];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet second only leads back to the deadline check, so a slow answer has up to 120 s while
    // a dead connection cannot block for good.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 200 OK" has its code at offsets 9 to 11, hence at least 12
  // bytes and substr(9, 3). The body is what follows the blank line, taken as sent with no chunked
  // decoding.
  if (raw.size() < 12 || head_end == std::string::npos) return out;
  out.status = std::stoi(raw.substr(9, 3));
  out.body = raw.substr(head_end + 4);
  return out;
}

// Without a pid the field is left out altogether rather than sent as null.
std::string open_body(const std::string& root, std::optional<std::uint32_t> pid = std::nullopt) {
  json j = {{"project_root", root}, {"client_name", "mcp-stdio"}};
  if (pid) j["pid"] = *pid;
  return j.dump();
}

// inotify instances the process holds.
int inotify_count(int pid) {
  int n = 0;
  // With an error code a missing /proc folder gives an empty walk, so a process that has ended
  // counts 0 instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    // A descriptor may close between the listing and this read; the empty link target then just
    // does not match.
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Polls every 20 ms and returns at the first true, so a predicate with a side effect, like the
// waitpid in stop(), is not run again after it succeeds. The last call after the deadline means
// the predicate runs at least once, even with a limit of zero.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The built daemon with its own per-user folder; stderr drained all along,
// SIGTERM (then SIGKILL) by pid at the end.
class Daemon {
 public:
  // `as_uid`: run as that user (through setpriv, as root), in a per-user
  // folder it owns.
  explicit Daemon(const fs::path& home, std::optional<unsigned> as_uid = std::nullopt) : home_(home) {
    fs::create_directories(home_);
    testkit::ProcessOptions opts;
    opts.args = {"daemon"};
    fs::path exe = testkit::tessarin_binary();
    if (as_uid) {
      const std::string id = std::to_string(*as_uid);
      // The folder must belong to the target user before the daemon starts, or it could not write
      // its port file there.
      EXPECT_EQ(::chown(home_.c_str(), *as_uid, *as_uid), 0);
      // setpriv changes the ids and then executes the daemon in its own place, so child_.pid is
      // still the daemon's pid for signals and /proc.
      opts.args = {"--reuid", id, "--regid", id, "--clear-groups", exe.string(), "daemon"};
      exe = "/usr/bin/setpriv";
    }
    opts.env = {{"TESSARIN_HOME", home_.string()},
                {"TESSARIN_DAEMON_AUTH_TOKEN", kToken},
                {"SPDLOG_LEVEL", "warn"}};
    // Bind settings from the caller's environment would otherwise reach the daemon, while http()
    // connects only to 127.0.0.1.
    opts.unset_env = {"TESSARIN_DAEMON_BIND", "TESSARIN_DAEMON_ALLOW_NON_LOOPBACK"};
    child_ = testkit::spawn_process(exe, opts);
    if (child_.in_fd >= 0) ::close(child_.in_fd);
    if (child_.out_fd >= 0) ::close(child_.out_fd);
    // Reads stderr all the time, as a full pipe would block the daemon in a write. The read is
    // done outside the lock, so err() waits at most for an append.
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(child_.err_fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
    const fs::path port_file = home_ / "daemon.linux.port";
    eventually(
        [&] {
          std::ifstream in(port_file);
          int p = 0;
          // A number in the file is not enough; port_ is set only when a daemon answers there. If
          // that does not happen in 60 s it stays 0, which the tests check first.
          if (in >> p && p > 0 && http(p, "GET", "/health", "", false).status == 200) port_ = p;
          return port_ > 0;
        },
        std::chrono::seconds(60));
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int port() const { return port_; }
  int pid() const { return child_.pid; }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // May be called more than once: the pid, the thread and the descriptor are each marked as done,
  // so the destructor can follow an explicit stop.
  void stop() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      int status = 0;
      // WNOHANG makes each poll return at once; the call that returns the pid also reaps the
      // child. After 20 s without an end the process is killed and waited for.
      bool ended = eventually([&] { return ::waitpid(child_.pid, &status, WNOHANG) == child_.pid; },
                              std::chrono::seconds(20));
      if (!ended) {
        ::kill(child_.pid, SIGKILL);
        ::waitpid(child_.pid, &status, 0);
      }
      child_.pid = -1;
    }
    // The reader leaves its loop when the pipe reaches its end, which comes after the process has
    // gone, so the join stands below the wait. The descriptor is closed last, as the reader uses
    // it until then.
    if (drain_.joinable()) drain_.join();
    if (child_.err_fd >= 0) ::close(child_.err_fd);
    child_.err_fd = -1;
  }

 private:
  fs::path home_;
  testkit::Spawned child_;
  std::thread drain_;
  // Guards err_, which the reader thread appends to while a test may ask for it.
  std::mutex mu_;
  std::string err_;
  int port_ = 0;
};

// A git checkout of a few source files.
fs::path make_checkout(const testkit::TempDir& tmp, const std::string& name) {
  testkit::GitRepo repo(tmp.path() / name);
  repo.commit_files({{"src/lib.rs", "pub fn alpha() {}\npub fn beta(x: u32) -> u32 { x }\n"},
                     {"app/main.py", "def main():\n    return 2\n\nclass Tool:\n    def run(self):\n        pass\n"},
                     {"web/index.ts", "export function render(): number { return 1; }\n"},
                     {"README.md", "# Title\n\n## Usage\n"}},
                    "first", 1'700'000'000);
  // Canonical, so that tests can compare it as text with the canonical_root the daemon reports.
  return fs::canonical(repo.dir());
}

// Files and symbols as a local session's health tool reports them.
std::pair<long, long> local_health_counts(const fs::path& root) {
  testkit::ProcessOptions opts;
  opts.cwd = root;
  // Keeps this process from using a daemon, so its counts come from a separate index and can serve
  // as a reference.
  opts.env = {{"TESSARIN_NO_DAEMON", "1"}};
  testkit::LineProcess p(testkit::tessarin_binary(), opts);
  EXPECT_TRUE(p.started());
  p.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  // The protocol wants the initialize answer taken before the initialized notification is sent;
  // the notification gets no answer, so no line is read for it.
  p.next_line();
  p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Stays at -1 when the index is not ready within 60 s or the process ends, which fails the
  // caller's check for more than 0 files.
  std::pair<long, long> counts{-1, -1};
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Id 1 went to initialize, so the polls count up from 2 and each request has its own id.
  for (int id = 2; Clock::now() < deadline; ++id) {
    p.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"health","arguments":{{}}}}}})", id));
    auto line = p.next_line();
    if (!line) break;
    const std::string text = json::parse(*line)["result"]["content"][0]["text"].get<std::string>();
    if (text.rfind("Status: Ready\n", 0) == 0) {
      std::sscanf(text.c_str(), "Status: Ready\nFiles:  %ld indexed", &counts.first);
      const auto sym = text.find("\nSymbols: ");
      // The marker is 10 characters long with its newline and blank; stol reads the digits behind
      // it and stops at the first other character.
      if (sym != std::string::npos) counts.second = std::stol(text.substr(sym + 10));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  p.finish();
  return counts;
}

// The process's indexing and search pool threads, by the names they give themselves.
int pool_thread_count(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    // Linux keeps at most 15 characters of a thread name. Each prefix here is exactly that long,
    // so a longer name still matches in its cut form, and a thread matches at most one.
    for (const char* prefix : {"tessarin-index-", "tessarin-search", "tessarin-struct", "tessarin-rebuil"})
      if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A search through the session until the index has loaded; the answer's text.
std::string search_once_loaded(int port, const std::string& session_id, const std::string& query) {
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    text = http(port, "POST", "/v1/sessions/" + session_id + "/tools/search_text", json({{"query", query}}).dump()).body;
    // Both spellings of the loading notice mean another try. An empty body, as from a failed
    // request, ends the loop as well, and the last text is returned when time runs out.
    if (text.find("loading") == std::string::npos && text.find("Loading") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

class DaemonRegistryE2e : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it outlives the Daemon each test creates in its body.
  testkit::TempDir tmp_;
};

TEST_F(DaemonRegistryE2e, OpenListHealthHeartbeatClose) {
  const fs::path root = make_checkout(tmp_, "checkout");
  fs::create_directory_symlink(root, tmp_.path() / "via-link");
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();

  auto first = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string(), 4242));
  ASSERT_EQ(first.status, 200) << first.body;
  const json a = json::parse(first.body);
  const std::string project_id = a["project_id"];
  // Compared as text because the order of the keys is part of the check and parsing would lose it.
  EXPECT_EQ(first.body, fmt::format(R"({{"project_id":"{}","session_id":"session-1","project_name":"checkout",)"
                                    R"("canonical_root":"{}","session_count":1}})",
                                    project_id, root.string()));
  EXPECT_EQ(project_id.rfind("project-", 0), 0u);
  // 8 characters of "project-" and 64 after it.
  EXPECT_EQ(project_id.size(), 72u);

  // Three spellings of the same folder: one project.
  const std::string spellings[] = {(tmp_.path() / "via-link").string(), (root / ".").string(),
                                   (root / ".." / "checkout").string()};
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    auto r = http(d.port(), "POST", "/v1/sessions/open", open_body(spellings[i]));
    ASSERT_EQ(r.status, 200) << spellings[i] << ": " << r.body;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["project_id"], project_id);
    // session-1 is taken by the first open, so i = 0 expects session-2 and a count of 2; after the
    // three spellings the count is 4.
    EXPECT_EQ(j["session_id"], fmt::format("session-{}", i + 2));
    EXPECT_EQ(j["session_count"], i + 2);
    EXPECT_EQ(j["canonical_root"], root.string());
  }

  auto projects = http(d.port(), "GET", "/v1/projects");
  ASSERT_EQ(projects.status, 200);
  const json list = json::parse(projects.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_id"], project_id);
  EXPECT_EQ(list[0]["session_count"], 4);
  EXPECT_EQ(list[0]["canonical_root"], root.string());

  auto health = http(d.port(), "GET", "/v1/projects/" + project_id + "/health");
  ASSERT_EQ(health.status, 200);
  const json h = json::parse(health.body);
  const auto [files, symbols] = local_health_counts(root);
  EXPECT_GT(files, 0);
  EXPECT_EQ(h["file_count"], files) << health.body;
  EXPECT_EQ(h["symbol_count"], symbols) << health.body;
  EXPECT_EQ(h["index_state"], "Ready");
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys; the order on the wire is checked by text.
  EXPECT_EQ(health.body.find(R"({"project_id":)"), 0u);
  EXPECT_NE(health.body.find(R"(,"file_count":)"), std::string::npos);

  auto sessions = http(d.port(), "GET", "/v1/projects/" + project_id + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  const json s = json::parse(sessions.body);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0]["session_id"], "session-1");
  EXPECT_EQ(s[0]["pid"], 4242);
  EXPECT_TRUE(s[1]["pid"].is_null());

  auto beat = http(d.port(), "POST", "/v1/sessions/session-1/heartbeat");
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, R"({"session_id":"session-1","known_session":true})");
  // An unknown session is no error here; the answer says so in known_session.
  EXPECT_EQ(http(d.port(), "POST", "/v1/sessions/session-99/heartbeat").body,
            R"({"session_id":"session-99","known_session":false})");

  // Each close answers with what is left: 4 - i gives 3, 2 and 1. The project goes only with the
  // fourth close below.
  for (int i = 1; i <= 3; ++i) {
    auto closed = http(d.port(), "DELETE", fmt::format("/v1/sessions/session-{}", i));
    ASSERT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, fmt::format(R"({{"session_id":"session-{}","project_id":"{}","remaining_sessions":{},)"
                                       R"("project_removed":false}})",
                                       i, project_id, 4 - i));
  }
  auto last = http(d.port(), "DELETE", "/v1/sessions/session-4");
  EXPECT_EQ(last.body, fmt::format(R"({{"session_id":"session-4","project_id":"{}","remaining_sessions":0,)"
                                   R"("project_removed":true}})",
                                   project_id));
  EXPECT_EQ(http(d.port(), "DELETE", "/v1/sessions/session-4").status, 404);
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects").body, "[]");
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects/" + project_id + "/health").status, 404);
}

// A folder the daemon's user may enter but not list loaded as an empty
// project: the open answered 200 and index_folder "Indexed 0 files", and
// the session was served that empty project as if it were the folder. As
// root the daemon runs as uid 65534 beside a folder only root may read.
TEST_F(DaemonRegistryE2e, AFolderItsUserCannotListIsNotOpened) {
  // Permission bits do not hold root back, so a daemon run as root could list the locked folder
  // and the test would show nothing.
  const bool as_root = ::geteuid() == 0;
  if (as_root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to act as another user";
  const unsigned uid = as_root ? 65534u : ::geteuid();
  // Lets the other user pass through the temporary folder to the folders below it.
  fs::permissions(tmp_.path(), fs::perms(0755));
  const fs::path readable = tmp_.path() / "readable";
  tmp_.write("readable/a.py", "def visible():\n    pass\n");
  const fs::path locked = tmp_.path() / "locked";
  tmp_.write("locked/s.py", "def hidden():\n    pass\n");
  for (const fs::path& p : {readable, readable / "a.py"}) ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
  // As root, the folder stays root's and mode 0700 shuts uid 65534 out; otherwise the daemon runs
  // as the folder's owner and only an empty mode stops it.
  fs::permissions(locked, as_root ? fs::perms(0700) : fs::perms::none);
  struct Restore {
    fs::path dir;
    // Gives the mode back even when a failed ASSERT returns early, so the temporary folder can be
    // removed. Declared before the daemon, it runs after the daemon has stopped.
    ~Restore() { fs::permissions(dir, fs::perms(0700)); }
  } restore{locked};
  Daemon d(tmp_.path() / "home", as_root ? std::optional<unsigned>(uid) : std::nullopt);
  ASSERT_GT(d.port(), 0) << d.err();

  const std::string refusal = "failed to load project index for " + locked.string();
  const auto refused = http(d.port(), "POST", "/v1/sessions/open", open_body(locked.string()));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, refusal);
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects").body, "[]");

  const auto opened = http(d.port(), "POST", "/v1/sessions/open", open_body(readable.string()));
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = json::parse(opened.body)["session_id"];
  const auto moved = http(d.port(), "POST", "/v1/sessions/" + session + "/tools/index_folder",
                          json({{"path", locked.string()}}).dump());
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(moved.body, refusal);
  // The session stays on the project it had.
  const json listed = json::parse(http(d.port(), "GET", "/v1/projects").body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["canonical_root"], readable.string());
  // A search through the session proves the old project is still served, not merely listed.
  EXPECT_NE(search_once_loaded(d.port(), session, "visible").find("a.py"), std::string::npos);
  EXPECT_EQ(http(d.port(), "DELETE", "/v1/sessions/" + session).status, 200);
}

// Heads and bodies are read before the token is checked, so another user
// of the machine (uid 65534 here, root only) could make the daemon hold
// its whole read budget with stalled requests, and got /health answered.
// Its connections are closed unanswered; this user's are served as before.
TEST_F(DaemonRegistryE2e, AnotherUsersProcessIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs setpriv and python3";
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();
  // Sends the request (a head left open when it has no blank line) and
  // prints what came back before the daemon closed, "-" for nothing.
  const char* script =
      "import socket, sys\n"
      "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)\n"
      "try:\n"
      "    c.sendall(sys.argv[2].encode())\n"
      "except OSError:\n"
      "    pass\n"
      "got = b''\n"
      "try:\n"
      "    while True:\n"
      "        b = c.recv(65536)\n"
      "        if not b: break\n"
      "        got += b\n"
      "except (ConnectionResetError, socket.timeout):\n"
      "    pass\n"
      "sys.stdout.write(got.decode(errors='replace') or '-')\n";
  // In turn: a request that needs no token, one with the right token, and one whose head never
  // ends. All three must get nothing back, so neither the route nor the token makes a difference.
  const std::string rows[] = {
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      "GET /v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
          "\r\nConnection: close\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Stalled: " + std::string(60000, 'a'),
  };
  for (const std::string& request : rows) {
    // The last request is over 60,000 bytes long, so only its start goes into the trace.
    SCOPED_TRACE(request.substr(0, 40));
    testkit::ProcessOptions o;
    o.args = {"--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3", "-c", script,
              std::to_string(d.port()), request};
    // uid 65534 may have no access to the folder the test runs in.
    o.cwd = "/";
    const auto other = testkit::run_process("/usr/bin/setpriv", o);
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out, "-");
  }
  EXPECT_EQ(http(d.port(), "GET", "/health", "", false).status, 200);
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects").body, "[]");
}

TEST_F(DaemonRegistryE2e, BadInputLeavesTheRegistryUnchanged) {
  const fs::path root = make_checkout(tmp_, "proj");
  const fs::path file = tmp_.write("proj-file.txt", "x");
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();
  struct Row {
    std::string body;
    int status;
    std::string answer;
  };
  // The answer names the resolved path, which may differ from the one sent.
  const std::string canonical_file = fs::canonical(file).string();
  const Row rows[] = {
      {open_body("/nope"), 400, "failed to canonicalize project root /nope"},
      {open_body(""), 400, "failed to canonicalize project root "},
      {open_body("/"), 400, "Refused to open session for sensitive system path: /. Use a project directory instead."},
      {open_body("/usr"), 400,
       "Refused to open session for sensitive system path: /usr. Use a project directory instead."},
      {open_body("/home"), 400,
       "Refused to open session for sensitive system path: /home. Use a project directory instead."},
      {open_body(file.string()), 400, "failed to load project index for " + canonical_file},
  };
  for (const auto& r : rows) {
    auto out = http(d.port(), "POST", "/v1/sessions/open", r.body);
    EXPECT_EQ(out.status, r.status) << r.body;
    EXPECT_EQ(out.body, r.answer) << r.body;
  }
  // No token, a wrong token: refused before anything happens.
  auto no_token = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string()), false);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, "daemon authentication required");
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects", "", true, "wrong").status, 401);
  EXPECT_EQ(http(d.port(), "GET", "/health", "", false).body.find(R"({"project_count":0,"session_count":0,)"), 0u);

  // The array form opens like the object.
  auto array = http(d.port(), "POST", "/v1/sessions/open", json::array({root.string(), "t", nullptr}).dump());
  ASSERT_EQ(array.status, 200) << array.body;
  const std::string project_id = json::parse(array.body)["project_id"];
  auto listed = json::parse(http(d.port(), "GET", "/v1/projects/" + project_id + "/sessions").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["client_name"], "t");
  EXPECT_TRUE(listed[0]["pid"].is_null());

  // Bytes that are not UTF-8 are no JSON text: refused, before the token is
  // looked at, instead of entering the registry, whose listings could then
  // not write them.
  const std::string session_id = json::parse(array.body)["session_id"];
  const std::string not_json = "Failed to parse the request body as JSON: invalid unicode code point at line ";
  struct BadBytes {
    std::string path;
    std::string body;
    // Expected line and column; empty where the temporary path makes the column vary.
    std::string where;
  };
  // In order: a byte that never occurs in UTF-8, a two-byte lead with no second byte, a three-byte
  // sequence cut after two, and an encoded surrogate. Columns count from 1: {"query":" is 10
  // characters, so the last row expects column 11; in the third, two blanks, "client_name", a
  // colon, a blank and a quote make 18, hence 19.
  const BadBytes bad_bytes[] = {
      {"/v1/sessions/open", "{\"project_root\":\"" + root.string() + "\",\"client_name\":\"t\xff\",\"pid\":null}", ""},
      {"/v1/sessions/open", "{\"project_root\":\"" + root.string() + "/\xc3\"}", ""},
      {"/v1/sessions/open", "{\n  \"client_name\": \"\xe2\x82\"}", "2 column 19"},
      {"/v1/sessions/" + session_id + "/tools/search_text", "{\"query\":\"\xed\xa0\x80\"}", "1 column 11"},
  };
  for (const auto& b : bad_bytes) {
    // The answer is 400 even without a token, not 401, which shows that the body is parsed first.
    for (bool with_token : {true, false}) {
      auto out = http(d.port(), "POST", b.path, b.body, with_token);
      EXPECT_EQ(out.status, 400) << b.body;
      EXPECT_EQ(out.body.substr(0, not_json.size()), not_json) << b.body << " -> " << out.body;
      if (!b.where.empty()) EXPECT_EQ(out.body, not_json + b.where) << b.body;
    }
  }
  auto still = http(d.port(), "GET", "/v1/projects/" + project_id + "/sessions");
  ASSERT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(json::parse(still.body).size(), 1u);

  struct Lookup {
    std::string path;
    std::string token;
    int status;
  };
  std::string upper = project_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched exactly: other case or an added blank finds nothing. A wrong token gives 401
  // for a known and an unknown project alike, so the token is checked before the lookup can answer
  // 404.
  const Lookup lookups[] = {
      {"/v1/projects/project-nope/health", kToken, 404},
      {"/v1/projects/" + upper + "/health", kToken, 404},
      {"/v1/projects/" + project_id + "%20/sessions", kToken, 404},
      {"/v1/projects/project-nope/sessions", "wrong", 401},
      {"/v1/projects/" + project_id + "/health", "wrong", 401},
  };
  for (const auto& l : lookups) {
    auto out = http(d.port(), "GET", l.path, "", true, l.token);
    EXPECT_EQ(out.status, l.status) << l.path;
    EXPECT_EQ(out.body, "") << l.path;
  }
  EXPECT_EQ(http(d.port(), "DELETE", "/v1/sessions/session-404").status, 404);
  EXPECT_EQ(http(d.port(), "DELETE", "/v1/sessions/").status, 404);
  EXPECT_EQ(http(d.port(), "DELETE", "/v1/sessions/session-1", "", true, "wrong").status, 401);
  EXPECT_EQ(http(d.port(), "POST", "/v1/sessions/session-1/heartbeat", "", true, "wrong").status, 401);
  // Still one session: nothing above touched it.
  EXPECT_EQ(json::parse(http(d.port(), "GET", "/v1/projects").body)[0]["session_count"], 1);
}

TEST_F(DaemonRegistryE2e, SixteenFirstOpensShareOneProjectAndOneWatcher) {
  const fs::path root = make_checkout(tmp_, "many");
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();
  // Taken before the first open, so later counts need not assume how many instances the daemon
  // itself holds.
  const int before = inotify_count(d.pid());
  constexpr int kOpens = 16;
  std::vector<HttpReply> replies(kOpens);
  {
    // Each thread writes its own element, and the jthreads join at the closing brace, so replies
    // needs no lock and is complete when read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOpens; ++i)
      threads.emplace_back([&, i] { replies[i] = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string())); });
  }
  std::multiset<int> counts;
  std::set<std::string> ids, projects;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    counts.insert(j["session_count"].get<int>());
    ids.insert(j["session_id"].get<std::string>());
    projects.insert(j["project_id"].get<std::string>());
  }
  EXPECT_EQ(projects.size(), 1u);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kOpens));
  // Each count from 1 to 16 must come exactly once: two opens that registered without seeing each
  // other would report the same number.
  for (int c = 1; c <= kOpens; ++c) EXPECT_EQ(counts.count(c), 1u) << c;
  EXPECT_EQ(json::parse(http(d.port(), "GET", "/v1/projects").body).size(), 1u);
  EXPECT_TRUE(eventually([&] { return inotify_count(d.pid()) == before + 1; }, std::chrono::seconds(20)))
      << inotify_count(d.pid());

  const std::string project_id = *projects.begin();
  const auto files_before =
      json::parse(http(d.port(), "GET", "/v1/projects/" + project_id + "/health").body)["file_count"].get<int>();
  for (const auto& id : ids) ASSERT_EQ(http(d.port(), "DELETE", "/v1/sessions/" + id).status, 200);
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects").body, "[]");
  EXPECT_TRUE(eventually([&] { return inotify_count(d.pid()) == before; }, std::chrono::seconds(20)))
      << inotify_count(d.pid());

  // The next open loads the tree anew, with what was added meanwhile.
  fs::create_directories(root / "extra");
  std::ofstream(root / "extra" / "added.go") << "package extra\n\nfunc Added() int { return 1 }\n";
  auto again = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string()));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body)["session_count"], 1);
  auto h = json::parse(http(d.port(), "GET", "/v1/projects/" + project_id + "/health").body);
  EXPECT_EQ(h["file_count"], files_before + 1) << h.dump();
}

TEST_F(DaemonRegistryE2e, InterleavedOpensAndClosesStayConsistent) {
  const fs::path root = make_checkout(tmp_, "churn");
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();
  const std::string removed_text = "was removed between check and session registration";
  std::atomic<int> opened{0}, raced{0}, bad{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (Clock::now() < deadline) {
          auto r = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string()));
          // An open can find the project and lose it to another thread's closing of the last
          // session before it registers. That answer is expected and only counted; anything else
          // but 200 is bad.
          if (r.status == 400 && r.body.find(removed_text) != std::string::npos) {
            ++raced;
            continue;
          }
          if (r.status != 200) {
            ++bad;
            std::lock_guard lock(mu);
            unexpected.push_back(fmt::format("{} {}", r.status, r.body));
            continue;
          }
          ++opened;
          const std::string id = json::parse(r.body)["session_id"];
          auto c = http(d.port(), "DELETE", "/v1/sessions/" + id);
          if (c.status != 200) {
            ++bad;
            std::lock_guard lock(mu);
            unexpected.push_back(fmt::format("close {} {}", c.status, c.body));
          }
          // Every listing reads as a whole: counts agree with the lists.
          auto list = http(d.port(), "GET", "/v1/projects");
          // All threads use one root, so there can be at most one project at a time.
          if (list.status != 200 || !json::parse(list.body).is_array() || json::parse(list.body).size() > 1) ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0) << (unexpected.empty() ? "" : unexpected.front());
  EXPECT_GT(opened.load(), 8);
  EXPECT_EQ(http(d.port(), "GET", "/v1/projects").body, "[]");
  auto health = json::parse(http(d.port(), "GET", "/health", "", false).body);
  EXPECT_EQ(health["project_count"], 0);
  EXPECT_EQ(health["session_count"], 0);
}

TEST_F(DaemonRegistryE2e, AKilledClientsSessionAndProjectGo) {
  const fs::path root = make_checkout(tmp_, "killed");
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();
  // The client: a process that would run for a minute.
  testkit::ProcessOptions opts;
  opts.args = {"60"};
  // Later killed and also reaped, since a killed child that nobody waits for would keep its pid as
  // a zombie.
  testkit::Spawned client = testkit::spawn_process("/bin/sleep", opts);
  ASSERT_GT(client.pid, 0);
  auto r = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string(), static_cast<std::uint32_t>(client.pid)));
  ASSERT_EQ(r.status, 200) << r.body;
  // A session without a pid on another project stays.
  const fs::path other = make_checkout(tmp_, "other");
  ASSERT_EQ(http(d.port(), "POST", "/v1/sessions/open", open_body(other.string())).status, 200);
  ::kill(client.pid, SIGKILL);
  ::waitpid(client.pid, nullptr, 0);
  for (int fd : {client.in_fd, client.out_fd, client.err_fd})
    if (fd >= 0) ::close(fd);
  // Nobody tells the daemon that the client died, so the test waits up to 20 s for it to notice.
  EXPECT_TRUE(eventually(
      [&] {
        auto list = json::parse(http(d.port(), "GET", "/v1/projects").body);
        return list.size() == 1 && list[0]["canonical_root"] == other.string();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(json::parse(http(d.port(), "GET", "/health", "", false).body)["session_count"], 1);
}

// The threads a project's load and searches started end once the project
// is closed and its memory released (each kept a stack and its own state
// resident for a project that may never come back), and the next open
// starts them again and answers as the first did.
TEST_F(DaemonRegistryE2e, AClosedProjectsPoolThreadsEndAndTheNextOpenStartsThemAgain) {
  const fs::path root = make_checkout(tmp_, "pools");
  Daemon d(tmp_.path() / "home");
  ASSERT_GT(d.port(), 0) << d.err();
  // Pools are started only for a project, which makes 0 the value to return to after each close.
  EXPECT_EQ(pool_thread_count(d.pid()), 0);
  std::string first_answer;
  // Round 0 starts the threads for the first time, round 1 after they have ended.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = http(d.port(), "POST", "/v1/sessions/open", open_body(root.string()));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = json::parse(r.body)["session_id"];
    const std::string answer = search_once_loaded(d.port(), id, "beta");
    EXPECT_NE(answer.find("src/lib.rs"), std::string::npos) << answer;
    if (round == 0) first_answer = answer;
    EXPECT_EQ(answer, first_answer);
    EXPECT_GT(pool_thread_count(d.pid()), 0) << "the load ran on no pool";
    ASSERT_EQ(http(d.port(), "DELETE", "/v1/sessions/" + id).status, 200);
    EXPECT_TRUE(eventually([&] { return pool_thread_count(d.pid()) == 0; }, std::chrono::seconds(30)))
        << pool_thread_count(d.pid()) << " pool threads stayed after the close";
  }
}
}  // namespace
}  // namespace tessarin
