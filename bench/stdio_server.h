// The built server on pipes for the benchmarks that drive it as a client
// does: requests out, answer lines back. The server is build/<tree>/tessarin
// beside the benchmark's folder, or TESSARIN_BINARY.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace tessarin::bench {

namespace fs = std::filesystem;

inline fs::path server_binary() {
  if (const char* b = std::getenv("TESSARIN_BINARY"); b != nullptr && *b != 0) return b;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tessarin";
}

// The server on pipes: requests out, answer lines back, matched by id.
class Server {
 public:
  explicit Server(const fs::path& root) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    home_ = root.string() + "-home";
    fs::create_directories(home_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::close(in[1]);
      ::close(out[0]);
      if (::chdir(root.c_str()) != 0) _exit(127);
      ::setenv("TESSARIN_NO_DAEMON", "1", 1);
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("TESSARIN_HOME", home_.c_str(), 1);
      ::setenv("SPDLOG_LEVEL", "error", 1);
      const std::string exe = server_binary().string();
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})");
    read_line();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Server() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
    fs::remove_all(home_);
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
  std::uint64_t rss_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        std::uint64_t v = 0;
        status >> v;
        return v;
      }
    }
    return 0;
  }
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
