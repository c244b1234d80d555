// Children started from an argument vector: what reaches them (no shell, a
// null stdin), what comes back (both streams, the status), and a deadline
// that kills and reaps a child that does not end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using platform::ProcessSpec;
using platform::StreamMode;

// The final "sh" becomes the script's $0, so the words in `more` start at $1 and "$@" holds
// exactly those.
ProcessSpec sh(const std::string& script, std::vector<std::string> more = {}) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script, "sh"};
  spec.argv.insert(spec.argv.end(), more.begin(), more.end());
  spec.out = StreamMode::Capture;
  spec.err = StreamMode::Capture;
  return spec;
}

TEST(Process, ArgumentsArriveAsWordsAndBothStreamsComeBack) {
  // printf repeats its format for each word, so four words give four bars, the last one alone for
  // the empty word. A second shell reading would have expanded $HOME or split at the semicolon.
  auto r = platform::run_process(sh("printf '%s|' \"$@\"; echo oops >&2; exit 7", {"a b", "$HOME", "; rm -rf /", ""}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "a b|$HOME|; rm -rf /||");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, StandardInputIsTheNullDeviceAndOutputsCanBeDropped) {
  // cat meets the end of its input at once on the null device; an inherited terminal would keep it
  // waiting.
  auto r = platform::run_process(sh("cat; echo done"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "done\n");
  ProcessSpec quiet = sh("echo hidden; echo hidden >&2");
  quiet.out = StreamMode::Null;
  quiet.err = StreamMode::Null;
  auto q = platform::run_process(quiet);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->out + q->err, "");
  EXPECT_EQ(q->exit_code, 0);
}

TEST(Process, AProgramThatCannotStartIsAnErrorAndPathIsNotSearched) {
  ProcessSpec spec;
  spec.argv = {"/nonexistent/program"};
  EXPECT_FALSE(platform::run_process(spec).ok());
  // A bare "sh" would be found by a PATH search, so the failure shows that none is made.
  spec.argv = {"sh", "-c", "true"};
  EXPECT_FALSE(platform::run_process(spec).ok());
  spec.argv = {};
  EXPECT_FALSE(platform::run_process(spec).ok());
}

TEST(Process, ADeadlineKillsAndReapsTheChild) {
  testkit::TempDir tmp;
  const fs::path pid_file = tmp.path() / "pid";
  const auto start = std::chrono::steady_clock::now();
  // exec keeps the shell's pid, so the number written to the file is that of the sleep that gets
  // killed.
  auto r = platform::run_process(sh("echo started; echo $$ > \"$1\"; exec sleep 5", {pid_file.string()}),
                                 start + std::chrono::milliseconds(300));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  // Three seconds lies between the 300 ms deadline and the sleep's own 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // A killed child that nobody reaped would still have its /proc entry as a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, AChildThatEndsWhileItsGrandchildHoldsThePipeIsNotWaitedFor) {
  testkit::TempDir tmp;
  const fs::path pid_file = tmp.path() / "pid";
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes, so waiting for them to close would take 20
  // seconds; the 15-second bound below tells the two apart.
  auto r = platform::run_process(sh("sleep 20 & echo $! > \"$1\"; echo parent", {pid_file.string()}),
                                 start + std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - start;
  std::ifstream in(pid_file);
  int grandchild = 0;
  in >> grandchild;
  // Done before the assertions so that a failing one does not leave the sleep running. The guard
  // matters because kill with pid 0 signals the whole process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "parent\n");
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(Process, CapturedOutputIsBoundedButDrained) {
  // Three million bytes far exceed what a pipe holds, so if reading stopped at the limit, head
  // would block and "end" would never be written.
  ProcessSpec spec = sh("head -c 3000000 /dev/zero; echo end >&2");
  spec.capture_limit = 1000;
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err, "end\n");
  EXPECT_EQ(r->exit_code, 0);
}

}  // namespace
}  // namespace tessarin
