// The daemon client against a fake daemon and a temporary per-user folder:
// the start lock's rules, the answers' readers, the listener check, session
// opening, tool calls with reconnect, the heartbeat and the close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "daemon/client/connect.h"
#include "daemon/client/health_probe.h"
#include "daemon/client/recorded.h"
#include "daemon/client/session.h"
#include "daemon/client/start_lock.h"
#include "daemon/client/tool_call.h"
#include "daemon/client/wire.h"
#include "daemon/server.h"
#include "install/daemon_files.h"
#include "live_index/version/shared_index.h"
#include "mcp/mcp_server.h"
#include "tools/admin/index_folder.h"
#include "runtime/runtime.h"
#include "support/fake_daemon.h"
#include "support/scoped_env.h"
#include "support/daemon_process.h"
#include "support/support.h"
#include "tools/core/daemon_proxy.h"
#include "watcher/watcher_testkit.h"

namespace tessarin::daemon::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A per-user folder of its own, without a token from the environment.
struct Home {
  // Declared before home_env, which reads its path while being constructed. Members are destroyed
  // in reverse order, so both environment overrides end before the folder object does.
  testkit::TempDir dir;
  testkit::ScopedEnv home_env{"TESSARIN_HOME", dir.path().string()};
  testkit::ScopedEnv token_env{"TESSARIN_DAEMON_AUTH_TOKEN", std::nullopt};
  fs::path lock() const { return daemon_start_lock_path(dir.path()); }
  void record_port(std::uint16_t port) const { dir.write("daemon.linux.port", std::to_string(port) + "\n"); }
  void record_token(const std::string& token) const { dir.write("daemon.linux.token", token + "\n"); }
};

// Backdates the file's access and modification times by the given age. A negative age gives a time
// in the future, which is how the -60s row below is made.
void set_age(const fs::path& p, std::chrono::milliseconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  // utimensat takes whole seconds and a remainder in nanoseconds: an age of 29500ms keeps its half
  // second this way, which the rows close to the 30 s limit depend on.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // A fatal assertion returns from this helper alone, not from the calling test, and needs the
  // void return type.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Version and executable path are those of the running test binary, so the client takes the fake
// for a compatible daemon. The pid 4242 is a fixed value that the health probe test looks for
// again.
testkit::FakeDaemon::Identity this_build() {
  const BuildIdentity id = current_build_identity();
  return {id.daemon_version, id.executable_path, 4242};
}

TEST(DaemonStartLock, FreshLocksAreHeldAndStaleOnesTakenOver) {
  struct Row {
    const char* behaviour;
    std::optional<std::chrono::milliseconds> age;  // none: no lock file
    bool acquired;
    bool warned;
  };
  const Row rows[] = {
      {"no lock", std::nullopt, true, false},
      {"10 s old", 10s, false, false},
      {"29.5 s and the moments the test takes", 29500ms, false, false},
      {"in the future", -60s, false, false},
      {"30.5 s old: past 30 s, though not by a whole second", 30500ms, true, true},
      {"31 s old", 31s, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    Home home;
    // A new capture for each row, so that a warning logged for one stale lock cannot satisfy the
    // check of a later row.
    watcher::testkit::LogCapture logs;
    if (row.age) {
      home.dir.write("daemon.linux.starting", "");
      set_age(home.lock(), *row.age);
    }
    auto outcome = acquire_daemon_start_lock();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    // A lock held by someone else is a successful outcome of another alternative, not an error;
    // that is why ok() is asserted for the refused rows too.
    EXPECT_EQ(std::holds_alternative<StartLock>(*outcome), row.acquired);
    EXPECT_EQ(logs.text().find("removing stale daemon start lock (age > 30s)") != std::string::npos, row.warned);
    // The file is there in either case: the foreign lock was left alone, or the caller's own lock
    // now stands in its place.
    EXPECT_TRUE(fs::exists(home.lock()));
    if (row.acquired) {
      EXPECT_EQ(fs::file_size(home.lock()), 0u);
      std::get<StartLock>(*outcome).release();
      EXPECT_FALSE(fs::exists(home.lock()));
    }
    // Nothing of the take-over is left beside the lock.
    for (const auto& entry : fs::directory_iterator(home.dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".stale-"), std::string::npos) << entry.path();
  }
}

TEST(DaemonStartLock, TheOwnerDeletesItOnEveryWayOutAndAFolderErrorMakesNone) {
  Home home;
  {
    // The inner scope ends the outcome's life without release(), so the deletion checked after it
    // must come from StartLock's destructor.
    auto outcome = acquire_daemon_start_lock();
    ASSERT_TRUE(outcome.ok());
    ASSERT_TRUE(std::holds_alternative<StartLock>(*outcome));
    EXPECT_TRUE(fs::exists(home.lock()));
  }  // dropped without a release, as a cancelled attempt is
  EXPECT_FALSE(fs::exists(home.lock()));

  const fs::path file = home.dir.write("plain-file", "");
  // The home is placed below a regular file, so the directory cannot be created and the lock
  // attempt has to report an error. The override is declared after Home and so ends before Home's
  // own.
  testkit::ScopedEnv blocked("TESSARIN_HOME", (file / "home").string());
  auto refused = acquire_daemon_start_lock();
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(file / "home"));
}

// Unknown fields, any field order and surrounding white space are accepted. A missing field, a
// negative, fractional or quoted count, a repeated key, data after the object and an empty body
// are refused.
TEST(DaemonWire, AnswersAreReadStrictly) {
  struct Row {
    const char* body;
    bool ok;
  };
  const Row open_rows[] = {
      {R"({"project_id":"p","session_id":"s","project_name":"n","canonical_root":"/r","session_count":2})", true},
      {R"({"session_count":2,"canonical_root":"/r","project_name":"n","session_id":"s","project_id":"p","x":[1]})",
       true},
      {" {\"project_id\":\"p\",\"session_id\":\"s\",\"project_name\":\"n\",\"canonical_root\":\"/r\",\"session_count\":0}\n",
       true},
      {R"({"project_id":"p","session_id":"s","project_name":"n","session_count":2})", false},
      {R"({"project_id":"p","session_id":"s","project_name":"n","canonical_root":"/r","session_count":-1})", false},
      {R"({"project_id":"p","session_id":"s","project_name":"n","canonical_root":"/r","session_count":1.5})", false},
      {R"({"project_id":"p","session_id":"s","project_name":"n","canonical_root":"/r","session_count":"1"})", false},
      {R"({"project_id":"p","project_id":"q","session_id":"s","project_name":"n","canonical_root":"/r","session_count":1})",
       false},
      {R"({"project_id":"p","session_id":"s","project_name":"n","canonical_root":"/r","session_count":1}{})", false},
      {"", false},
  };
  for (const Row& row : open_rows) EXPECT_EQ(decode_open_project_response(row.body).ok(), row.ok) << row.body;

  EXPECT_TRUE(decode_heartbeat_response(R"({"session_id":"s","known_session":false,"extra":1})").ok());
  EXPECT_FALSE(decode_heartbeat_response(R"({"session_id":"s"})").ok());
  auto closed = decode_close_session_response(
      R"({"session_id":"s","project_id":"p","project_removed":true,"remaining_sessions":0})");
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed->project_removed);
  // The flag must be a JSON boolean: the number 1 is refused, although the rest of this body
  // matches the accepted one above.
  EXPECT_FALSE(decode_close_session_response(R"({"session_id":"s","project_id":"p","project_removed":1,"remaining_sessions":0})").ok());
}

// Versions are compared byte for byte, so even a trailing space makes a mismatch. Paths are
// compared without regard to letter case or slash direction, and "unknown" on either side matches
// whatever path the other side has.
TEST(DaemonCompatibility, VersionExactPathsFoldedUnknownMatchesAny) {
  struct Row {
    std::string daemon_version, daemon_exe, version, exe;
    bool compatible;
  };
  const Row rows[] = {
      {"7.18.1", "/opt/t/tessarin", "7.18.1", "/opt/t/tessarin", true},
      {"7.18.1", "\\OPT\\T\\Tessarin", "7.18.1", "/opt/t/tessarin", true},
      {"7.18.1", "unknown", "7.18.1", "/opt/t/tessarin", true},
      {"7.18.1", "/elsewhere/tessarin", "7.18.1", "unknown", true},
      {"7.18.0", "/opt/t/tessarin", "7.18.1", "/opt/t/tessarin", false},
      {"7.18.1 ", "/opt/t/tessarin", "7.18.1", "/opt/t/tessarin", false},
      {"7.18.1", "/opt/u/tessarin", "7.18.1", "/opt/t/tessarin", false},
  };
  for (const Row& row : rows) {
    DaemonHealth h;
    h.daemon_version = row.daemon_version;
    h.executable_path = row.daemon_exe;
    EXPECT_EQ(daemon_is_compatible(h, BuildIdentity{row.version, row.exe}), row.compatible)
        << row.daemon_version << " " << row.daemon_exe;
  }
}

TEST(DaemonHealthProbe, ReadsTheHealthWithoutSendingTheToken) {
  testkit::FakeDaemon fake(this_build());

  runtime::Runtime rt(1);
  // The lambda captures nothing and takes the port by value, so the coroutine's frame holds all it
  // needs while it is suspended.
  auto probe = [](std::uint16_t port) -> asio::awaitable<std::optional<DaemonHealth>> {
    co_return co_await probe_daemon_health(port);
  };
  auto health = rt.block_on(probe(fake.port()));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->pid, 4242u);
  // The daemon states that it requires authorization, and the probe still has to get its answer
  // without any.
  EXPECT_TRUE(health->auth_required);
  // The probe sends no token.
  EXPECT_FALSE(fake.requests_to("/health").at(0).authorization.has_value());
}

// A server that accepts and never answers, or stalls after a 200 head.
class SilentServer {
 public:
  explicit SilentServer(bool send_head) : rt_(1) {
    // Port 0 lets the system pick a free port, so the number is read back from the bound socket
    // afterwards.
    auto listener = http::open_listener(rt_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, 16, false);
    acceptor_ = std::make_unique<boost::asio::ip::tcp::acceptor>(std::move(*listener));
    port_ = acceptor_->local_endpoint().port();
    // One connection is accepted and then held. All members are constructed before this
    // constructor body starts the thread that uses them.
    thread_ = std::thread([this, send_head] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s = acceptor_->accept(ec);
      if (ec) return;
      if (send_head) {
        // The head promises 100 body bytes and one is sent, so a reader that trusts Content-Length
        // keeps waiting for the other 99.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{";
        boost::asio::write(s, boost::asio::buffer(head), ec);
      }
      std::unique_lock lock(mu_);
      // Waiting here keeps the socket open. If the thread returned, the socket would close and the
      // client would see an ended connection instead of running into its deadline.
      cv_.wait(lock, [this] { return done_; });
    });
  }
  ~SilentServer() {
    {
      // The flag is set under the mutex that the waiting thread holds when it tests done_, so the
      // wake-up cannot fall between its test and its sleep. It must be set before the join, or the
      // thread would stay in its wait.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    acceptor_->close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Declared before the acceptor, which is bound to this runtime's executor and therefore has to
  // be destroyed first.
  runtime::Runtime rt_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

TEST(DaemonHealthProbe, NoAnswerOrAStalledBodyIsAbsentByTheDeadline) {
  runtime::Runtime rt(1);
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "stalled body" : "no answer");
    SilentServer silent(head);
    const auto start = std::chrono::steady_clock::now();
    auto probe = [&]() -> asio::awaitable<std::optional<DaemonHealth>> {
      co_return co_await probe_daemon_health(silent.port(), ProbeLimits{200ms, 400ms});
    };
    EXPECT_FALSE(rt.block_on(probe()).has_value());
    // The lower bound shows that the probe waited instead of failing early, for instance on a
    // refused connection. It lies 50 ms under the larger limit of 400 ms to leave room for timing
    // differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  }
}

// The root is taken by value, so the coroutine keeps its own copy across suspensions. The client
// name and the pid 42 reappear in the open request body that the next test compares.
asio::awaitable<std::optional<Result<DaemonSession>>> connect_once(fs::path root) {
  co_return co_await connect_or_spawn_session(root, "mcp-stdio", 42);
}

TEST(DaemonConnect, OpensOnTheRecordedDaemonWithTheTokenItHas) {
  testkit::FakeDaemon fake(this_build());
  runtime::Runtime rt(2);
  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token ? "token file" : "no token");
    Home home;
    home.record_port(fake.port());
    // The blanks around the token and the newline added by record_token must be trimmed: the
    // header checked below is exactly "Bearer tok-123".
    if (with_token) home.record_token("  tok-123 ");
    // The fake daemon serves both rounds and keeps its list of requests, so each round counts from
    // what was there before.
    const std::size_t before = fake.requests_to("/v1/sessions/open").size();
    auto session = rt.block_on(connect_once(home.dir.path()));
    ASSERT_TRUE(session->ok()) << session->error().message();
    EXPECT_EQ((*session)->base_url, "http://127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ((*session)->project_root, home.dir.path());
    EXPECT_FALSE(fs::exists(home.lock()));  // a compatible daemon needs no lock
    auto opens = fake.requests_to("/v1/sessions/open");
    ASSERT_EQ(opens.size(), before + 1);
    // The body is compared as text, so field order and spacing matter here, not just the values.
    EXPECT_EQ(opens.back().body, R"({"project_root":")" + home.dir.path().string() +
                                     R"(","client_name":"mcp-stdio","pid":42})");
    EXPECT_EQ(opens.back().authorization, with_token ? std::optional<std::string>("Bearer tok-123") : std::nullopt);
  }
}

TEST(DaemonConnect, RefusedOrMalformedOpensAndBadTokensFail) {
  runtime::Runtime rt(2);
  // The error is the whole message expected from the connect call, and reaches_open says whether
  // the fake saw an open request. The token with a line break must fail before anything is sent,
  // so that row expects zero opens.
  struct Row {
    const char* behaviour;
    int status;
    std::string reply;
    std::optional<std::string> env_token;
    std::string error;
    bool reaches_open;
  };
  const Row rows[] = {
      {"401", 401, "", std::nullopt, "daemon session open status", true},
      {"no canonical_root", 200, R"({"project_id":"p","session_id":"s","project_name":"n","session_count":1})",
       std::nullopt, "daemon session open body", true},
      {"negative count", 200,
       R"({"project_id":"p","session_id":"s","project_name":"n","canonical_root":"/r","session_count":-1})",
       std::nullopt, "daemon session open body", true},
      {"a token with a line break", 200, "", "a\nb", "opening daemon session", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    testkit::FakeDaemon fake(this_build());
    fake.open_status = row.status;
    fake.open_reply_override = row.reply;
    Home home;
    // Declared after Home, so it overrides Home's removal of the variable; rows without a token
    // leave it unset.
    testkit::ScopedEnv token("TESSARIN_DAEMON_AUTH_TOKEN", row.env_token);
    home.record_port(fake.port());
    auto session = rt.block_on(connect_once(home.dir.path()));
    ASSERT_FALSE(session->ok());
    EXPECT_EQ(session->error().message(), row.error);
    EXPECT_EQ(fake.requests_to("/v1/sessions/open").size(), row.reaches_open ? 1u : 0u);
  }
}

TEST(DaemonConnect, AFreshForeignLockAndNoDaemonTimesOutLeavingTheLock) {
  Home home;
  // The lock file was written just now, so it counts as held by another starter. The client may
  // not take it over and can do no more than wait for a daemon to appear.
  home.dir.write("daemon.linux.starting", "");
  runtime::Runtime rt(1);
  auto attempt = [&]() -> asio::awaitable<std::optional<Result<DaemonSession>>> {
    ConnectOptions options;
    // Wait 300 ms in all and check every 50 ms, which keeps the expected timeout short.
    options.ready = ReadyWait{300ms, 50ms};
    co_return co_await connect_or_spawn_session(home.dir.path(), "mcp-stdio", std::nullopt, options);
  };
  auto session = rt.block_on(attempt());
  ASSERT_FALSE(session->ok());
  EXPECT_EQ(session->error().message(), "timed out waiting for tessarin daemon to become ready");
  // The lock belongs to someone else, so giving up must not delete it.
  EXPECT_TRUE(fs::exists(home.lock()));
}

// A daemon that writes its port file between two checks is found then, not
// at the next check: the pause is long here, so only the write can end it.
// The file is written in place, or renamed into place, or another file of
// the folder is written first (which wakes nothing).
// The inotify instances this process holds.
std::size_t open_inotify_instances() {
  std::size_t n = 0;
  std::error_code ec;
  // With an error code the iterator does not throw: if the folder cannot be read the loop is empty
  // and the count is 0.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // Each entry is a link whose target names the kind of descriptor. One that was closed in the
    // meantime gives an empty path and is not counted.
    if (fs::read_symlink(fd.path(), link_ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST(DaemonReadyWait, APortFileWrittenBetweenChecksIsFoundAtOnce) {
  enum class How { in_place, renamed, after_another_file };
  for (How how : {How::in_place, How::renamed, How::after_another_file}) {
    SCOPED_TRACE(static_cast<int>(how));
    // The baseline is taken in each round, before the wait starts, so instances open for other
    // reasons do not disturb the comparison at the end.
    const std::size_t inotify_before = open_inotify_instances();
    testkit::FakeDaemon fake(this_build());
    Home home;
    runtime::Runtime rt(1);
    std::thread writer([&] {
      // The delay lets the wait begin while no port file exists, so the file's arrival is what has
      // to be noticed.
      std::this_thread::sleep_for(150ms);
      const std::string port = std::to_string(fake.port()) + "\n";
      if (how == How::after_another_file) {
        home.dir.write("daemon.linux.pid", "4242\n");
        // The pause separates the two writes, so the pid file is seen on its own and must not end
        // the wait or use up its watch.
        std::this_thread::sleep_for(100ms);
      }
      if (how == How::renamed) {
        home.dir.write("port.tmp", port);
        fs::rename(home.dir.path() / "port.tmp", home.dir.path() / "daemon.linux.port");
      } else {
        home.record_port(fake.port());
      }
    });
    const auto began = std::chrono::steady_clock::now();
    auto wait = [&]() -> asio::awaitable<std::optional<Result<RecordedDaemon>>> {
      // The limit is 20 s with 10 s between checks. The bound of 5 s below can then be met through
      // the file notification but not through the next regular check.
      co_return co_await wait_for_daemon_ready(current_build_identity(), ReadyWait{20000ms, 10000ms});
    };
    auto found = rt.block_on(wait());
    const auto took = std::chrono::steady_clock::now() - began;
    // Joined before the first fatal assertion: an early return with a joinable std::thread would
    // terminate the whole test program.
    writer.join();
    ASSERT_TRUE(found->ok()) << found->error().message();
    EXPECT_EQ(found->value().port, fake.port());
    EXPECT_LT(took, 5s);
    // The wait's watch is closed off its path, but closed.
    const auto closing = std::chrono::steady_clock::now();
    // The watch is closed some time after the wait has returned, so the count is polled for up to
    // 10 s instead of being compared once.
    while (open_inotify_instances() != inotify_before && std::chrono::steady_clock::now() - closing < 10s)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_inotify_instances(), inotify_before);
  }
}

TEST(DaemonConnect, AnIncompatibleRecordedDaemonIsNotUsed) {
  testkit::FakeDaemon old({"0.0.1", "/elsewhere/tessarin", 1});
  Home home;
  home.record_port(old.port());
  watcher::testkit::LogCapture logs;
  runtime::Runtime rt(1);
  auto check = [&]() -> asio::awaitable<std::optional<Result<std::optional<RecordedDaemon>>>> {
    co_return co_await read_recorded_daemon(current_build_identity());
  };
  auto found = rt.block_on(check());
  ASSERT_TRUE(found->ok());
  // An incompatible daemon is reported as a successful read that found nothing, not as an error,
  // so a caller has to check both layers.
  EXPECT_FALSE(found->value().has_value());
  EXPECT_NE(logs.text().find("recorded tessarin daemon is incompatible with the current executable"), std::string::npos);

  // Under the lock: the pid file is missing, so nothing is stopped, and the
  // files of a daemon that still answers stay until the new one takes them over.
  auto stop = [&]() -> asio::awaitable<std::optional<Result<void>>> {
    co_return co_await stop_incompatible_recorded_daemon(current_build_identity());
  };
  ASSERT_TRUE(rt.block_on(stop())->ok());
  EXPECT_TRUE(fs::exists(home.dir.path() / "daemon.linux.port"));
}

// A daemon of a newer version that another install started is left running
// with its files, even when its name, pid and pid file would let it be
// stopped: the start fails and says which daemon serves.
TEST(DaemonConnect, ANewerDaemonOfAnotherInstallIsNeverReplaced) {
  // A real child process provides a pid that exists and that the test may signal. It sleeps for 30
  // s, so it ends by itself even if an assertion returns before the cleanup.
  const pid_t stand_in = ::fork();
  if (stand_in == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(stand_in, 0);
  // Another folder but the same file name as this executable, so a check by name alone would take
  // the process for one of ours.
  const std::string exe = "/other/install/" + fs::path(current_build_identity().executable_path).filename().string();
  testkit::FakeDaemon newer({"999.0.0", exe, static_cast<std::uint32_t>(stand_in)});
  Home home;
  home.record_port(newer.port());
  // Pid file and health answer name the same process. That leaves the newer version and the other
  // install path as the grounds for refusing.
  home.dir.write("daemon.linux.pid", std::to_string(stand_in));
  watcher::testkit::LogCapture logs;
  runtime::Runtime rt(1);
  auto stop = [&]() -> asio::awaitable<std::optional<Result<void>>> {
    co_return co_await stop_incompatible_recorded_daemon(current_build_identity());
  };
  auto stopped = rt.block_on(stop());
  ASSERT_FALSE(stopped->ok());
  EXPECT_EQ(stopped->error().message(),
            "a newer tessarin daemon (999.0.0 from " + exe + ") serves this user; not replacing it");
  EXPECT_NE(logs.text().find("not replacing a newer tessarin daemon of another install"), std::string::npos);
  EXPECT_EQ(::kill(stand_in, 0), 0);
  EXPECT_TRUE(fs::exists(home.dir.path() / "daemon.linux.port"));
  ::kill(stand_in, SIGKILL);
  int status = 0;
  ::waitpid(stand_in, &status, 0);
}

// A daemon of ours that does not answer where its port file points (a port
// that takes connections and never answers, as a hung daemon's does) is
// shown alive by its pid file and /proc: it and its files are kept and the
// start fails naming it. Once it is dead, the files go.
TEST(DaemonConnect, ALiveDaemonThatDoesNotAnswerKeepsItsFiles) {
  Home home;
  testkit::DaemonProcess daemon(home.dir.path());
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  SilentServer silent(false);
  // Overwrites the port the real daemon recorded. Its pid file still names a running process,
  // while the recorded port accepts a connection and stays silent.
  home.record_port(silent.port());
  // The path is that of the binary under test and not of this test program, because DaemonProcess
  // runs the former and the live process has to be recognized by it.
  const BuildIdentity ours{current_build_identity().daemon_version, testkit::tessarin_binary().string()};
  runtime::Runtime rt(1);
  auto stop = [&]() -> asio::awaitable<std::optional<Result<void>>> {
    // The deadline is computed inside the coroutine, so each of the two calls gets its own 1.5 s
    // from the moment it runs.
    co_return co_await stop_incompatible_recorded_daemon(ours, std::chrono::steady_clock::now() + 1500ms);
  };
  auto kept = rt.block_on(stop());
  ASSERT_FALSE(kept->ok());
  EXPECT_EQ(kept->error().message(), "the recorded tessarin daemon (pid " + std::to_string(daemon.pid()) +
                                         ") is running but did not answer on port " + std::to_string(silent.port()) +
                                         "; its runtime files are kept");
  EXPECT_TRUE(fs::exists(home.dir.path() / "daemon.linux.pid"));
  EXPECT_TRUE(fs::exists(home.dir.path() / "daemon.linux.token"));

  const std::string pid = std::to_string(daemon.pid());
  daemon.stop(SIGKILL);
  home.record_port(silent.port());
  // Port and pid are written again after the kill, so the record is complete whatever the stop
  // left behind. The port is as silent as before; the difference from the first call is that the
  // pid is dead.
  home.dir.write("daemon.linux.pid", pid);
  ASSERT_TRUE(rt.block_on(stop())->ok());
  EXPECT_FALSE(fs::exists(home.dir.path() / "daemon.linux.pid"));
}

// A record left by a killed daemon whose pid now runs another folder's
// daemon of the same executable: nothing listens on the recorded port, so
// the files are stale and go, and the next start takes this folder's own.
TEST(DaemonConnect, ARecordWhosePidNowRunsAnotherFoldersDaemonIsCleared) {
  Home home;
  testkit::TempDir elsewhere;
  testkit::DaemonProcess other(elsewhere.path());
  ASSERT_TRUE(other.wait_ready()) << other.log();
  home.record_port(1);  // nothing listens there
  home.record_token("stale");
  home.dir.write("daemon.linux.pid", std::to_string(other.pid()));
  // The other daemon runs this same executable, so path and version cannot tell it from a daemon
  // of this folder.
  const BuildIdentity ours{current_build_identity().daemon_version, testkit::tessarin_binary().string()};
  runtime::Runtime rt(1);
  auto stop = [&]() -> asio::awaitable<std::optional<Result<void>>> {
    co_return co_await stop_incompatible_recorded_daemon(ours, std::chrono::steady_clock::now() + 1500ms);
  };
  auto cleared = rt.block_on(stop());
  ASSERT_TRUE(cleared->ok()) << cleared->error().message();
  for (const char* name : {"daemon.linux.port", "daemon.linux.pid", "daemon.linux.token"})
    EXPECT_FALSE(fs::exists(home.dir.path() / name)) << name;
  // The other folder's daemon and its files are left as they were.
  EXPECT_EQ(::kill(other.pid(), 0), 0);
  EXPECT_TRUE(fs::exists(elsewhere.path() / "daemon.linux.port"));
}

// The slot's caller on the fake daemon, driven through the proxy step.
struct Backed {
  // The order of members counts: the fake and the home folder exist before the constructor
  // connects, and the caller, declared after the runtime whose executor it uses, is released
  // before it.
  testkit::FakeDaemon fake{this_build()};
  Home home;
  runtime::Runtime rt{2};
  std::shared_ptr<SessionCaller> caller;
  tools::ToolContext server = tools::new_tool_context("p", nullptr, std::nullopt, nullptr);
  std::vector<std::string> reconnected;

  Backed() {
    home.record_port(fake.port());
    home.record_token("tok");
    auto session = rt.block_on(connect_once(home.dir.path()));
    // A non-fatal check, since the fatal ASSERT macros contain a return statement that a
    // constructor does not allow.
    EXPECT_TRUE(session->ok());
    caller = std::make_shared<SessionCaller>(rt.executor(), std::move(session->value()), 4242,
                                             [this](const DaemonSession& s) { reconnected.push_back(s.session_id); });
    server.daemon_session = std::make_shared<tools::DaemonSlot>(caller);
  }
  // Runs one tool call to its end. A string is the daemon's answer; nullopt means that the daemon
  // gave none and the tool has to run locally.
  std::optional<std::string> call(std::string body, tools::ProxyDeadlines deadlines = {}) {
    auto run = [&]() -> asio::awaitable<std::optional<std::optional<std::string>>> {
      // The body is produced through a callback that refers to the local parameter, which is valid
      // because block_on does not return before the coroutine is done.
      co_return co_await tools::proxy_call(server, "search_text", [&body] { return body; },
                                           tools::ReplaySafety::safe, deadlines);
    };
    // This removes the outer optional, which belongs to the coroutine's return type; the inner one
    // is the proxy's own verdict.
    return *rt.block_on(run());
  }
};

TEST(DaemonToolCall, AnswersReconnectsAfterA404AndFallsBackAfterAHang) {
  Backed b;
  EXPECT_EQ(b.call(R"({"query":"x"})"), "answer from daemon");
  auto tools = b.fake.requests_to("/v1/sessions/fake-1/tools/search_text");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].body, R"({"query":"x"})");
  EXPECT_EQ(tools[0].authorization, "Bearer tok");

  // A restarted daemon no longer knows the id: reconnect, retry on the new one.
  b.fake.forget_sessions();
  // The caller still holds fake-1, which the daemon has forgotten. The call must open fake-2 and
  // repeat itself there without the user of the proxy noticing.
  EXPECT_EQ(b.call("{}"), "answer from daemon");
  EXPECT_EQ(b.caller->session_id(), "fake-2");
  EXPECT_EQ(b.reconnected, (std::vector<std::string>{"fake-2"}));
  EXPECT_EQ(b.fake.requests_to("/v1/sessions/fake-2/tools/search_text").size(), 1u);
  // A reconnect that succeeds is not a degradation: the flag is for calls that had to fall back.
  EXPECT_FALSE(b.server.daemon_degraded->load());

  // No answer in time, twice: the session degrades and runs locally.
  b.fake.tool_mode = testkit::FakeDaemon::ToolMode::Hang;
  // Short limits of 100 ms and 150 ms keep the hanging calls from slowing the test.
  EXPECT_EQ(b.call("{}", tools::ProxyDeadlines{100ms, 150ms}), std::nullopt);
  EXPECT_TRUE(b.server.daemon_degraded->load());
  b.fake.tool_mode = testkit::FakeDaemon::ToolMode::ServerError;
  EXPECT_EQ(b.call("{}", tools::ProxyDeadlines{100ms, 150ms}), std::nullopt);
  b.fake.tool_mode = testkit::FakeDaemon::ToolMode::Answer;
  // Degraded is not final. The daemon is still asked while the flag is set, and the first good
  // answer clears it.
  EXPECT_EQ(b.call("{}"), "answer from daemon");
  EXPECT_FALSE(b.server.daemon_degraded->load());
}

TEST(DaemonToolCall, BodiesAreDecodedLossilyAndANoRootSessionCannotReconnect) {
  Backed b;
  b.fake.tool_text = std::string("ok \xff end");
  auto run = [&]() -> asio::awaitable<std::optional<Result<std::string, tools::DaemonCallFailure>>> {
    // Calls the tool function directly, without the proxy, so the decoded text and the failure
    // details can be inspected.
    co_return co_await call_daemon_tool(b.caller->current(), "search_text", "{}");
  };
  auto answer = b.rt.block_on(run());
  ASSERT_TRUE(answer->ok());
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
  // text around it is kept.
  EXPECT_EQ(answer->value(), "ok \xEF\xBF\xBD end");
  b.fake.tool_text = "";
  // An empty answer is a success with an empty string, not a missing answer.
  EXPECT_EQ(b.rt.block_on(run())->value(), "");

  DaemonSession rootless = b.caller->current();
  // Works on a copy, so the caller's own session keeps its root. Reopening needs the folder to
  // name in the open request, hence the refusal.
  rootless.project_root.reset();
  auto again = [&]() -> asio::awaitable<std::optional<Result<DaemonSession>>> {
    co_return co_await reconnect_daemon_session(rootless);
  };
  auto refused = b.rt.block_on(again());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().message(), "cannot reconnect: no project root stored");

  // Nothing listens any more: the transport error.
  DaemonSession gone = b.caller->current();
  gone.base_url = "http://127.0.0.1:1";
  auto dead = [&]() -> asio::awaitable<std::optional<Result<std::string, tools::DaemonCallFailure>>> {
    co_return co_await call_daemon_tool(gone, "search_text", "{}");
  };
  auto failed = b.rt.block_on(dead());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().message, "calling daemon tool 'search_text'");
  // With the connection refused the request never reached a daemon, so the tool cannot have taken
  // effect there.
  EXPECT_FALSE(failed->error().maybe_applied);
}

TEST(DaemonHeartbeat, BeatsTheCurrentSessionAndCloseNamesIt) {
  Backed b;
  b.fake.forget_sessions();
  ASSERT_EQ(b.call("{}"), "answer from daemon");  // now on fake-2
  // The heartbeat asks for the session through this function instead of holding a fixed one, so it
  // can follow a reconnect. The captured shared pointer keeps the caller alive for the detached
  // task.
  auto current = [caller = b.caller]() -> std::optional<DaemonSession> { return caller->current(); };
  boost::asio::co_spawn(b.rt.executor(), run_heartbeat_task(current, 50ms), boost::asio::detached);
  // Polls for up to 200 times 10 ms, about 2 s, until two beats have come; at 50 ms apart they
  // normally take a small part of that.
  for (int i = 0; i < 200 && b.fake.requests_to("/v1/sessions/fake-2/heartbeat").size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(b.fake.requests_to("/v1/sessions/fake-2/heartbeat").size(), 2u);
  EXPECT_TRUE(b.fake.requests_to("/v1/sessions/fake-1/heartbeat").empty());
  EXPECT_EQ(b.fake.requests_to("/v1/sessions/fake-2/heartbeat").at(0).authorization, "Bearer tok");

  auto close = [&]() -> asio::awaitable<std::optional<Result<CloseSessionResponse>>> {
    co_return co_await close_daemon_session(b.caller->current());
  };
  auto closed = b.rt.block_on(close());
  ASSERT_TRUE(closed->ok()) << closed->error().message();
  EXPECT_EQ(closed->value().session_id, "fake-2");
  // The first close removed fake-2 from the daemon, so closing the same session again is answered
  // with an error status.
  auto again = b.rt.block_on(close());
  ASSERT_FALSE(again->ok());
  EXPECT_EQ(again->error().message(), "daemon close status");
  // Nobody awaits the detached heartbeat, so the runtime is stopped while the fake daemon and the
  // caller still exist.
  b.rt.stop();
}

TEST(DaemonToolCall, IndexFolderChecksHereForwardsTheCanonicalPathAndMirrorsIt) {
  Backed b;
  testkit::TempDir other;
  fs::create_directories(other.path() / "real");
  // The link gives a path that differs from its canonical form, so the test can tell which of the
  // two is forwarded.
  fs::create_directory_symlink(other.path() / "real", other.path() / "link");
  const fs::path canonical = fs::canonical(other.path() / "real");
  auto server = mcp::new_daemon_backed_server("p", b.home.dir.path(), b.server.daemon_session, nullptr);
  // Read before any call, so the check at the end covers both: the rejected path adds nothing and
  // the accepted one adds exactly one.
  const std::uint64_t generation = server.shared_index->project_generation.load();
  auto index = [&](std::string path) -> asio::awaitable<std::optional<std::string>> {
    // Named: g++ 12 mishandles temporaries in co_await expressions.
    tools::IndexFolderInput input{std::move(path), std::nullopt};
    co_return co_await tools::execute_index_folder(server, std::move(input));
  };

  // Judged here, with its own text; the daemon is not asked.
  const std::string missing = (other.path() / "missing").string();
  EXPECT_EQ(*b.rt.block_on(index(missing)), "Path does not exist: " + missing);
  EXPECT_TRUE(b.fake.requests_to("/v1/sessions/fake-1/tools/index_folder").empty());

  b.fake.tool_text = "Indexed 0 files, 0 symbols.";
  EXPECT_EQ(*b.rt.block_on(index((other.path() / "link").string())), "Indexed 0 files, 0 symbols.");
  auto sent = b.fake.requests_to("/v1/sessions/fake-1/tools/index_folder");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as parsed JSON, so key order is free, but the key without a value has to be present
  // as an explicit null.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"path", canonical.string()}, {"idempotency_key", nullptr}}));
  // The daemon did the indexing, yet the local context must move to the same folder, so that later
  // tools that run locally use the right root.
  EXPECT_EQ(tools::current_repo_root(server), canonical);
  EXPECT_EQ(server.shared_index->project_generation.load(), generation + 1);
  // The real folder is empty, so the local index that mirrors it holds zero files.
  EXPECT_EQ(live_index::load_index_status_view(*server.shared_index)->file_count, 0u);
}

}  // namespace
}  // namespace tessarin::daemon::client
