// A tiny blocking HTTP/1.1 client on 127.0.0.1 for tests of the servers:
// raw request bytes out, answers parsed by Content-Length (the servers
// never chunk). Every wait is bounded by the socket's receive timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::testkit {

struct HttpAnswer {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case), or nullptr.
  const std::string* header(std::string_view name) const;
};

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::uint16_t port, int timeout_ms = 10000);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // One answer; `head_request`: no body follows whatever Content-Length says.
  std::optional<HttpAnswer> read_answer(bool head_request = false);
  // True when the server closed (end of stream or reset) within the timeout
  // and sent nothing more.
  bool closed_by_peer();
  // Sends a GET and reads its answer.
  std::optional<HttpAnswer> get(std::string_view target, std::string_view extra_headers = "");
  void close();
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<HttpAnswer> http_once(std::uint16_t port, std::string_view request, bool head_request = false);

}  // namespace tessarin::testkit
