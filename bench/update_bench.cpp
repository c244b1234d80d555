// `tessarin --version` and `tessarin update` through the built binary, each
// beside what it is measured against in the same run: curl of the same
// registry URL, npm's own `config get registry`, `rg --version`, and the
// fake children that update runs. The registry is a thread on 127.0.0.1;
// npm is a fake script except where npm itself is the comparison.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback_get.h"
#include "spawn.h"
#include "stdio_server.h"

namespace tessarin::bench {
namespace {

// Answers every connection with one registry document, or holds it open.
class Registry {
 public:
  // The socket is listening before the thread starts, so a client that connects early waits in the
  // queue instead of being refused.
  explicit Registry(bool silent) : silent_(silent) {
    fd_ = listen_loopback(64, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. shutdown wakes the thread blocked in accept4, which then fails and ends
  // serve(). The descriptor is closed only after the join, so the thread cannot use a reused
  // number, and held_ is read only once nothing else can write it.
  ~Registry() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  // Serves one connection at a time on one thread. It reads once and sends the same document
  // whatever path was asked for.
  void serve() {
    // The same version as the fake launcher in World prints, so registry and install agree.
    const std::string body = R"({"name":"tessarin","version":"7.19.0"})";
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The client gets a connection but no bytes. Keeping the descriptor open matters: closing it
      // would tell the client at once that no answer is coming.
      if (silent_) {
        held_.push_back(c);
        continue;
      }
      char buf[4096];
      (void)!::recv(c, buf, sizeof buf, 0);
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// The temporary stream closes at the end of its statement, so a script is no longer open for
// writing when it is run; Linux refuses to execute a file that is.
void write(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

// A home, a per-user folder, a project, a fake npm and a fake launcher.
struct World {
  fs::path root;
  // Changes this process's environment, which the children inherit, and does not restore it. The
  // directory is named by pid alone, so two Worlds must not be alive together; leftovers under
  // that name are removed first.
  explicit World(const std::string& registry) {
    root = fs::temp_directory_path() / fmt::format("tessarin-update-bench-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "project");
    // Only "prefix" and "config" print anything. Other commands, such as install, do nothing and
    // succeed.
    write(root / "tools" / "npm",
          "#!/bin/sh\ncase \"$1\" in\n  prefix) echo '" + (root / "prefix").string() + "';;\n  config) echo '" + registry +
              "';;\nesac\nexit 0\n",
          true);
    // Answers --version; any other call, such as init, succeeds silently.
    write(root / "prefix" / "bin" / "tessarin",
          "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tessarin 7.19.0'; fi\nexit 0\n", true);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("TESSARIN_HOME", (root / "th").c_str(), 1);
    ::setenv("TESSARIN_NO_DAEMON", "1", 1);
    ::setenv("PATH", fmt::format("{}:{}:/usr/bin:/bin", (root / "tools").string(), (root / "prefix" / "bin").string()).c_str(), 1);
  }
  ~World() { fs::remove_all(root); }
  // cwd is a named string because io keeps only a pointer to its characters, which must last until
  // run_to_end returns.
  void run(const std::vector<std::string>& args) const {
    SpawnIo io;
    io.quiet_stderr = true;
    const std::string cwd = (root / "project").string();
    io.cwd = cwd.c_str();
    run_to_end(args, io);
  }
};

// The registry comes first because World writes its URL into the fake npm. The variable has to be
// unset for the npm case, since an earlier benchmark in the same process may have left it set.
void version_with_registry(benchmark::State& state, bool silent, bool via_npm) {
  Registry registry(silent);
  World world(registry.url());
  if (via_npm) ::unsetenv("npm_config_registry");
  else ::setenv("npm_config_registry", registry.url().c_str(), 1);
  for (auto _ : state) world.run({server_binary().string(), "--version"});
}

void BM_VersionLocalRegistry(benchmark::State& state) { version_with_registry(state, false, false); }
// Wall time here and below, because the work is done in child processes that this process's CPU
// time would miss.
BENCHMARK(BM_VersionLocalRegistry)->Unit(benchmark::kMillisecond)->UseRealTime();

// No World is needed: the registry gives the same reply for any path.
void BM_CurlSameUrl(benchmark::State& state) {
  Registry registry(false);
  const std::string url = registry.url() + "tessarin/latest";
  for (auto _ : state) run_to_end({"curl", "-s", url});
}
BENCHMARK(BM_CurlSameUrl)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the variable unset, the URL is to be had from the fake npm's "config" answer.
void BM_VersionAskingNpm(benchmark::State& state) { version_with_registry(state, false, true); }
BENCHMARK(BM_VersionAskingNpm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fake npm the version run asks, then curl: what asking npm may cost.
void BM_FakeNpmConfigThenCurl(benchmark::State& state) {
  Registry registry(false);
  World world(registry.url());
  const std::string url = registry.url() + "tessarin/latest";
  for (auto _ : state) {
    world.run({(world.root / "tools" / "npm").string(), "config", "get", "registry"});
    run_to_end({"curl", "-s", url});
  }
}
BENCHMARK(BM_FakeNpmConfigThenCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real npm's answer for the same question (its own start-up cost).
void BM_RealNpmConfigGetRegistry(benchmark::State& state) {
  Registry registry(false);
  World world(registry.url());
  // World points HOME here, so npm reads this file as the user's configuration. The second setting
  // turns off npm's own check for a newer npm.
  write(world.root / "home" / ".npmrc", "registry=" + registry.url() + "\nupdate-notifier=false\n");
  // The absolute path is needed because World puts the fake npm first on PATH.
  for (auto _ : state) world.run({"/usr/bin/npm", "config", "get", "registry"});
}
BENCHMARK(BM_RealNpmConfigGetRegistry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Starts no Registry: the address is one where nothing is expected to listen, so this times the
// failed connection.
void BM_VersionRefused(benchmark::State& state) {
  World world("http://127.0.0.1:9/");
  ::setenv("npm_config_registry", "http://127.0.0.1:9/", 1);
  for (auto _ : state) world.run({server_binary().string(), "--version"});
}
BENCHMARK(BM_VersionRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of starting and ending a small program, as a yardstick for the --version cases.
void BM_RgVersion(benchmark::State& state) {
  for (auto _ : state) run_to_end({"rg", "--version"});
}
BENCHMARK(BM_RgVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The registry accepts and stays silent, so the time shown is how long --version waits before it
// goes on without an answer. Iterations are fixed at 5 to bound the run.
void BM_VersionNeverAnswered(benchmark::State& state) { version_with_registry(state, true, false); }
BENCHMARK(BM_VersionNeverAnswered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UpdateWithFakes(benchmark::State& state) {
  Registry registry(false);
  World world(registry.url());
  ::setenv("npm_config_registry", registry.url().c_str(), 1);
  for (auto _ : state) world.run({server_binary().string(), "update"});
}
BENCHMARK(BM_UpdateWithFakes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four children update starts, one after the other, without update.
void BM_UpdateChildrenAlone(benchmark::State& state) {
  Registry registry(false);
  World world(registry.url());
  const std::string npm = (world.root / "tools" / "npm").string();
  const std::string launcher = (world.root / "prefix" / "bin" / "tessarin").string();
  for (auto _ : state) {
    world.run({npm, "install", "-g", "tessarin@latest", "tessarin-linux-x64@latest"});
    world.run({launcher, "--version"});
    world.run({npm, "prefix", "-g"});
    world.run({launcher, "--version"});  // the shadow check asks the install once
    world.run({launcher, "init", "--client", "all"});
  }
}
BENCHMARK(BM_UpdateChildrenAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// update with a live daemon to stop: the difference to BM_UpdateWithFakes
// is the stop, from the kill to the "stopped" line.
void BM_UpdateStoppingADaemon(benchmark::State& state) {
  Registry registry(false);
  World world(registry.url());
  ::setenv("npm_config_registry", registry.url().c_str(), 1);
  // World sets TESSARIN_HOME to this directory, which is where the daemon's pid file is looked
  // for.
  const fs::path th = world.root / "th";
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the file of the previous iteration's daemon could still be there while the new
    // one starts.
    fs::remove(th / "daemon.linux.pid");
    pid_t pid = 0;
    std::vector<std::string> args{server_binary().string(), "daemon"};
    // These pointers refer into args, which must stay unchanged until the spawn; the list ends
    // with a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Polls for up to 2000 * 5 ms, or 10 s. Comparing the text with the child's pid also rejects a
    // file that is only partly written.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream f(th / "daemon.linux.pid");
      std::string text;
      if (f >> text && text == std::to_string(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    world.run({server_binary().string(), "update"});
    // The daemon is this process's child, so even if update has ended it, its pid stays reserved
    // until waitpid. The kill therefore cannot reach another process, and it ends a daemon that is
    // still running.
    state.PauseTiming();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UpdateStoppingADaemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace tessarin::bench
