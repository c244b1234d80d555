// The file watcher against a floor: the same writes timed by `inotifywait -m -r`
// (inotify-tools) in the same run. At 1,000 and 10,000 indexed files:
//   WatcherSave: one save until the index shows it (p50/p99 in ms; the floor
//     is the time inotifywait prints the event);
//   WatcherBurst: 1,000 files rewritten within about a second until all show;
//   WatcherStart: start_watcher over the tree against `inotifywait -r` until
//     "Watches established.", with the memory per watched file.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "watcher/start_watcher.h"
#include "watcher/supervisor.h"

// Passed to posix_spawnp so that inotifywait gets this process's environment, PATH included.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using namespace tessarin;

// Puts 100 files in a directory: 1234 becomes m12/f1234.c.
std::string file_name(int i) { return "m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".c"; }

struct Tree {
  fs::path root;
  int files = 0;
  // Clears what an earlier process with the same pid may have left, then writes n small C files,
  // each with a function of its own.
  explicit Tree(int n) : files(n) {
    root = fs::temp_directory_path() / ("tessarin-watcher-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::remove_all(root);
    for (int i = 0; i < n; ++i) {
      fs::create_directories((root / file_name(i)).parent_path());
      std::ofstream(root / file_name(i)) << "int f" << i << "(void) { return " << i << "; }\n";
    }
  }
  ~Tree() { fs::remove_all(root); }
};

// inotifywait's lines, read as they come; the child is ended by its id.
struct InotifyWait {
  pid_t pid = -1;
  FILE* out = nullptr;
  // If the pipe or the spawn fails, wait_for finds no lines and returns false, and the destructor
  // has no child to stop.
  InotifyWait(const fs::path& root, bool monitor) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args = {"inotifywait", "-r", "-e", "modify,close_write", "--format", "%w%f", root.string()};
    // Inserted before the argv pointers are taken, since inserting moves the strings.
    if (monitor) args.insert(args.begin() + 1, "-m");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams go into one pipe: inotifywait prints events on stdout but "Watches
    // established." on stderr.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now. Were it open, fgets would never see end of file
    // after the child ends.
    out = ::fdopen(fds[0], "r");
  }
  ~InotifyWait() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
  // Blocks until a line contains the needle and uses up the lines before it, so a later call
  // cannot find them. Returns false at end of file.
  bool wait_for(const std::string& needle) {
    char line[8192];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      if (std::string(line).find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

bool have_inotifywait() { return std::system("command -v inotifywait >/dev/null 2>&1") == 0; }

// Takes the sorted value at floor(p * size): of 40 samples, index 20 for p50 and index 39, the
// slowest, for p99. No samples give 0, as when inotifywait is not installed.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The destructor cancels the task and waits up to 5 s for it before the members go. rt is declared
// first so that it is destroyed last, after the handle and the index.
struct Watching {
  runtime::Runtime rt{2};
  std::shared_ptr<live_index::SharedIndex> index;
  std::shared_ptr<watcher::WatcherStatus> status = watcher::new_watcher_status();
  std::optional<watcher::WatcherTaskHandle> task;
  explicit Watching(const fs::path& root) {
    index = std::move(live_index::load_project(root).value());
    watcher::SupervisorOptions o;
    o.pool = &rt.blocking();
    task = watcher::spawn_watcher_task(rt.executor(), root, index, status, o);
    // Gives the watcher time to set up; a write made before its watches exist would raise no
    // event.
    std::this_thread::sleep_for(500ms);
  }
  ~Watching() {
    task->cancel_flag()->store(true);
    task->wait_finished(5s);
  }
  // Loads the current index on each call, so a polling caller sees a newly published one. A file
  // not in the index gives an empty string.
  std::string hash(const std::string& rel) const {
    const auto* f = live_index::load_live_index(*index)->file(rel);
    return f != nullptr ? f->content_hash : "";
  }
};

void WatcherSave(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  Watching w(tree.root);
  std::unique_ptr<InotifyWait> floor;
  if (have_inotifywait()) {
    floor = std::make_unique<InotifyWait>(tree.root, true);
    floor->wait_for("Watches established.");
  }
  std::vector<double> ours, theirs;
  int round = 0;
  for (auto _ : state) {
    // Steps of 37 spread the saves over directories. 37 shares no factor with 1,000 or 10,000, so
    // the 40 rounds touch 40 different files.
    const int i = (round * 37) % tree.files;
    const std::string rel = file_name(i);
    const std::string before = w.hash(rel);
    const auto t0 = Clock::now();
    // Appending changes the content and so the hash; the stream closes within the statement, which
    // raises close_write.
    std::ofstream(tree.root / rel, std::ios::app) << "int r" << round++ << ";\n";
    if (floor) {
      // One save can print several lines. Those left over are skipped by later waits, and as no
      // file is saved twice they cannot match a later round. Our own reading is taken after this
      // wait, so it includes it.
      floor->wait_for(rel);
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    while (w.hash(rel) == before) std::this_thread::sleep_for(200us);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ours.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    std::this_thread::sleep_for(250ms);  // the next save starts a new window
  }
  state.counters["p50_ms"] = pct(ours, 0.5);
  state.counters["p99_ms"] = pct(ours, 0.99);
  state.counters["inotifywait_p50_ms"] = pct(theirs, 0.5);
  state.counters["inotifywait_p99_ms"] = pct(theirs, 0.99);
}
BENCHMARK(WatcherSave)->Arg(1000)->Arg(10000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void WatcherBurst(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  Watching w(tree.root);
  int round = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> before;
    // Hashes from before the first write. Names 0 to 999 must exist, so the tree needs at least
    // 1,000 files.
    for (int i = 0; i < 1000; ++i) before[file_name(i)] = w.hash(file_name(i));
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      std::ofstream(tree.root / file_name(i), std::ios::app) << "int b" << round << ";\n";
      // Spreads the writes over at least a second, which is part of the reported time because t0
      // is taken before them.
      std::this_thread::sleep_for(1ms);
    }
    ++round;
    std::size_t visible = 0;
    // Counts afresh on each poll and gives up 60 s after t0; files still unchanged then are
    // reported as "lost".
    while (visible < before.size() && Clock::now() - t0 < 60s) {
      visible = 0;
      for (const auto& [rel, h] : before) visible += w.hash(rel) != h ? 1 : 0;
      if (visible < before.size()) std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["lost"] = static_cast<double>(before.size() - visible);
    std::this_thread::sleep_for(1s);
  }
}
BENCHMARK(WatcherBurst)->Arg(1000)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The second field of statm is resident pages. With 4,096-byte pages, 2,560 pages give 10,240 KiB.
long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void WatcherStart(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  std::vector<double> theirs;
  double kib_per_file = 0;
  for (auto _ : state) {
    const long rss0 = rss_kib();
    const auto t0 = Clock::now();
    auto r = watcher::start_watcher(tree.root, 200);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // r is still alive here, so the growth includes what the running watcher holds.
    kib_per_file = static_cast<double>(rss_kib() - rss0) / tree.files;
    benchmark::DoNotOptimize(r);
    if (have_inotifywait()) {
      // Started before the spawn, so the floor includes inotifywait's own process start.
      const auto t1 = Clock::now();
      InotifyWait floor(tree.root, true);
      floor.wait_for("Watches established.");
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
  }
  state.counters["inotifywait_ms"] = pct(theirs, 0.5);
  // From the last iteration, turned from KiB into bytes; the inotifywait time is a median over the
  // iterations.
  state.counters["rss_bytes_per_file"] = kib_per_file * 1024;
}
BENCHMARK(WatcherStart)->Arg(1000)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
