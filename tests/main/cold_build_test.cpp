// The cold build of a local session and the state the tools see around it:
// rows for the ways it once went wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "live_index/build/load.h"
#include "main/session.h"
#include "support/support.h"

namespace tessarin::main {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::shared_ptr<SharedIndexState> cold_state() {
  auto state = std::make_shared<SharedIndexState>(live_index::new_shared_index(live_index::new_empty_live_index()));
  state->set_cold_build_running(true);
  return state;
}

// A cold build that fails, by an error or by an exception, leaves the index
// Empty (not Loading) with the failure as its reason.
void failed_cold_build_reads_as_empty() {
  testkit::TempDir dir;
  dir.write("a.c", "int a;\n");
  struct Case {
    const char* name;
    fs::path root;
    std::function<void()> hook;
    std::string reason_part;
  };
  const Case cases[] = {
      {"missing root", dir.path() / "gone", nullptr, "root path does not exist"},
      {"throwing build", dir.path(), [] { throw std::runtime_error("injected build failure"); },
       "injected build failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = cold_state();
    (void)live_index::load_index_status_view(*state->shared());  // a view built before the failure
    EXPECT_EQ(state->index_status().state, tools::IndexState::Loading);
    live_index::set_rebuild_publish_hook_for_testing(c.hook);
    try {
      cold_index_job(state->shared(), c.root, state);
    } catch (...) {
      ADD_FAILURE() << "the job let an exception out";
    }
    live_index::set_rebuild_publish_hook_for_testing(nullptr);
    EXPECT_EQ(state->index_status().state, tools::IndexState::Empty);
    const auto view = live_index::load_index_status_view(*state->shared());
    EXPECT_TRUE(view->is_empty);
    const std::string reason = view->empty_reason.value_or("");
    EXPECT_EQ(reason.rfind("background cold-start indexing failed: ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
  }
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;

  // Reads both pipes until `done` holds or the deadline passes.
  bool pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
    char buf[4096];
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      if (poll(p, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return done();
        (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
};

// The built server, over stdio, when its indexing pool cannot start: a tool
// call after the failed build says the index is not loaded.
void failed_cold_build_over_stdio() {
  testkit::TempDir home, project;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  project.write("src/a.c", "int a;\n");
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(project.path().c_str()) != 0) _exit(126);
    setenv("TESSARIN_HOME", home.path().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    setenv("TESSARIN_NO_DAEMON", "1", 1);
    setenv("TESSARIN_INDEXING_THREAD_STACK_BYTES", "17592186044416", 1);  // 16 TiB per thread
    std::string bin = testkit::tessarin_binary().string();
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto send = [&](const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(write(c.in, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(c.pump_until([&] { return c.err_text.find("indexing thread pool should initialize") != std::string::npos; },
                           deadline))
      << c.err_text;
  // The build has failed. Its job may still be on its last steps: a few
  // tries, a short while apart, and the answer must leave "loading".
  std::string answer;
  for (int id = 2; id < 22; ++id) {
    const std::string key = "\"id\":" + std::to_string(id) + ",";
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_symbol","arguments":{"path":"src/a.c","name":"a"}}})");
    ASSERT_TRUE(c.pump_until([&] { return c.out_text.find(key) != std::string::npos; }, deadline)) << c.out_text;
    const std::size_t at = c.out_text.find(key);
    const std::size_t begin = c.out_text.rfind('\n', at);
    answer = c.out_text.substr(begin == std::string::npos ? 0 : begin + 1);
    answer = answer.substr(0, answer.find('\n'));
    if (answer.find("Index is loading") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(c.in);
  c.pump_until([] { return false; }, Clock::now() + std::chrono::seconds(30));  // to the end of output
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  close(c.err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.err_text;
  EXPECT_NE(c.err_text.find("background cold-start indexing failed"), std::string::npos) << c.err_text;
  EXPECT_EQ(answer.find("Index is loading"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Index not loaded."), std::string::npos) << answer;
}

// Readers racing the end of a cold build never see Empty: before the build
// publishes they see Loading, after it Ready. Bounded by count and time.
void status_never_reads_empty_across_the_build_end() {
  std::mutex slot_mu;
  std::shared_ptr<SharedIndexState> slot = cold_state();
  auto current = [&] {
    std::lock_guard lock(slot_mu);
    return slot;
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> empties{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto state = current();
        if (state->index_status().state == tools::IndexState::Empty) ++empties;
        ++reads;
      }
    });
  }
  const auto until = Clock::now() + std::chrono::seconds(2);
  int builds = 0;
  for (; builds < 50000 && Clock::now() < until; ++builds) {
    auto state = cold_state();
    {
      std::lock_guard lock(slot_mu);
      slot = state;
    }
    for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();  // let readers take it
    live_index::LiveIndex built = live_index::new_empty_live_index();
    built.is_empty = false;
    {
      std::lock_guard lock(state->shared()->writer_lock);
      live_index::publish_index(*state->shared(), std::move(built));
    }
    state->set_cold_build_running(false);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(empties.load(), 0u) << "of " << reads.load() << " reads over " << builds << " builds";
}

// A cold build whose stop flag is raised (an index_folder took over) or
// whose index another build replaced meanwhile publishes nothing.
void overtaken_cold_build_is_discarded() {
  testkit::TempDir dir;
  dir.write("a.c", "int a;\n");
  {
    auto state = cold_state();
    std::atomic<bool> stop{true};
    EXPECT_FALSE(cold_index_job(state->shared(), dir.path(), state, &stop).has_value());
    EXPECT_TRUE(live_index::load_live_index(*state->shared())->is_empty);
    EXPECT_EQ(state->shared()->project_generation.load(), 0u);
  }
  {
    auto state = cold_state();
    std::atomic<bool> stop{false};
    bool fired = false;
    live_index::set_rebuild_publish_hook_for_testing([&] {
      if (std::exchange(fired, true)) return;  // the other build's own pass
      ASSERT_TRUE(live_index::build_reload_data(*state->shared(), dir.path()).ok());
    });
    EXPECT_FALSE(cold_index_job(state->shared(), dir.path(), state, &stop).has_value());
    live_index::set_rebuild_publish_hook_for_testing(nullptr);
    EXPECT_EQ(state->shared()->project_generation.load(), 1u);
    EXPECT_EQ(state->index_status().state, tools::IndexState::Ready);
  }
  {
    auto state = cold_state();
    auto published = cold_index_job(state->shared(), dir.path(), state);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(*published, 1u);
  }
}

struct SessionCase {
  const char* name;
  void (*run)();
};

class ColdBuildFaults : public testing::TestWithParam<SessionCase> {};

TEST_P(ColdBuildFaults, Mended) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Rows, ColdBuildFaults,
    testing::Values(SessionCase{"FailedColdBuildReadsAsEmpty", failed_cold_build_reads_as_empty},
                    SessionCase{"FailedColdBuildOverStdio", failed_cold_build_over_stdio},
                    SessionCase{"StatusNeverReadsEmptyAcrossTheBuildEnd", status_never_reads_empty_across_the_build_end},
                    SessionCase{"OvertakenColdBuildIsDiscarded", overtaken_cold_build_is_discarded}),
    [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::main
