// A stand-in for the shared daemon on 127.0.0.1, built on the project's own
// HTTP server: /health with a given identity, open, heartbeat, close and the
// tool route, each request recorded (method, path, body, Authorization).
// The tool route's behaviour is set per test: a text, 404 for a session it
// does not know, 500, or no answer at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/server.h"
#include "runtime/runtime.h"

namespace tessarin::testkit {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
};

class FakeDaemon {
 public:
  enum class ToolMode { Answer, ServerError, Hang };

  struct Identity {
    std::string version;
    std::string executable;
    std::optional<std::uint32_t> pid;
  };
  explicit FakeDaemon(Identity identity);
  ~FakeDaemon();

  std::uint16_t port() const { return server_->port(); }
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(std::string_view path_prefix) const;

  // Forgets every open session, as a restarted daemon would.
  void forget_sessions();
  std::size_t open_sessions() const;

  std::atomic<int> open_status{200};
  std::atomic<ToolMode> tool_mode{ToolMode::Answer};
  std::string tool_text = "answer from daemon";  // set before use
  std::string open_reply_override;               // non-empty: the open's body

 private:
  void record(const http::Request& req);
  Identity identity_;
  std::atomic<bool> stopping_{false};
  runtime::Runtime rt_;
  std::shared_ptr<http::Server> server_;
  std::future<void> done_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::set<std::string> sessions_;
  int next_session_ = 1;
};

}  // namespace tessarin::testkit
