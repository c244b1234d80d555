// A project served over JSON-RPC on pipes for the end-to-end benchmarks: a
// generated git project or a git copy of a source tree, loaded once, the
// server serving stdio, one request written and its answer line read per
// call; and the timing and resident-set helpers those benchmarks share.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/token_stats.h"
#include "live_index/build/load.h"
#include "live_index/relations/importers.h"
#include "live_index/version/shared_index.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "project_gen.h"
#include "runtime/runtime.h"
#include "spawn.h"
#include "tools/core/index_state.h"
#include "watcher/supervisor.h"

namespace tessarin::bench {

namespace fs = std::filesystem;

inline void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

inline double rss_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One served project and a client on its pipes.
class Served {
 public:
  explicit Served(std::size_t files) : rt_(8) {
    root_ = fs::temp_directory_path() / ("tessarin-search-bench-" + std::to_string(files));
    project_ = generate_project(root_, files);
    start();
  }
  // A project already written at `root`, made a git repository here.
  struct InPlace {};
  Served(InPlace, fs::path root) : rt_(8) {
    root_ = std::move(root);
    start();
  }
  // A git copy of the first `files` regular files of `source` in path order
  // (all of them for 0).
  Served(const fs::path& source, std::size_t files) : rt_(8) {
    root_ = fs::temp_directory_path() / ("tessarin-search-bench-copy-" + std::to_string(files));
    std::error_code ec;
    fs::remove_all(root_, ec);
    std::vector<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) all.push_back(it->path());
    }
    std::sort(all.begin(), all.end());
    if (files != 0 && all.size() > files) all.resize(files);
    for (const auto& p : all) {
      const fs::path to = root_ / fs::relative(p, source);
      fs::create_directories(to.parent_path(), ec);
      fs::copy_file(p, to, fs::copy_options::overwrite_existing, ec);
    }
    start();
  }

 private:
  void start() {
    SpawnIo io{nullptr, true, root_.c_str()};
    run_to_end({"git", "init", "-q"}, io);
    run_to_end({"git", "add", "."}, io);
    run_to_end({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "init"}, io);
    // Untracked files for the empty-search check and the path hint.
    for (int i = 0; i < 20; ++i) {
      std::ofstream(root_ / ("notes_" + std::to_string(i) + ".txt")) << "untracked note " << i << "\n";
    }
    auto loaded = tessarin::live_index::load_project(root_);
    if (!loaded) return;
    file_count_ = tessarin::live_index::load_live_index(**loaded)->files.size();
    pick_probes(*tessarin::live_index::load_live_index(**loaded));
    auto server = mcp::new_mcp_server(
        "bench", std::make_shared<tools::FixedIndexState>(tools::IndexStatus{tools::IndexState::Ready, std::nullopt}),
        root_, analytics::new_token_stats());
    server.shared_index = *loaded;
    server.blocking = &rt_.blocking();
    // Watched as a session's tree is: what the watcher reports decides
    // what a search may reuse.
    watcher_.emplace(tessarin::watcher::spawn_watcher_task(rt_.executor(), root_, *loaded, server.watcher_status));
    index_ = *loaded;
    inventory_ = server.session_inventory;
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) return;
    serving_ = std::thread([this, server] { mcp::serve_stdio(rt_, server, in_[0], out_[1]); });
    write_all(in_[1], R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    read_line();
    ok_ = true;
  }

  void pick_probes(const tessarin::live_index::LiveIndex& index) {
    std::vector<std::string> paths;
    index.files.for_each([&](const std::string& p, const auto&) { paths.push_back(p); });
    std::sort(paths.begin(), paths.end());
    for (std::size_t i = paths.size() / 2; i < paths.size() && (defined_.empty() || called_.empty()); ++i) {
      const auto* f = index.file(paths[i]);
      for (const auto& sym : f->symbols) {
        if (defined_.empty() && sym.kind == tessarin::parsing::SymbolKind::Function && sym.name.size() > 4 &&
            sym.name.find(':') == std::string::npos)
          defined_ = sym.name;
      }
      for (const auto& r : f->references) {
        if (called_.empty() && r.kind == tessarin::parsing::ReferenceKind::Call && r.name.size() > 4) called_ = r.name;
      }
    }
    for (std::size_t i = 0; i < paths.size() && imported_.empty(); i += std::max<std::size_t>(1, paths.size() / 200)) {
      if (!tessarin::live_index::collect_file_dependents(index, paths[i]).empty()) imported_ = paths[i];
    }
  }

 public:
  ~Served() {
    if (watcher_) {
      watcher_->cancel_flag()->store(true);
      watcher_->abort();
      watcher_->wait_finished(std::chrono::seconds(5));
    }
    if (serving_.joinable()) {
      ::close(in_[1]);
      // Drain whatever is left so the server's writer never blocks.
      std::thread drain([this] {
        char buf[65536];
        while (::read(out_[0], buf, sizeof buf) > 0) {
        }
      });
      serving_.join();
      ::close(out_[1]);
      drain.join();
      ::close(in_[0]);
      ::close(out_[0]);
    }
  }
  bool ok() const { return ok_; }
  const fs::path& root() const { return root_; }
  const tessarin::bench::GeneratedProject& project() const { return project_; }
  std::size_t file_count() const { return file_count_; }
  // A function defined in the tree, a name it calls, a file others import.
  const std::string& defined_name() const { return defined_; }
  const std::string& called_name() const { return called_; }
  const std::string& imported_path() const { return imported_; }
  // The served index and the session's inventory, for cases that prepare
  // what a session has seen.
  const std::shared_ptr<tessarin::live_index::SharedIndex>& shared_index() const { return index_; }
  tools::SessionInventory& inventory() const { return *inventory_; }

  // Calls a tool; the answer line's size.
  std::size_t call(const std::string& tool, const std::string& arguments) {
    write_all(in_[1], R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                          R"(","arguments":)" + arguments + "}}\n");
    return read_line();
  }

  // Calls (tool, arguments) written at once, then their answers read.
  void call_each(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string batch;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"tools/call","params":{"name":")" +
               calls[i].first + R"(","arguments":)" + calls[i].second + "}}\n";
    }
    write_all(in_[1], batch);
    for (std::size_t i = 0; i < calls.size(); ++i) read_line();
  }

  // `n` calls written at once, then their `n` answers read.
  void call_many(const std::string& tool, const std::string& arguments, int n) {
    std::string batch;
    for (int i = 0; i < n; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"tools/call","params":{"name":")" + tool +
               R"(","arguments":)" + arguments + "}}\n";
    }
    write_all(in_[1], batch);
    for (int i = 0; i < n; ++i) read_line();
  }

 private:
  std::size_t read_line() {
    std::size_t n = 0;
    for (;;) {
      if (pending_.empty()) {
        char buf[65536];
        ssize_t got = ::read(out_[0], buf, sizeof buf);
        if (got <= 0) return n;
        pending_.assign(buf, static_cast<std::size_t>(got));
      }
      auto nl = pending_.find('\n');
      if (nl == std::string::npos) {
        n += pending_.size();
        pending_.clear();
        continue;
      }
      n += nl + 1;
      pending_.erase(0, nl + 1);
      return n;
    }
  }

  tessarin::runtime::Runtime rt_;
  fs::path root_;
  tessarin::bench::GeneratedProject project_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread serving_;
  std::string pending_;
  std::size_t file_count_ = 0;
  std::string defined_, called_, imported_;
  std::shared_ptr<tessarin::live_index::SharedIndex> index_;
  std::shared_ptr<tools::SessionInventory> inventory_;
  bool ok_ = false;
  std::optional<tessarin::watcher::WatcherTaskHandle> watcher_;
};

inline Served& served(std::size_t files) {
  static std::map<std::size_t, std::unique_ptr<Served>> all;
  auto& s = all[files];
  if (!s) s = std::make_unique<Served>(files);
  return *s;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

template <typename F>
Percentiles time_calls(int n, F&& f) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace tessarin::bench
