// The MCP session of the built executable in small fixture projects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/log_order.h"
#include "support/line_process.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

// Runs the built server as a child process on throwaway projects and judges it by its stderr log,
// its stdout answers, its exit status and the files it leaves. Sessions that can simply run to
// their end go through run_process; those that must be signalled, queried or inspected while alive
// are started over pipes and watched until a log line shows the awaited state. Both need the temp
// home and local mode that base_env supplies. kHandshake opens the protocol: two newline-ended
// messages, of which only the first carries an id and so gets an answer.
const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Both home variables point into the test's temp folder, which keeps the real user's state out of
// the session. Tests that need another mode change the returned map before the start.
std::map<std::string, std::string> base_env(const fs::path& home) {
  return {{"TESSARIN_HOME", home.string()}, {"HOME", home.string()}, {"TESSARIN_NO_DAEMON", "1"}};
}

using testkit::in_order;

// A local session over pipes (stdin held open, stdout thrown away) on
// `project`, sent `sig` once `ready` holds of its log or 30 s have passed:
// its whole log and its exit status. SIGHUP is left at its default, as a
// terminal's session has it.
struct SignalledRun {
  std::string log;
  // The raw status from waitpid, not an exit code, so it is read through WIFEXITED and
  // WEXITSTATUS. The -1 left when the pipes cannot be made does not pass WIFEXITED, as its low
  // seven bits are set.
  int status = -1;
};
SignalledRun run_until_signalled(const fs::path& home, const fs::path& project, int sig,
                                 const std::function<bool(const std::string&)>& ready) {
  SignalledRun run;
  int in[2], err[2];
  // Close-on-exec applies to these descriptors but not to their dup2 copies, so the server keeps
  // just 0, 1 and 2. Otherwise it would inherit the write end of its own stdin and could never see
  // end of input there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(err[1], 2);
    // An ignored signal stays ignored across exec: a test run started under nohup would otherwise
    // hand the server a SIGHUP that does nothing.
    signal(SIGHUP, SIG_DFL);
    // The child leaves by _exit on failure, so it neither returns into the test runner nor flushes
    // the output buffers it copied at fork. The codes 126 and 127 then show in the status whether
    // chdir or exec failed.
    if (chdir(project.c_str()) != 0) _exit(126);
    setenv("TESSARIN_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("TESSARIN_NO_DAEMON", "1", 1);
    std::string bin = testkit::tessarin_binary().string();
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The parent's copy of the write end has to go, or the reads below would never reach end of file
  // after the server exits.
  close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  // The predicate gets the whole log so far, so a text split between two reads still matches. It
  // is asked again at least about every 100 ms even when nothing is logged, which lets it also
  // wait for something outside the log, such as a file.
  while (!ready(run.log) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      run.log.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Sent after a timeout as well, so a caller that depends on readiness must record it itself. A
  // child that has already exited is not yet reaped, so the pid still belongs to it.
  kill(pid, sig);
  // The log is drained to end of file before waitpid: a server blocked on a full stderr pipe could
  // not finish its shutdown.
  for (;;) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    run.log.append(buf, static_cast<std::size_t>(n));
  }
  waitpid(pid, &run.status, 0);
  // Held open until the child is reaped, so that the signal, not an end of input, is what ends the
  // session.
  close(in[1]);
  close(err[0]);
  return run;
}

}  // namespace

TEST(LocalSession, IndexesTheProjectAndShutsDownAtEndOfInput) {
  testkit::TempDir home;
  testkit::TempDir project;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  project.write("src/lib.rs", "pub fn alpha() {}\n");
  project.write("src/deep/mod.rs", "pub fn beta() {}\n");
  testkit::ProcessOptions opts;
  // Started two levels below the folder that holds .git, while the log must name the upper folder
  // as root: the root is looked for upwards, not taken from the working directory.
  opts.cwd = project.path() / "src/deep";
  opts.env = base_env(home.path());
  opts.stdin_data = kHandshake;
  auto r = testkit::run_process(testkit::tessarin_binary(), opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(in_order(r.err, {"tessarin tracing initialized", "auto-indexing from project root root=" +
                                                                    project.path().string(),
                               "starting MCP server on stdio transport", "MCP server shut down cleanly"}));
  EXPECT_EQ(r.err.find("daemon-backed startup failed"), std::string::npos);  // TESSARIN_NO_DAEMON=1
  // The only stdout line is the answer to initialize.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.out.find("\"id\":1"), std::string::npos);
}

TEST(LocalSession, FallsBackFromTheDaemonAndRefusesBroadRoots) {
  testkit::TempDir home;
  testkit::TempDir project;
  project.write("a.py", "def f():\n    pass\n");
  // A per-user folder that cannot be made: no daemon can be found or
  // started, so the session serves locally (one line, the outermost message).
  const fs::path blocked = home.write("not-a-folder", "");
  testkit::ProcessOptions opts;
  opts.cwd = project.path();
  opts.env = base_env(home.path());
  opts.env.erase("TESSARIN_NO_DAEMON");
  opts.env["TESSARIN_HOME"] = (blocked / "home").string();
  // The erase above only takes the variable out of this map; naming it here also covers a value
  // inherited from the environment of the test run.
  opts.unset_env = {"TESSARIN_NO_DAEMON"};
  auto r = testkit::run_process(testkit::tessarin_binary(), opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(in_order(r.err, {"daemon-backed startup failed, falling back to local mode: reading daemon port file "
                               "root=" + project.path().string(),
                               "auto-indexing from project root"}))
      << r.err;

  // Started in the home folder itself: refused, served with an empty index.
  testkit::ProcessOptions in_home;
  // The working directory and HOME are the same folder here, and that is what makes an otherwise
  // ordinary temp folder too broad to index.
  in_home.cwd = home.path();
  in_home.env = base_env(home.path());
  auto h = testkit::run_process(testkit::tessarin_binary(), in_home);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_TRUE(in_order(h.err, {"refusing to auto-index: directory is too broad (home dir, drive root, or system path)",
                               "no safe project root found \xE2\x80\x94 starting with empty index",
                               "starting MCP server on stdio transport"}));

  testkit::ProcessOptions off;
  off.cwd = project.path();
  off.env = base_env(home.path());
  // The same project was indexed in the first run of this test, so the empty index here comes from
  // the variable and not from the folder.
  off.env["TESSARIN_AUTO_INDEX"] = "false";
  auto o = testkit::run_process(testkit::tessarin_binary(), off);
  EXPECT_TRUE(in_order(o.err, {"TESSARIN_AUTO_INDEX=false \xE2\x80\x94 starting with empty index"}));
  EXPECT_EQ(o.err.find("auto-indexing from project root"), std::string::npos);
}

TEST(LocalSession, SigtermEndsTheSessionInOrder) {
  testkit::TempDir home;
  testkit::TempDir project;
  project.write("a.rs", "fn a() {}\n");
  // Once it serves, asked to stop while stdin stays open.
  const SignalledRun run = run_until_signalled(home.path(), project.path(), SIGTERM, [](const std::string& log) {
    return log.find("starting MCP server on stdio transport") != std::string::npos;
  });
  // A server that left SIGTERM at its default action would be killed by it and fail WIFEXITED;
  // exit code 0 shows the signal was handled. The log speaks of Ctrl+C for SIGTERM too.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.log;
  EXPECT_TRUE(in_order(run.log, {"starting MCP server on stdio transport", "Ctrl+C received, shutting down",
                                 "MCP server shut down cleanly"}));
}

// Each signal a session may get while its client still holds stdin open
// (a terminal that closes sends SIGHUP) ends it as the end of input does:
// the snapshot is written and the sidecar's discovery files are removed.
TEST(LocalSession, EachShutdownSignalEndsTheSessionWithItsSnapshot) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testkit::TempDir home;
    testkit::TempDir project;
    project.write("a.rs", "fn a() {}\n");
    // Signalled once the index is built and the sidecar serves.
    const fs::path sidecar_port = project.path() / ".tessarin" / "sidecar.linux.port";
    // Kept outside the predicate because run_until_signalled does not report whether it timed out.
    // After a timeout it is still false, and the assertion below stops the test before its file
    // checks can mislead.
    bool serving = false;
    const SignalledRun run = run_until_signalled(home.path(), project.path(), sig, [&](const std::string& log) {
      // Both conditions are needed: without a finished index there may be no snapshot to write,
      // and without the port file its absence at the end would prove nothing.
      serving = log.find("background cold-start indexing complete") != std::string::npos && fs::exists(sidecar_port);
      return serving;
    });
    ASSERT_TRUE(serving) << run.log;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.log;
    EXPECT_TRUE(in_order(run.log, {"Ctrl+C received, shutting down", "MCP server shut down cleanly",
                                   "index serialized to .tessarin/index.bin", "sidecar shutdown complete"}))
        << run.log;
    EXPECT_TRUE(fs::exists(project.path() / ".tessarin" / "index.bin"));
    EXPECT_FALSE(fs::exists(sidecar_port));
  }
}

TEST(LocalSession, OfficialClientConnectsWhileTheIndexBuilds) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  const auto node = testkit::find_on_path("node");
  testkit::TempDir home;
  testkit::TempDir project;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  for (int i = 0; i < 200; ++i)
    project.write("src/m" + std::to_string(i) + ".rs", "pub fn f" + std::to_string(i) + "() {}\n");
  project.write("src/lib.rs", "pub fn alpha() {}\n");
  testkit::ProcessOptions opts;
  opts.args = {(testkit::source_dir() / "tests/main/sdk_session.mjs").string(), testkit::tessarin_binary().string(),
               project.path().string(), home.path().string()};
  opts.cwd = testkit::source_dir();  // node resolves the SDK from the checkout
  opts.timeout_ms = 90000;
  auto r = testkit::run_process(node, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST(LocalSession, ComputesTheGitHistoryStatisticsAfterTheColdBuild) {
  testkit::TempDir home;
  testkit::TempDir project;
  testkit::ProcessOptions git;
  git.cwd = project.path();
  // An empty HOME and GIT_CONFIG_NOSYSTEM keep the machine's git settings, such as commit signing,
  // out of the fixture. With no configured identity left, the commit needs the author and
  // committer from the environment.
  git.env = {{"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"},
             {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  git.args = {"init", "-q", "-b", "main"};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", git).exit_code, 0);
  project.write("a.c", "int a;\n");
  project.write("b.c", "int b;\n");
  git.args = {"add", "-A"};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", git).exit_code, 0);
  git.args = {"commit", "-qm", "one"};
  ASSERT_EQ(testkit::run_process("/usr/bin/git", git).exit_code, 0);

  testkit::ProcessOptions opts;
  opts.cwd = project.path();
  opts.env = base_env(home.path());
  // Spawned rather than run to its end, because stdin must stay open until the statistics are
  // logged: end of input would shut the session down, perhaps before they are computed.
  auto child = testkit::spawn_process(testkit::tessarin_binary(), opts);
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(write(child.in_fd, kHandshake.data(), kHandshake.size()), static_cast<ssize_t>(kHandshake.size()));
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (err.find("git temporal index computed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.err_fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(child.err_fd, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  close(child.in_fd);
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out_fd);
  close(child.err_fd);
  // Two files added in a single commit give files=2 commits=1.
  EXPECT_TRUE(in_order(err, {"auto-indexing from project root", "git temporal index computed files=2 commits=1"}));
}

// A session held to fewer CPUs than the machine has (taskset, a container's
// CPU set) loads on one indexing thread per CPU it may run on, not one per
// CPU of the machine: more threads than CPUs only take turns on them.
TEST(LocalSession, TheLoadRunsOneIndexingThreadPerCpuItMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // With only two CPUs allowed, the narrowed set would equal the full one, and a count of two
  // threads could not tell the two rules apart.
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs a process allowed on three CPUs or more";
  testkit::TempDir home;
  testkit::TempDir project;
  for (int i = 0; i < 40; ++i) project.write("src/m" + std::to_string(i) + ".rs", "pub fn f" + std::to_string(i) + "() {}\n");
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs the test itself may use, not simply 0 and 1, which may be outside its
  // set: from {2, 5, 7} it keeps {2, 5}.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  // The child takes the test's CPU set at its start; the test gets its own back at once.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  testkit::ProcessOptions opts;
  opts.cwd = project.path();
  opts.env = base_env(home.path());
  testkit::LineProcess p(testkit::tessarin_binary(), opts);
  // Restored before the start is checked, so a failed start does not leave the later tests on two
  // CPUs.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(p.started());
  // The last newline is cut because send takes a message without its line end; the newline between
  // the two messages stays.
  ASSERT_TRUE(p.send(kHandshake.substr(0, kHandshake.size() - 1)));
  ASSERT_TRUE(p.wait_for_err("background cold-start indexing complete")) << p.err();
  std::size_t indexing = 0;
  // Each entry under task is one thread, and its comm file holds the thread's name, which Linux
  // cuts to 15 characters. The 14-character prefix therefore still matches when a number follows
  // it. Counting after the load relies on the indexing threads outliving it.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tessarin-index", 0) == 0) ++indexing;
  }
  EXPECT_EQ(indexing, 2u);
  EXPECT_EQ(p.finish().exit_code, 0);
}

// Two bad files among nine leave the rest of the index answering: the
// symbols of a good file are found, and health lists the two bad ones.
TEST(LocalSession, TwoFailedFilesOfNineDoNotDegradeTheIndex) {
  testkit::TempDir home;
  testkit::TempDir project;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  // Balanced brackets nested 100000 deep: correct JSON syntax that fails for its depth, while
  // broken.json below fails for its syntax, so two different kinds of failure are covered.
  project.write("data/deep.json", std::string(100000, '[') + std::string(100000, ']'));
  project.write("data/broken.json", "{ not json");
  for (int i = 0; i < 7; ++i)
    project.write("src/m" + std::to_string(i) + ".rs", "pub fn good_fn_" + std::to_string(i) + "() {}\n");
  testkit::ProcessOptions opts;
  opts.cwd = project.path();
  opts.env = base_env(home.path());
  testkit::LineProcess p(testkit::tessarin_binary(), opts);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.send(kHandshake.substr(0, kHandshake.size() - 1)));
  ASSERT_TRUE(p.wait_for_err("background cold-start indexing complete")) << p.err();
  // Sends one tool call and reads lines until the answer with the same id. Other lines are
  // skipped, including the still unread answer to initialize, which has id 1, and messages without
  // an id, which count as 0; ids passed here must therefore be neither. The arguments are pasted
  // in unescaped and must already be a JSON object. When no more lines come, the result is a text
  // that fails the callers' checks.
  auto call = [&](int id, const std::string& tool, const std::string& arguments) {
    p.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}");
    for (auto line = p.next_line(); line; line = p.next_line()) {
      const auto answer = nlohmann::json::parse(*line);
      if (answer.value("id", 0) == id) return answer["result"]["content"][0]["text"].get<std::string>();
    }
    return std::string("no answer");
  };
  const std::string found = call(2, "search_symbols", R"({"query":"good_fn_3"})");
  EXPECT_NE(found.find("good_fn_3"), std::string::npos) << found;
  EXPECT_NE(found.find("src/m3.rs"), std::string::npos) << found;
  EXPECT_EQ(found.find("Index degraded"), std::string::npos) << found;
  const std::string health = call(3, "health", "{}");
  // The failed files are expected in path order, broken before deep, although deep.json was
  // written first.
  EXPECT_TRUE(
      in_order(health, {"Failed files (2):\n", "  1. data/broken.json \u2014 ", "  2. data/deep.json \u2014 "}));
  const auto r = p.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("circuit breaker tripped"), std::string::npos) << r.err;
}
