/*
 * Sends one request over a new TCP connection and turns the bytes that come back into status,
 * headers and body. http_get only builds the request text; http_exchange owns the socket from
 * connect to close and gathers input in one growing string. parse_http_reply keeps no state
 * between calls and starts from the front of that string each time: during reading to notice a
 * complete kept-alive reply, and once more afterwards to build the result. A failed connection
 * comes back as a reply with ok false.
 */
#include "support/sidecar_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace tessarin::testkit {

// Builds the reply in a local and moves it to `out` at the end, so a false return leaves `out` and
// `used` untouched. False covers a malformed status line as well as a reply still arriving.
bool parse_http_reply(const std::string& data, HttpReply& out, std::size_t* used) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = data.substr(0, head_end);
  HttpReply r;
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return false;
  // In "HTTP/1.1 200 OK" the code starts at index 9, and the 12 characters required above reach
  // just past it.
  r.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    r.headers[name] = value;
  }
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
  // With head_end 40 and a Content-Length of 5, 49 bytes must be there: the head, the four-byte
  // separator and the body. Without the header the length is 0.
  if (data.size() < head_end + 4 + length) return false;
  r.body = data.substr(head_end + 4, length);
  r.raw = data.substr(0, head_end + 4 + length);
  r.ok = true;
  if (used) *used = head_end + 4 + length;
  out = std::move(r);
  return true;
}

HttpReply http_exchange(const std::string& host, std::uint16_t port, const std::string& raw, bool read_to_end,
                        int timeout_ms) {
  HttpReply reply;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return reply;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return reply;
    len = sizeof *a4;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as no limit.
    return static_cast<int>(std::max<long>(0, d.count()));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  char buf[65536];
  while (left_ms() > 0) {
    if (!read_to_end && parse_http_reply(data, reply)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Only an orderly end of stream (0) counts as closed; a reset or other error (-1) does not.
      reply.closed = n == 0;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Saved because the move below replaces the whole reply, `closed` included.
  const bool closed = reply.closed;
  HttpReply parsed;
  std::size_t used = 0;
  if (parse_http_reply(data, parsed, &used)) {
    reply = std::move(parsed);
    // Bytes past the one reply would be a fault of the framing.
    if (used != data.size()) reply.ok = false;
  }
  reply.closed = closed;
  return reply;
}

HttpReply http_get(std::uint16_t port, const std::string& target, const std::string& method) {
  return http_exchange("127.0.0.1", port,
                       method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true);
}

}  // namespace tessarin::testkit
