#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tessarin::testkit {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// With a repeated header the first one is returned. The pointer leads into this answer's own list
// and is valid as long as that list is unchanged.
const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

LoopbackHttp::LoopbackHttp(std::uint16_t port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Small writes go out at once, so a request sent in pieces is not held back until earlier data
  // is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

LoopbackHttp::~LoopbackHttp() { close(); }

// Resetting fd_ makes a second call harmless, as when the destructor runs after a failed connect.
void LoopbackHttp::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because the socket may take just part of the data. MSG_NOSIGNAL turns a closed connection
// into a false result instead of a SIGPIPE that would end the test program. After false, part of
// the bytes may already be sent.
bool LoopbackHttp::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LoopbackHttp::fill() {
  char tmp[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream, a timeout and an error all give false; callers cannot tell them
    // apart.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpAnswer> LoopbackHttp::read_answer(bool head_request) {
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    std::size_t end;
    // The head may arrive in several pieces, so the search for its closing blank line is repeated
    // after each read.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    HttpAnswer a;
    std::string_view head(buf_.data(), end);
    const auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    const auto sp = status_line.find(' ');
    a.version = std::string(status_line.substr(0, sp));
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200.
    a.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    // head and the views cut from it point into buf_, so the erase has to wait until their text is
    // copied into the answer.
    buf_.erase(0, end + 4);
    if (a.status == 100) continue;  // an interim answer
    // The body is measured by Content-Length alone; without that header it is empty.
    std::size_t length = 0;
    if (const std::string* cl = a.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    // An answer to HEAD may state a length though no body follows; waiting for one would run into
    // the timeout.
    if (!head_request) {
      while (buf_.size() < length)
        if (!fill()) return std::nullopt;
      a.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    return a;
  }
}

// Unread bytes mean the answer is no. Otherwise it waits in recv: an orderly end or a reset counts
// as closed, while a timeout counts as still open, so that case takes the full receive timeout.
bool LoopbackHttp::closed_by_peer() {
  if (fd_ < 0) return true;
  if (!buf_.empty()) return false;
  char tmp[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    return false;
  }
}

std::optional<HttpAnswer> LoopbackHttp::get(std::string_view target, std::string_view extra_headers) {
  // Each extra header must bring its own line break, as in "Accept: text/plain\r\n", because the
  // final "\r\n" here is the blank line that ends the head.
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
  if (!send(req)) return std::nullopt;
  return read_answer();
}

// Uses a fresh connection, closed on return, so nothing left over from one request can reach the
// next.
std::optional<HttpAnswer> http_once(std::uint16_t port, std::string_view request, bool head_request) {
  LoopbackHttp c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read_answer(head_request);
}

}  // namespace tessarin::testkit
