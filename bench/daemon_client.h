// The built daemon for the benchmarks that drive it from outside: started
// in a throw-away per-user folder (optionally with a fixed token), found by
// its port file, spoken to over kept-alive loopback connections, ended by
// SIGINT. The daemon is build/<tree>/tessarin beside the benchmark's folder,
// or TESSARIN_BINARY.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "loopback_get.h"
#include "stdio_server.h"

namespace tessarin::bench {

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One GET /health on a kept-alive connection; the answer's status or 0.
inline int health_round_trip(int fd, std::string& buf) {
  static const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return round_trip(fd, req, buf);
}

// POST /v1/sessions/open of `root` with `token` on a kept-alive
// connection; the status or 0, the whole answer in `buf`.
inline int open_session_round_trip(int fd, const std::string& token, const fs::path& root, std::string& buf) {
  const std::string body = "{\"project_root\":\"" + root.string() + "\",\"client_name\":\"bench\"}";
  return round_trip(fd,
                    "POST /v1/sessions/open HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body,
                    buf);
}

struct Daemon {
  fs::path home;
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Started with TESSARIN_DAEMON_AUTH_TOKEN = `token` when one is given.
inline Daemon start_daemon(bool wait, const char* token = nullptr) {
  Daemon d;
  char tmpl[] = "/tmp/tessarin-daemon-bench-XXXXXX";
  d.home = ::mkdtemp(tmpl);
  const std::string exe = server_binary().string();
  d.pid = ::fork();
  if (d.pid == 0) {
    ::setenv("TESSARIN_HOME", d.home.c_str(), 1);
    ::setenv("SPDLOG_LEVEL", "error", 1);
    ::unsetenv("TESSARIN_DAEMON_BIND");
    if (token != nullptr) {
      ::setenv("TESSARIN_DAEMON_AUTH_TOKEN", token, 1);
    } else {
      ::unsetenv("TESSARIN_DAEMON_AUTH_TOKEN");
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(exe.c_str(), exe.c_str(), "daemon", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!wait) return d;
  const fs::path port_file = d.home / "daemon.linux.port";
  for (;;) {
    const std::string text = slurp(port_file);
    if (!text.empty()) {
      d.port = static_cast<std::uint16_t>(std::stoul(text));
      const int fd = connect_loopback(d.port);
      std::string buf;
      const bool ok = fd >= 0 && health_round_trip(fd, buf) == 200;
      if (fd >= 0) ::close(fd);
      if (ok) return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A session opened on `root` with the daemon's token: its id, or empty.
inline std::string open_daemon_session(std::uint16_t port, const fs::path& root, const char* token) {
  const int fd = connect_loopback(port);
  std::string buf;
  const int status = open_session_round_trip(fd, token, root, buf);
  ::close(fd);
  if (status != 200) return {};
  const std::string b = answer_body(buf);
  const auto at = b.find("\"session_id\":\"");
  if (at == std::string::npos) return {};
  return b.substr(at + 14, b.find('"', at + 14) - at - 14);
}

inline void stop_daemon(Daemon& d) {
  ::kill(d.pid, SIGINT);
  int status = 0;
  ::waitpid(d.pid, &status, 0);
  std::error_code ec;
  fs::remove_all(d.home, ec);
}

}  // namespace tessarin::bench
