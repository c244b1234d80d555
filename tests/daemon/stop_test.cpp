/*
 * Tests how a recorded daemon is identified, killed and cleaned up after, using real child
 * processes and a temporary TESSARIN_HOME. A stop reads the port file, asks a health probe about
 * that port, and compares the answer with the pid file, the expected executable and the program
 * the pid really runs before it kills. The probe is passed in, so most tests fake the answer,
 * while the last one uses loopback_probe against a real daemon. run() drives each stop coroutine
 * to its end on its own io_context. Tests that depend on what a child runs must first wait for its
 * printed line and then for its exec.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/client/health.h"
#include "daemon/client/stop.h"
#include "support/daemon_process.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/support.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that children get
// the test's own environment.
extern char** environ;

namespace tessarin::daemon::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A child started through /bin/sh, optionally leading a process group of
// its own; killed and reaped when the object goes.
class Child {
 public:
  // The script's standard output goes into a pipe whose read end stays here, which lets a test
  // wait for the first printed line before it acts on the child.
  explicit Child(const std::string& script, bool own_group = false) {
    int fds[2];
    // Close-on-exec drops both pipe ends in the child. The copy made by dup2 on descriptor 1 does
    // not carry the flag, so standard output stays open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      // Group 0 means a new group whose id is the child's own pid. Without the flag set above,
      // this value is ignored and the child stays in the test's group.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // With the parent's write end closed, a read gets end of file once the processes holding the
    // child's output are gone, and does not block forever.
    out_ = fds[0];
  }
  ~Child() {
    // A reaped pid may already belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  // The first line the child printed.
  std::string line() {
    // Blocks until a newline, end of file or a read error, and returns what came before it.
    // Reading byte by byte leaves later output in the pipe.
    std::string s;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Blocks until the child has ended, so a caller must have killed it or know that it exits.
  // Setting the flag keeps the destructor away from the freed pid.
  void reap() {
    int status;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

 private:
  // The destructor's check for a positive pid matters with this default: kill with -1 signals
  // every process the user may signal.
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Runs one stop to completion and hands back its result. The coroutine refers to op and out on
// this stack frame, which is sound because ctx.run() returns only when the work is done.
Result<DaemonStopOutcome> run(asio::awaitable<Result<DaemonStopOutcome>> op) {
  asio::io_context ctx(1);
  std::optional<Result<DaemonStopOutcome>> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        // A thrown exception is recorded as a test failure and leaves out empty, so the caller
        // then gets the "not run" error.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << "the stop threw: " << x.what();
        }
      });
  ctx.run();
  if (!out) return Error("not run");
  return std::move(*out);
}

// Polls every 5 ms. The condition is tested before the deadline, so it runs at least once even
// with a limit of zero, and once more after a sleep that crosses the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// /health of whatever listens on the port, over a fresh loopback connection.
HealthProbe loopback_probe() {
  // The request is an ordinary blocking call inside the coroutine, which is fine here because
  // run() gives each stop a context of its own.
  return [](std::uint16_t port) -> asio::awaitable<std::optional<DaemonHealth>> {
    auto a = testkit::http_once(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // No connection and a status other than 200 both count as no answer. A body that does not
    // parse ends the same way below.
    if (!a || a->status != 200) co_return std::nullopt;
    co_return parse_daemon_health(a->body);
  };
}

// Throws when the link cannot be read, for example because the process is gone, so the pid must
// still be running.
std::string exe_of(pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(); }

// A child's executable once its shell has run `exec sleep`: "ready" is
// printed before the exec, so the shell may still be what runs.
std::string sleep_exe_of(pid_t pid) {
  // With an error code a failed read gives an empty path instead of throwing, and the polling just
  // goes on.
  std::error_code ec;
  wait_until([&] { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep"; });
  return exe_of(pid);
}

// Shifts only a to z, for example 'a' (0x61) to 'A' (0x41). Other bytes, including those of UTF-8
// sequences, stay as they are.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return s;
}

TEST(DaemonStop, HealthAnswersAreReadStrictly) {
  // The four required fields without braces, so that rows can put more fields before or after them
  // or wrap them wrongly.
  const std::string base = R"("project_count":1,"session_count":2,"daemon_version":"7.18.1","executable_path":"/x/tessarin")";
  struct Row {
    std::string body;
    bool ok;
    std::optional<std::uint32_t> pid;
  };
  // The pid must fit 32 bits: 4294967295 is read and 4294967296 is refused, not wrapped to 0. A
  // null pid reads like a missing one, and a pid nested in an unknown field is ignored. A repeated
  // field, 42.0, 1e2 and text after the object are all refused, while surrounding blanks are
  // accepted.
  const Row rows[] = {
      {"{" + base + R"(,"auth_required":true,"pid":4242})", true, 4242},
      {" {" + base + "} \n", true, std::nullopt},
      {"{" + base + R"(,"pid":null,"extra":[1,{"pid":"x"}]})", true, std::nullopt},
      {R"({"pid":7,)" + base + "}", true, 7},
      {"{" + base + R"(,"pid":4294967295})", true, 4294967295u},
      {"{" + base + R"(,"pid":4294967296})", false, {}},
      {"{" + base + R"(,"pid":-1})", false, {}},
      {"{" + base + R"(,"pid":"42"})", false, {}},
      {"{" + base + R"(,"pid":42.0})", false, {}},
      {"{" + base + R"(,"auth_required":"yes"})", false, {}},
      {"{" + base + R"(,"project_count":1})", false, {}},
      {"{" + base + "} x", false, {}},
      {R"({"project_count":-1,"session_count":2,"daemon_version":"v","executable_path":"p"})", false, {}},
      {R"({"project_count":1e2,"session_count":2,"daemon_version":"v","executable_path":"p"})", false, {}},
      {R"({"project_count":1,"session_count":2,"daemon_version":7,"executable_path":"p"})", false, {}},
      {R"({"project_count":1,"session_count":2,"daemon_version":"v"})", false, {}},
      {"[" + base + "]", false, {}},
      {"", false, {}},
  };
  for (const Row& r : rows) {
    auto h = parse_daemon_health(r.body);
    ASSERT_EQ(h.has_value(), r.ok) << r.body;
    if (h) EXPECT_EQ(h->pid, r.pid) << r.body;
  }
  // The loop looks only at the pid, so the other fields are checked here once.
  auto h = parse_daemon_health("{" + base + R"(,"auth_required":true,"pid":4242})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->project_count, 1u);
  EXPECT_EQ(h->session_count, 2u);
  EXPECT_EQ(h->daemon_version, "7.18.1");
  EXPECT_EQ(h->executable_path, "/x/tessarin");
  EXPECT_TRUE(h->auth_required);
}

TEST(DaemonStop, OwnershipComparesPidAndExecutableName) {
  // The key is the last path part in lower case, with either kind of slash and trailing ones
  // ignored: C:\Tools\TESSARIN.EXE gives tessarin.exe. Exactly "unknown" gives no key, but
  // "Unknown" is taken as a name.
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"/usr/bin/tessarin", "tessarin"},      {"C:\\Tools\\TESSARIN.EXE", "tessarin.exe"},
      {"/opt/x/Tessarin//", "tessarin"},     {"unknown", std::nullopt},
      {"", std::nullopt},                    {"///", std::nullopt},
      {"/a/ÄRGER", "ärger"},                 {"Unknown", "unknown"},
  };
  for (const auto& [path, key] : keys) EXPECT_EQ(executable_name_key(path), key) << path;

  DaemonHealth h;
  h.pid = 4242;
  // Folder and case differ from the expected path, but both give the key tessarin, so this
  // matches. The calls after it each change one argument to break the match.
  h.executable_path = "/HOME/U/.NPM/BIN/TESSARIN";
  EXPECT_TRUE(recorded_daemon_matches(h, "/usr/local/bin/tessarin", 4242));
  EXPECT_FALSE(recorded_daemon_matches(h, "/usr/local/bin/tessarin", 4243));
  EXPECT_FALSE(recorded_daemon_matches(h, "/usr/local/bin/other", 4242));
  EXPECT_FALSE(recorded_daemon_matches(h, "unknown", 4242));
  // Both sides say "unknown" and the pids agree, but two missing names do not make a match.
  h.executable_path = "unknown";
  EXPECT_FALSE(recorded_daemon_matches(h, "unknown", 4242));
  h.executable_path = "/x/tessarin";
  // The paths are identical now, and the missing pid alone is enough to refuse.
  h.pid.reset();
  EXPECT_FALSE(recorded_daemon_matches(h, "/x/tessarin", 4242));
}

TEST(DaemonStop, KillReachesTheGroupAndAGoneProcessIsSuccess) {
  // The shell starts sleep in its own group, prints that pid and waits, so there is a leader and
  // one member to kill. A shell run with -c has no job control and does not give background jobs
  // groups of their own.
  Child leader("sleep 60 & echo $!; wait", /*own_group=*/true);
  const pid_t member = static_cast<pid_t>(std::stol(leader.line()));
  // The member must be seen alive first, or its absence later would say nothing about the kill.
  ASSERT_TRUE(is_process_running(static_cast<std::uint32_t>(member)));
  ASSERT_TRUE(terminate_daemon_process(static_cast<std::uint32_t>(leader.pid())));
  // The member is the leader's child, not ours: once gone it is reaped by init.
  EXPECT_TRUE(wait_until([&] { return !is_process_running(static_cast<std::uint32_t>(member)); }));
  // The leader is a zombie until we reap it, and a zombie has ended.
  EXPECT_TRUE(wait_until([&] { return !is_process_running(static_cast<std::uint32_t>(leader.pid())); }));
  leader.reap();
  // The pid is now gone from the process table, and having nothing left to kill counts as success.
  EXPECT_TRUE(terminate_daemon_process(static_cast<std::uint32_t>(leader.pid())));

  // Outside any group of its own only the process itself is hit.
  Child plain("echo ready; exec sleep 60");
  plain.line();
  ASSERT_TRUE(is_process_running(static_cast<std::uint32_t>(plain.pid())));
  ASSERT_TRUE(terminate_daemon_process(static_cast<std::uint32_t>(plain.pid())));
  EXPECT_TRUE(wait_until([&] { return !is_process_running(static_cast<std::uint32_t>(plain.pid())); }));
  // This child shares the test's process group, so a kill sent to the group would have ended the
  // test itself.
  EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(::getpid())));
  // Pid 0 has to be refused, since kill with 0 signals the caller's whole process group.
  EXPECT_FALSE(is_process_running(0));
  EXPECT_FALSE(terminate_daemon_process(0));
}

// Each row: the runtime files present, what the fake probe answers, and what
// the stop must leave.
TEST(DaemonStop, StaleCorruptAndForeignRecordsAreOutcomesNotKills) {
  Child bystander("echo ready; exec sleep 60");
  bystander.line();
  // Read only after the exec, otherwise the rows would carry the shell's path and not that of
  // sleep.
  const std::string sleep_exe = sleep_exe_of(bystander.pid());
  const auto bystander_pid = static_cast<std::uint32_t>(bystander.pid());
  struct Row {
    const char* name;
    std::optional<std::string> port;
    std::optional<std::string> pid;
    std::optional<std::uint32_t> health_pid;  // none: the probe gets no answer
    std::string health_exe;
    DaemonStopKind kind;
    // Covers the token and pid files: a record judged stale is cleared, while a failed ownership
    // check leaves the files in place.
    bool files_kept;
    int probes;
  };
  const std::string bpid = std::to_string(bystander_pid);
  // With no port file or the unusable "12x" there is nothing to ask, so the probe count is 0. The
  // other rows probe once, and where ownership is in doubt the stop ends there without a kill.
  const Row rows[] = {
      {"no port file", std::nullopt, bpid, bystander_pid, sleep_exe, DaemonStopKind::NotRunning, true, 0},
      {"corrupt port", "12x", bpid, bystander_pid, sleep_exe, DaemonStopKind::NotRunning, false, 0},
      {"nothing answers", "4321", bpid, std::nullopt, sleep_exe, DaemonStopKind::NotRunning, false, 1},
      {"no pid file", "4321", std::nullopt, bystander_pid, sleep_exe, DaemonStopKind::NotRunning, false, 1},
      {"pid file disagrees", "4321", std::to_string(bystander_pid + 1), bystander_pid, sleep_exe,
       DaemonStopKind::OwnershipCheckFailed, true, 1},
      {"no pid in the answer", "4321", bpid, std::optional<std::uint32_t>(), sleep_exe,
       DaemonStopKind::OwnershipCheckFailed, true, 1},
      {"unknown executable", "4321", bpid, bystander_pid, "unknown", DaemonStopKind::OwnershipCheckFailed, true, 1},
      // Answer and files agree and name "tessarin", but the pid runs sleep:
      // a recycled pid is left alone.
      {"pid runs another program", "4321", bpid, bystander_pid, "/opt/tessarin", DaemonStopKind::OwnershipCheckFailed,
       true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new home for each row, so files left by one cannot affect the next.
    testkit::TempDir home;
    testkit::ScopedEnv env("TESSARIN_HOME", home.path().string());
    home.write("daemon.linux.token", "tok");
    if (r.port) home.write("daemon.linux.port", *r.port);
    if (r.pid) home.write("daemon.linux.pid", *r.pid);
    int probes = 0;
    // health_pid is empty both for "nothing answers" and for "no pid in the answer", so the name
    // tells them apart. Renaming that row changes what it tests.
    const bool answers = std::string(r.name) != "nothing answers";
    HealthProbe probe = [&](std::uint16_t) -> asio::awaitable<std::optional<DaemonHealth>> {
      ++probes;
      if (!answers) co_return std::nullopt;
      DaemonHealth h;
      h.pid = r.health_pid;
      h.executable_path = r.health_exe;
      co_return h;
    };
    // Chosen so that the name in the answer agrees with the expected one, except in the "unknown"
    // row. For /opt/tessarin both names are tessarin, which leaves the program really running
    // under the pid as the only mismatch.
    const std::string expected = r.health_exe == sleep_exe ? sleep_exe : "/usr/bin/tessarin";
    auto outcome = run(stop_recorded_daemon(probe, expected));
    ASSERT_TRUE(outcome.ok()) << outcome.error().full_message();
    EXPECT_EQ(outcome->kind, r.kind);
    EXPECT_EQ(probes, r.probes);
    EXPECT_EQ(fs::exists(home.path() / "daemon.linux.token"), r.files_kept);
    // A pid file can only be left where the row wrote one. The token is written for every row, so
    // it needs no such condition.
    EXPECT_EQ(fs::exists(home.path() / "daemon.linux.pid"), r.files_kept && r.pid.has_value());
    EXPECT_TRUE(is_process_running(bystander_pid));
  }
}

TEST(DaemonStop, AnUnreadablePortFileIsTheOnlyError) {
  testkit::TempDir home;
  testkit::ScopedEnv env("TESSARIN_HOME", home.path().string());
  // A directory in place of the file makes the read fail for any user, root included, which
  // permission bits would not do.
  fs::create_directory(home.path() / "daemon.linux.port");
  HealthProbe probe = [](std::uint16_t) -> asio::awaitable<std::optional<DaemonHealth>> { co_return std::nullopt; };
  auto outcome = run(stop_recorded_daemon(probe, "/usr/bin/tessarin"));
  ASSERT_FALSE(outcome.ok());
  // The message names the step that failed, and the underlying reason is kept among the causes.
  EXPECT_EQ(outcome.error().message(), "reading daemon port file");
  EXPECT_FALSE(outcome.error().causes().empty());
  EXPECT_TRUE(fs::is_directory(home.path() / "daemon.linux.port"));
}

TEST(DaemonStop, AMatchingProcessIsKilledWaitedForAndItsFilesCleared) {
  Child daemon("echo ready; exec sleep 60");
  daemon.line();
  const auto pid = static_cast<std::uint32_t>(daemon.pid());
  testkit::TempDir home;
  testkit::ScopedEnv env("TESSARIN_HOME", home.path().string());
  home.write("daemon.linux.token", "tok");
  home.write("daemon.linux.port", "4321");
  home.write("daemon.linux.pid", std::to_string(pid));
  // Taken after the exec so that the expected name is the one the pid still runs when the stop
  // looks at it.
  const std::string exe = sleep_exe_of(daemon.pid());
  int probes = 0;
  HealthProbe probe = [&](std::uint16_t) -> asio::awaitable<std::optional<DaemonHealth>> {
    ++probes;
    // Goes silent once the process has ended, as a real daemon would. The killed child is still an
    // unreaped zombie then, which counts as not running.
    if (!is_process_running(pid)) co_return std::nullopt;
    DaemonHealth h;
    h.pid = pid;
    // The same name in another folder, in capitals.
    h.executable_path = "C:\\Elsewhere\\" + ascii_upper(fs::path(exe).filename().string());
    co_return h;
  };
  auto outcome = run(stop_recorded_daemon(probe, exe));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->kind, DaemonStopKind::Stopped);
  EXPECT_EQ(outcome->pid, pid);
  // One probe identifies the daemon and at least one more follows the kill. The exact number
  // depends on how fast the process ends, so only the lower bound is checked.
  EXPECT_GE(probes, 2);
  EXPECT_FALSE(is_process_running(pid));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.linux.port"));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.linux.pid"));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.linux.token"));
}

TEST(DaemonStop, ARealDaemonIsStoppedAndOneNamingAnotherPidIsLeftRunning) {
  testkit::TempDir home;
  testkit::ScopedEnv env("TESSARIN_HOME", home.path().string());
  // Symlinks are resolved, so the file name is that of the real binary, as the /proc link of the
  // running process shows it.
  const std::string binary = fs::canonical(testkit::tessarin_binary()).string();
  {
    // Its pid file names a bystander: the daemon and the bystander both stay.
    Child bystander("echo ready; exec sleep 60");
    bystander.line();
    testkit::DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    // Written after the daemon is ready, so that its start cannot overwrite the false pid. The
    // health answer still gives the daemon's own pid, and the two disagree.
    home.write("daemon.linux.pid", std::to_string(bystander.pid()));
    auto outcome = run(stop_recorded_daemon(loopback_probe(), binary));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->kind, DaemonStopKind::OwnershipCheckFailed);
    EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(daemon.pid())));
    EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(bystander.pid())));
    EXPECT_TRUE(fs::exists(home.path() / "daemon.linux.port"));
    // Shows that the daemon still answers requests, which a check on the pid alone would not.
    auto a = testkit::http_once(daemon.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // The daemon has to end normally here, because the next one starts in the same home folder.
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
  }
  // Same home, but this daemon's own pid file is left alone, so file, answer and running program
  // agree.
  testkit::DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  auto outcome = run(stop_recorded_daemon(loopback_probe(), binary));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->kind, DaemonStopKind::Stopped);
  EXPECT_EQ(outcome->pid, static_cast<std::uint32_t>(daemon.pid()));
  // The daemon is this test's child, and signal 0 still succeeds on a zombie, so it must be reaped
  // before the check below can fail with -1.
  daemon.wait_exit(std::chrono::seconds(10));
  EXPECT_EQ(::kill(daemon.pid(), 0), -1);
  for (const char* name : {"daemon.linux.port", "daemon.linux.pid", "daemon.linux.token"})
    EXPECT_FALSE(fs::exists(home.path() / name)) << name;
}

}  // namespace
}  // namespace tessarin::daemon::client
