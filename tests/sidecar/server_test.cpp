/*
 * Starts the local sidecar inside the test process, on temporary folders, and checks what becomes
 * of its discovery files. A test enters a fresh folder first, because the files are looked for in
 * .tessarin under the current directory, then builds a Runtime and an empty index, hands both to
 * the sidecar and reads the files back from disk. The cases are a task that throws on the runtime,
 * a stop with a client connection still open, and hosts that are refused. Where a sidecar was
 * started, it is shut down while its Runtime is still in scope.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "install/sidecar_files.h"
#include "runtime/failure_hook.h"
#include "live_index/version/shared_index.h"
#include "sidecar/server.h"
#include "support/sidecar_client.h"
#include "support/support.h"

namespace tessarin::sidecar {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Moves the whole process into a folder for one scope. Tests declare it after their TempDir, so it
// is destroyed first and the process has left the folder before the folder goes.
struct InDir {
  explicit InDir(const fs::path& dir) : before(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(before); }
  fs::path before;
};

// A file that is missing gives an empty string and no error, so a comparison with expected content
// simply fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename Pred>
bool wait_until(Pred pred) {
  // At most 2000 rounds of 5 ms, about ten seconds. The predicate is asked once more after the
  // loop, so it must bear being called again after it was true.
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST(LocalSidecar, AFailingTaskTakesItsOwnFilesButTheSidecarServesOn) {
  testkit::TempDir dir;
  InDir in(dir.path());
  runtime::Runtime rt(2);
  auto index = live_index::new_shared_index(live_index::new_empty_live_index());
  auto handle = start_local_sidecar(rt, index, std::nullopt, "127.0.0.1", nullptr);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const fs::path data = dir.path() / ".tessarin";
  EXPECT_EQ(slurp(data / "sidecar.linux.port"), std::to_string(handle->port));
  EXPECT_EQ(slurp(data / "sidecar.linux.pid"), std::to_string(::getpid()));

  asio::post(rt.io(), [] { throw std::runtime_error("some task failed"); });
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data / "sidecar.linux.port"); }));
  // Looked at once, without waiting: this relies on the pid file being gone by the time the port
  // file is.
  EXPECT_FALSE(fs::exists(data / "sidecar.linux.pid"));
  const auto reply = testkit::http_get(handle->port, "/stats");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");

  // Files another session of the folder wrote since are its own: they stay.
  ASSERT_TRUE(install::write_discovery_file(data, "sidecar.linux.port", "45678"));
  // One more than this process's pid, so the file clearly names another process.
  ASSERT_TRUE(install::write_discovery_file(data, "sidecar.linux.pid", std::to_string(::getpid() + 1)));
  // Hooks run in the order they were added: once this one has run, so has the sidecar's.
  static std::atomic<int> hooks_run{0};
  // The counter is static, so the lambda captures nothing and stays valid if the hook runs after
  // this test's locals are gone.
  runtime::add_failure_hook([] { ++hooks_run; });
  const int before = hooks_run.load();
  asio::post(rt.io(), [] { throw std::runtime_error("another task failed"); });
  ASSERT_TRUE(wait_until([&] { return hooks_run.load() > before; }));
  EXPECT_EQ(slurp(data / "sidecar.linux.port"), "45678");
  EXPECT_EQ(slurp(data / "sidecar.linux.pid"), std::to_string(::getpid() + 1));
  shutdown_local_sidecar(rt, *handle);
}

TEST(LocalSidecar, StopEndsWithAnIdleConnectionOpenAndTakesTheFiles) {
  testkit::TempDir dir;
  InDir in(dir.path());
  runtime::Runtime rt(2);
  auto index = live_index::new_shared_index(live_index::new_empty_live_index());
  auto handle = start_local_sidecar(rt, index, std::nullopt, "127.0.0.1", nullptr);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  // An idle kept-alive connection must not hold the stop.
  const auto first = testkit::http_exchange("127.0.0.1", handle->port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                            false, 10000);
  EXPECT_EQ(first.status, 200);
  // This second connection sends no byte at all and is closed only after the shutdown call has
  // returned.
  const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(handle->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  shutdown_local_sidecar(rt, *handle);
  ::close(idle);
  EXPECT_FALSE(fs::exists(dir.path() / ".tessarin" / "sidecar.linux.port"));
  EXPECT_FALSE(fs::exists(dir.path() / ".tessarin" / "sidecar.linux.pid"));
  EXPECT_TRUE(fs::exists(dir.path() / ".tessarin"));
}

TEST(LocalSidecar, ARefusedHostTouchesNoFile) {
  testkit::TempDir dir;
  InDir in(dir.path());
  // Planted beforehand, so that a refused start which swept old files would show.
  dir.write(".tessarin/sidecar.linux.session", "abc");
  runtime::Runtime rt(1);
  auto index = live_index::new_shared_index(live_index::new_empty_live_index());
  for (const char* host : {"0.0.0.0", "localhost", "::1"}) {
    auto handle = start_local_sidecar(rt, index, std::nullopt, host, nullptr);
    EXPECT_FALSE(handle.ok()) << host;
  }
  EXPECT_TRUE(fs::exists(dir.path() / ".tessarin/sidecar.linux.session"));
  EXPECT_FALSE(fs::exists(dir.path() / ".tessarin/sidecar.linux.port"));
}

}  // namespace
}  // namespace tessarin::sidecar
