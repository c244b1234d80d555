// The built server on pipes for the benchmarks that drive it as a client
// does: requests out, answer lines back. The server is build/<tree>/tessarin
// beside the benchmark's folder, or TESSARIN_BINARY.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessarin::bench {

namespace fs = std::filesystem;

// Absolute, since the benches start it from other folders.
inline fs::path server_binary() {
  if (const char* b = std::getenv("TESSARIN_BINARY"); b != nullptr && *b != 0) return fs::absolute(b);
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tessarin";
}

// How a benchmark starts the server: in `cwd`, with the benchmark's
// environment (no daemon, a throw-away home beside `cwd`, error logs only)
// changed by `env` (a value sets, nullopt unsets), held to the first `cpus`
// cores when above 0, its log lines kept on stderr only when `keep_stderr`;
// `binary`, when given, instead of server_binary().
struct ServerStart {
  fs::path cwd;
  fs::path binary;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  int cpus = 0;
  bool keep_stderr = false;
};

struct SpawnedServer {
  pid_t pid = -1;
  int to = -1;    // its stdin
  int from = -1;  // its stdout
};

// Forks and execs the server on two pipes; pid -1 when that failed.
inline SpawnedServer spawn_server(const ServerStart& start, const std::string& home) {
  int in[2], out[2];
  // Close-on-exec, so that a later server does not hold this one's stdin open.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  const std::string exe = start.binary.empty() ? server_binary().string() : fs::absolute(start.binary).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (start.cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < start.cpus; ++c) CPU_SET(c, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!start.keep_stderr) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
    }
    ::close(in[1]);
    ::close(out[0]);
    if (::chdir(start.cwd.c_str()) != 0) _exit(127);
    ::setenv("TESSARIN_NO_DAEMON", "1", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TESSARIN_HOME", home.c_str(), 1);
    ::setenv("SPDLOG_LEVEL", "error", 1);
    for (const auto& [name, value] : start.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  return {pid, in[1], out[0]};
}

// A field of a process's /proc status in KiB ("VmRSS:", "RssFile:" …), 0
// when it or the process is gone.
inline std::uint64_t status_kib_of(pid_t pid, const char* field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == field) {
      std::uint64_t v = 0;
      status >> v;
      return v;
    }
  }
  return 0;
}

// The resident set of a process in KiB, 0 when it is gone.
inline std::uint64_t rss_kib_of(pid_t pid) { return status_kib_of(pid, "VmRSS:"); }

// The server on pipes: requests out, answer lines back, matched by id. The
// constructor returns once the initialize handshake is done.
class Server {
 public:
  explicit Server(const fs::path& root) : Server(ServerStart{root}) {}
  explicit Server(const ServerStart& start) {
    home_ = start.cwd.string() + "-home";
    fs::create_directories(home_);
    SpawnedServer spawned = spawn_server(start, home_);
    if (spawned.pid <= 0) return;
    pid_ = spawned.pid;
    to_ = spawned.to;
    from_ = spawned.from;
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})");
    read_line();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // No more requests: the server ends once it has answered those sent.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  pid_t pid() const { return pid_; }
  ~Server() {
    close_input();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  bool ok() const { return pid_ > 0; }
  void send(const std::string& line) {
    std::string l = line + "\n";
    std::size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(to_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  std::string read_line() {
    for (;;) {
      if (auto at = buf_.find('\n'); at != std::string::npos) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::uint64_t rss_kib() const { return rss_kib_of(pid_); }
  std::string call(std::uint64_t id, const std::string& tool, const std::string& args) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                       tool, args);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::string home_;
};

// The answer line of one tools/call sent alone.
inline std::string call_and_wait(Server& s, std::uint64_t id, const std::string& tool, const std::string& args) {
  s.send(s.call(id, tool, args));
  const std::string want = fmt::format("\"id\":{},", id);
  for (;;) {
    std::string line = s.read_line();
    if (line.empty() || line.find(want) != std::string::npos) return line;
  }
}

}  // namespace tessarin::bench
