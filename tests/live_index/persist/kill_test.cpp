// A writer killed with SIGKILL at random moments never leaves a partial
// index.bin: what is there always decodes to one whole earlier version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "live_index/persist/snapshot.h"
#include "support/support.h"

namespace tessarin::live_index::persist {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVariable = "TESSARIN_TEST_SNAPSHOT_KILL_ROOT";
constexpr int kFiles = 400;

// Version g: every record says g in its hash and in its time.
FileMap version(std::uint64_t g, const std::string& body) {
  FileMap files;
  for (int i = 0; i < kFiles; ++i) {
    IndexedFile f;
    f.relative_path = "src/f" + std::to_string(i) + ".rs";
    f.content = body;
    f.size = body.size();
    f.content_hash = "gen-" + std::to_string(g);
    f.mtime = g;
    std::string key = f.relative_path;
    files.set(key, std::make_shared<const IndexedFile>(std::move(f)));
  }
  return files;
}

// The writer: runs only when the killing test starts this binary for it.
TEST(SnapshotKill, WriterLoop) {
  const char* root = std::getenv(kRootVariable);
  if (root == nullptr) GTEST_SKIP() << "started by SnapshotKill.WritesSurviveSigkill";
  const std::string body(40000, 'x');  // 16 MB a version
  for (std::uint64_t g = 1;; ++g) {
    auto r = write_index_snapshot(version(g, body), root);
    if (!r.ok()) std::_Exit(3);
  }
}

TEST(SnapshotKill, WritesSurviveSigkill) {
  testkit::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::uint64_t last = 0;
  int found = 0;
  for (int kill_no = 0; kill_no < 20; ++kill_no) {
    testkit::ProcessOptions opts;
    opts.args = {"--gtest_filter=SnapshotKill.WriterLoop"};
    opts.env = {{kRootVariable, dir.path().string()}};
    testkit::Spawned child = testkit::spawn_process("/proc/self/exe", opts);
    ASSERT_GT(child.pid, 0);
    // The first writer lives until its first snapshot is in place, however
    // slow the start; later kills find the earlier version at worst.
    for (int i = 0; kill_no == 0 && i < 6000 && !fs::exists(snapshot_path(dir.path())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 900));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    for (int fd : {child.in_fd, child.out_fd, child.err_fd}) ::close(fd);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    std::ifstream in(snapshot_path(dir.path()), std::ios::binary);
    if (!in) continue;  // killed before its first rename
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_index_snapshot(bytes);
    ASSERT_TRUE(decoded.ok()) << "kill " << kill_no << ": " << decoded.error().message();
    ASSERT_EQ(decoded->files.size(), static_cast<std::size_t>(kFiles));
    const std::uint64_t g = decoded->files.front().second.mtime;
    for (const auto& [key, f] : decoded->files) {
      ASSERT_EQ(f.mtime, g) << key;
      ASSERT_EQ(f.content_hash, "gen-" + std::to_string(g)) << key;
      ASSERT_EQ(f.content.size(), 40000u) << key;
    }
    ++found;
    last = g;
  }
  EXPECT_GT(found, 0);
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace tessarin::live_index::persist
