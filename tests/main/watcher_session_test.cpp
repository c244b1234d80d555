// The local session follows the project on disk once its index is built.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

// Reads the child's stderr until `needle` shows up or the deadline passes.
bool read_until(int fd, std::string& log, const std::string& needle, std::chrono::seconds deadline) {
  // The end point is fixed once, so every poll below draws on the same time budget; output that
  // keeps trickling in without the needle can't extend the wait.
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The whole collected log is searched before anything is read, so a needle split over two reads
  // is found, and so is one that an earlier call already read.
  while (log.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop head, where the remaining time is
    // worked out again and ends the wait once it is used up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the child closed its stderr, so the needle can't come any more and waiting out
    // the deadline would be pointless.
    if (n <= 0) return false;
    log.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(LocalSessionWatcher, ANewFileIsIndexedAfterTheWatcherStarted) {
  testkit::TempDir home;
  testkit::TempDir project;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  project.write("src/lib.c", "int existing(void) { return 1; }\n");
  testkit::ProcessOptions opts;
  opts.cwd = project.path();
  opts.env = {{"TESSARIN_HOME", home.path().string()},
              {"HOME", home.path().string()},
              {"TESSARIN_NO_DAEMON", "1"},
              {"SPDLOG_LEVEL", "info,tessarin::live_index=debug"}};
  auto child = testkit::spawn_process(testkit::tessarin_binary(), opts);
  ASSERT_GT(child.pid, 0);
  std::string log;
  ASSERT_TRUE(read_until(child.err_fd, log, "file watcher started", std::chrono::seconds(60))) << log;
  // If the indexing line is missing, find gives npos, the largest value, so this check fails for a
  // missing line as well as for a wrong order.
  EXPECT_LT(log.find("background cold-start indexing complete"), log.find("file watcher started")) << log;
  const fs::path added = project.path() / "src/brand_new.c";
  bool seen = false;
  // The watch is in place shortly after the line: write until it is seen.
  for (int i = 0; i < 100 && !seen; ++i) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // log is read. The changing number gives each round new content.
    std::ofstream(added) << "int brand_new(void){return " << i << ";}\n";
    seen = read_until(child.err_fd, log, "watcher: re-indexed src/brand_new.c", std::chrono::seconds(1));
  }
  EXPECT_TRUE(seen) << log;
  ::close(child.in_fd);
  // Stdin was closed just above, which the child sees as end of input; waitpid then blocks until
  // it exits, and the exit must be a normal one with code 0.
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  ::close(child.out_fd);
  ::close(child.err_fd);
}

}  // namespace
