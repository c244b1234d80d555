/*
 * Checks that the sidecar's discovery files are written and removed by exact name and never
 * through a link. One group of calls takes the data folder as an argument, the other works on
 * .tessarin under the current directory, which InDir switches for a while. The hostile cases keep
 * a second TempDir outside the data folder as the link's target and afterwards check that it is
 * unchanged. The last test repeats this with a thread swapping the folder while writes run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "install/sidecar_files.h"
#include "support/support.h"

namespace tessarin::install {
namespace {

namespace fs = std::filesystem;

// A missing file and an empty one both give an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the body with the current directory at `dir`, then goes back.
struct InDir {
  // The old directory is saved in the initializer, before the body changes it. The current
  // directory belongs to the whole process, so other threads see the change too.
  explicit InDir(const fs::path& dir) : before(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(before); }
  fs::path before;
};

TEST(SidecarFiles, RemovalTakesTheSixNamesAndNothingElse) {
  testkit::TempDir tmp;
  // The last two names are bystanders: "sidecar.linux.portx" would be lost if removal matched by
  // prefix instead of by whole name.
  for (const char* name : {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session", "sidecar.port",
                           "sidecar.pid", "sidecar.session", "index.bin", "sidecar.linux.portx"})
    tmp.write(name, "1");
  // A link in a name's place goes; its target stays.
  testkit::TempDir outside;
  const fs::path target = outside.write("bashrc", "keep me");
  // The plain file has to go first, because create_symlink fails when the name is taken.
  fs::remove(tmp.path() / "sidecar.pid");
  fs::create_symlink(target, tmp.path() / "sidecar.pid");
  remove_sidecar_files(tmp.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"index.bin", "sidecar.linux.portx"}));
  EXPECT_EQ(slurp(target), "keep me");
  // Nothing there at all is no error either.
  remove_sidecar_files(tmp.path() / "missing");
}

TEST(SidecarFiles, SessionRemovalTakesOnlyTheTwoSessionNames) {
  testkit::TempDir tmp;
  for (const char* name : {"sidecar.linux.port", "sidecar.linux.session", "sidecar.session"}) tmp.write(name, "1");
  remove_sidecar_session_files(tmp.path());
  EXPECT_TRUE(fs::exists(tmp.path() / "sidecar.linux.port"));
  EXPECT_FALSE(fs::exists(tmp.path() / "sidecar.linux.session"));
  EXPECT_FALSE(fs::exists(tmp.path() / "sidecar.session"));
}

TEST(SidecarFiles, WritersPutTheValueAloneInTheCurrentDirectory) {
  testkit::TempDir tmp;
  // Two levels down, so the check on the outer folder below can show that the writers use the
  // current directory and not one above it.
  const fs::path sub = tmp.path() / "a" / "b";
  fs::create_directories(sub);
  {
    InDir in(sub);
    ASSERT_TRUE(write_sidecar_port_file(8123).ok());
    ASSERT_TRUE(write_sidecar_pid_file(4294967295u).ok());
    ASSERT_TRUE(write_sidecar_session_file("s-1 x").ok());
    // A shorter value truncates the longer one in place.
    ASSERT_TRUE(write_sidecar_port_file(9).ok());
  }
  const fs::path data = sub / ".tessarin";
  // Port 8123 was written first; without truncation, writing 9 over it would leave "9123".
  EXPECT_EQ(slurp(data / "sidecar.linux.port"), "9");
  EXPECT_EQ(slurp(data / "sidecar.linux.pid"), "4294967295");
  EXPECT_EQ(slurp(data / "sidecar.linux.session"), "s-1 x");
  EXPECT_FALSE(fs::exists(tmp.path() / ".tessarin"));
  struct stat st{};
  ASSERT_EQ(::stat((data / "sidecar.linux.port").c_str(), &st), 0);
  // Checks only that group and others cannot write. Whether they may read is left open.
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST(SidecarFiles, AWriteNeverGoesThroughWhatStandsInTheNamesPlace) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& victim)> plant;
  };
  // Each object would betray a plain open-and-write in its own way: the symbolic and hard links
  // would change the victim, the dangling link would create the ".none" file, and the fifo would
  // block the writer while no reader has it open.
  const Row rows[] = {
      {"symbolic link", [](const fs::path& n, const fs::path& v) { fs::create_symlink(v, n); }},
      {"dangling link", [](const fs::path& n, const fs::path& v) { fs::create_symlink(v.string() + ".none", n); }},
      {"hard link", [](const fs::path& n, const fs::path& v) { fs::create_hard_link(v, n); }},
      {"fifo", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0644), 0); }},
  };
  for (const Row& r : rows) {
    testkit::TempDir data;
    testkit::TempDir outside;
    const fs::path victim = outside.write("bashrc", "export KEEP=1\n");
    const fs::path name = data.path() / "sidecar.linux.port";
    r.plant(name, victim);
    ASSERT_TRUE(write_discovery_file(data.path(), "sidecar.linux.port", "4242").ok()) << r.what;
    EXPECT_EQ(slurp(victim), "export KEEP=1\n") << r.what;
    EXPECT_FALSE(fs::exists(victim.string() + ".none")) << r.what;
    EXPECT_FALSE(fs::is_symlink(name)) << r.what;
    // This call follows links, so it would accept a link to a regular file; the check above rules
    // that out.
    EXPECT_TRUE(fs::is_regular_file(name)) << r.what;
    EXPECT_EQ(slurp(name), "4242") << r.what;
  }
}

TEST(SidecarFiles, AFolderInTheNamesPlaceIsAnError) {
  testkit::TempDir data;
  // The inner folder makes this one non-empty, so neither a plain rmdir nor a rename over it could
  // clear the name.
  fs::create_directories(data.path() / "sidecar.linux.port" / "inner");
  auto r = write_discovery_file(data.path(), "sidecar.linux.port", "1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::exists(data.path() / "sidecar.linux.port" / "inner"));
}

// A data folder that is itself a link (committed so, or put there by
// another user who may write the project folder): nothing is written into
// its target and nothing there is removed.
TEST(SidecarFiles, ALinkInTheDataFoldersPlaceIsNeitherWrittenNorEmptied) {
  testkit::TempDir project;
  testkit::TempDir outside;
  const std::vector<std::string> names = {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session",
                                          "sidecar.port", "sidecar.pid", "sidecar.session"};
  // All six names exist in the link's target, so a removal that followed the link would show up as
  // a missing file.
  for (const std::string& name : names) outside.write(name, "theirs");
  const fs::path data = project.path() / ".tessarin";
  fs::create_symlink(outside.path(), data);
  EXPECT_FALSE(write_discovery_file(data, "sidecar.linux.port", "4242").ok());
  remove_sidecar_files(data);
  remove_sidecar_session_files(data);
  {
    // Repeats the check through the calls that find .tessarin from the current directory, since
    // they receive no folder argument.
    InDir in(project.path());
    EXPECT_FALSE(write_sidecar_port_file(4242).ok());
    cleanup_local_sidecar_files();
  }
  for (const std::string& name : names) EXPECT_EQ(slurp(outside.path() / name), "theirs") << name;
  EXPECT_TRUE(fs::is_symlink(data));
}

// Another user swaps a link in for the data folder and back, over and over,
// while this session writes its files: every write lands in the real
// folder or fails, never in the link's target.
TEST(SidecarFiles, ALinkSwappedInDuringWritesRedirectsNone) {
  testkit::TempDir project;
  testkit::TempDir outside;
  const fs::path data = project.path() / ".tessarin";
  // The parked folder and the link lie in the same project folder, so each rename is a single
  // atomic step on one filesystem.
  const fs::path aside = project.path() / ".aside";
  const fs::path link = project.path() / ".link";
  fs::create_directories(data);
  fs::create_symlink(outside.path(), link);
  std::atomic<bool> done{false};
  // During a round the data name can be the real folder, the link or nothing at all, so a write
  // can meet any of these, even between two of its own steps.
  std::thread swapper([&] {
    while (!done) {
      // The real folder out, the link in, then back.
      if (::rename(data.c_str(), aside.c_str()) != 0) continue;
      (void)::rename(link.c_str(), data.c_str());
      (void)::rename(data.c_str(), link.c_str());
      (void)::rename(aside.c_str(), data.c_str());
    }
  });
  int written = 0;
  {
    InDir in(project.path());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Stops after 20000 tries or three seconds, whichever comes first. The values run from 1000 to
    // 1999. A failed write is acceptable here and is simply not counted.
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i)
      if (write_sidecar_port_file(static_cast<std::uint16_t>(1000 + i % 1000)).ok()) ++written;
  }
  // Must come before the join, as the swapper loops until it sees this flag.
  done = true;
  swapper.join();
  // Without one successful write, an empty target folder would prove nothing.
  EXPECT_GT(written, 0);
  std::vector<std::string> leaked;
  for (const auto& e : fs::directory_iterator(outside.path())) leaked.push_back(e.path().filename().string());
  // The message is evaluated only when the check fails, and then the list has a first element.
  EXPECT_TRUE(leaked.empty()) << leaked.front();
}

}  // namespace
}  // namespace tessarin::install
