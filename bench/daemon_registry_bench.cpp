// The daemon's registry through the built `tessarin daemon`, on the load
// benchmark's generated 10,000-file tree, in one run:
//   - open-session on an already loaded project, p50/p99, with a GET /health
//     round trip on the same kind of connection beside it;
//   - the first open of the tree, with live_index::load_project of the same
//     tree in this process beside it;
//   - heartbeat p50 beside GET /health p50;
//   - /v1/projects/{id}/sessions with 1,000 sessions, p50;
//   - the daemon's RSS after the 1st and the 5th of five open-and-close-all
//     cycles;
//   - BM_DaemonGivesBackClosedProject: the daemon's RSS before the first of
//     24 open/close cycles (one session, one search_text call each) and
//     after the last close, on TESSARIN_BENCH_TREE when set (a real tree),
//     else the generated one; the closed project should leave the daemon
//     within 1.25x of where it started.
//
// The daemon is build/<tree>/tessarin beside this benchmark's folder, or
// TESSARIN_BINARY.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live_index/build/load.h"
#include "load_tree.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarin::bench::server_binary;

constexpr const char* kToken = "bench-token";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One kept-alive connection; answers are read by their Content-Length.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The status and body; status 0 when the connection failed.
  std::pair<int, std::string> request(const std::string& method, const std::string& path, const std::string& body = "",
                                      bool token = true) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, path);
    if (token) req += fmt::format("Authorization: Bearer {}\r\n", kToken);
    if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    req += "\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {0, {}};
    for (;;) {
      const auto head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = buf_.find("content-length: ");
        const auto cl2 = buf_.find("Content-Length: ");
        const auto at = cl != std::string::npos && cl < head_end ? cl : cl2;
        if (at != std::string::npos && at < head_end) length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
        if (buf_.size() >= head_end + 4 + length) {
          const int status = std::atoi(buf_.c_str() + 9);
          std::string out = buf_.substr(head_end + 4, length);
          buf_.erase(0, head_end + 4 + length);
          return {status, out};
        }
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {0, {}};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

class Daemon {
 public:
  Daemon() {
    home_ = fs::temp_directory_path() / fmt::format("tessarin-daemon-registry-bench-{}", ::getpid());
    fs::create_directories(home_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("TESSARIN_HOME", home_.c_str(), 1);
      ::setenv("TESSARIN_DAEMON_AUTH_TOKEN", kToken, 1);
      ::setenv("SPDLOG_LEVEL", "error", 1);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string exe = server_binary().string();
      ::execl(exe.c_str(), exe.c_str(), "daemon", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && port_ == 0) {
      std::ifstream in(home_ / "daemon.linux.port");
      int p = 0;
      if (in >> p && p > 0) port_ = p;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  int port() const { return port_; }
  double rss_mb() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string open_body(const fs::path& root) {
  return nlohmann::json{{"project_root", root.string()}, {"client_name", "bench"}}.dump();
}

std::string field(const std::string& body, const char* name) {
  return nlohmann::json::parse(body)[name].get<std::string>();
}

void BM_DaemonRegistry(benchmark::State& state) {
  const fs::path tree = tessarin::bench::generated_load_tree(10000);
  for (auto _ : state) {
    // The in-process load of the same tree, the first open's comparison.
    auto load_start = Clock::now();
    auto loaded = tessarin::live_index::load_project(tree);
    const double load_ms = ms_since(load_start);
    if (!loaded.ok()) {
      state.SkipWithError("load_project failed");
      return;
    }
    loaded = tessarin::Error("released");

    Daemon daemon;
    if (daemon.port() == 0) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    Conn conn(daemon.port());
    auto first_start = Clock::now();
    auto [first_status, first_body] = conn.request("POST", "/v1/sessions/open", open_body(tree));
    const double first_ms = ms_since(first_start);
    if (first_status != 200) {
      state.SkipWithError(fmt::format("open answered {}: {}", first_status, first_body).c_str());
      return;
    }
    const std::string project_id = field(first_body, "project_id");
    std::vector<std::string> sessions{field(first_body, "session_id")};

    std::vector<double> open_ms, health_ms, beat_ms, list_ms;
    for (int i = 0; i < 999; ++i) {
      auto t = Clock::now();
      auto [status, body] = conn.request("POST", "/v1/sessions/open", open_body(tree));
      open_ms.push_back(ms_since(t));
      if (status == 200) sessions.push_back(field(body, "session_id"));
      t = Clock::now();
      conn.request("GET", "/health", "", false);
      health_ms.push_back(ms_since(t));
    }
    for (int i = 0; i < 1000; ++i) {
      auto t = Clock::now();
      conn.request("POST", fmt::format("/v1/sessions/{}/heartbeat", sessions[static_cast<std::size_t>(i) % sessions.size()]));
      beat_ms.push_back(ms_since(t));
    }
    for (int i = 0; i < 200; ++i) {
      auto t = Clock::now();
      conn.request("GET", fmt::format("/v1/projects/{}/sessions", project_id));
      list_ms.push_back(ms_since(t));
    }
    state.counters["sessions"] = static_cast<double>(sessions.size());
    state.counters["open_loaded_p50_ms"] = percentile(open_ms, 0.50);
    state.counters["open_loaded_p99_ms"] = percentile(open_ms, 0.99);
    state.counters["health_p50_ms"] = percentile(health_ms, 0.50);
    state.counters["health_p99_ms"] = percentile(health_ms, 0.99);
    state.counters["first_open_ms"] = first_ms;
    state.counters["load_project_in_process_ms"] = load_ms;
    state.counters["heartbeat_p50_ms"] = percentile(beat_ms, 0.50);
    state.counters["sessions_list_1000_p50_ms"] = percentile(list_ms, 0.50);

    // Five cycles of open and close-all (16 sessions a cycle, the first
    // open of each loading the tree anew).
    for (const auto& s : sessions) conn.request("DELETE", "/v1/sessions/" + s);
    double rss_first = 0, rss_fifth = 0;
    for (int cycle = 1; cycle <= 5; ++cycle) {
      std::vector<std::string> ids;
      for (int i = 0; i < 16; ++i) {
        auto [status, body] = conn.request("POST", "/v1/sessions/open", open_body(tree));
        if (status == 200) ids.push_back(field(body, "session_id"));
      }
      for (const auto& s : ids) conn.request("DELETE", "/v1/sessions/" + s);
      // The released index goes back to the system a little later.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (cycle == 1) rss_first = daemon.rss_mb();
      if (cycle == 5) rss_fifth = daemon.rss_mb();
    }
    state.counters["rss_after_cycle1_mb"] = rss_first;
    state.counters["rss_after_cycle5_mb"] = rss_fifth;
    state.counters["rss_ratio"] = rss_first > 0 ? rss_fifth / rss_first : 0;
  }
}
BENCHMARK(BM_DaemonRegistry)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonGivesBackClosedProject(benchmark::State& state) {
  const char* given = std::getenv("TESSARIN_BENCH_TREE");
  const fs::path tree = given != nullptr ? fs::path(given) : tessarin::bench::generated_load_tree(10000);
  constexpr int kCycles = 24;
  for (auto _ : state) {
    Daemon daemon;
    if (daemon.port() == 0) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    Conn conn(daemon.port());
    conn.request("GET", "/health", "", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = daemon.rss_mb();
    double open_peak = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      auto [status, body] = conn.request("POST", "/v1/sessions/open", open_body(tree));
      if (status != 200) {
        state.SkipWithError(fmt::format("open answered {}: {}", status, body).c_str());
        return;
      }
      const std::string session = field(body, "session_id");
      conn.request("POST", fmt::format("/v1/sessions/{}/tools/search_text", session),
                   R"({"query":"function","max_results":5})");
      open_peak = std::max(open_peak, daemon.rss_mb());
      conn.request("DELETE", "/v1/sessions/" + session);
    }
    // The history pass and the watcher let go of the index a little after
    // the close; the trim follows. Sampled every 20 ms for up to 10 s.
    double after = daemon.rss_mb();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && after > 1.25 * before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = daemon.rss_mb();
    }
    state.counters["rss_before_first_open_mb"] = before;
    state.counters["rss_open_peak_mb"] = open_peak;
    state.counters["rss_after_last_close_mb"] = after;
    state.counters["rss_after_vs_before"] = before > 0 ? after / before : 0;
  }
}
BENCHMARK(BM_DaemonGivesBackClosedProject)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
