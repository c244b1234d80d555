/*
 * Sends one GET request over a loopback TCP connection and returns the body of a 2xx answer, or an
 * Error. sidecar_http_get connects, checks who owns the other end, and only then builds and sends
 * the request, which may carry the bearer token. The answer is gathered until the peer closes and
 * is parsed in one piece afterwards. The socket is non-blocking, so waiting happens in poll,
 * against a deadline shared by all steps. No state is kept between calls.
 */
#include "cli/hook/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "install/daemon_files.h"
#include "platform/platform.h"
#include "platform/tcp_connect.h"
#include "platform/tcp_listener_holder.h"
#include "platform/tcp_peer_owner.h"

namespace tessarin::cli::hook {
namespace {

Error os_error(int err) { return Error(fmt::format("{} (os error {})", platform::errno_text(err), err)); }

using Clock = std::chrono::steady_clock;

// The milliseconds left before `deadline`, rounded up; 0 once it has passed.
int ms_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up matters to wait_ready, which takes 0 as the time-out: with 0.3 ms left this gives
  // 1, so the wait does not end early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll takes an int, so a very long limit is capped instead of overflowing.
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

Result<void> connect_before(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int err = platform::connect_before(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline);
  if (err != 0) return os_error(err);
  // Lets the short request leave at once instead of waiting to be merged with later data. It
  // affects speed only, so a failure is ignored.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ok_result();
}

// Waits, until the deadline at most, for the non-blocking socket to be
// ready; a deadline that passes is EAGAIN, as a socket time-out reports it.
Result<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int ms = ms_left(deadline);
    if (ms == 0) return os_error(EAGAIN);
    pollfd p{fd, events, 0};
    // A poll that times out or is interrupted goes round again, and the time left is worked out
    // afresh. A result above 0 may also mean an error or a hang-up; the send or receive that
    // follows reports it.
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return ok_result();
    if (n < 0 && errno != EINTR) return os_error(errno);
  }
}

Result<void> send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the process; with it the call fails with EPIPE and becomes an Error.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
      if (auto w = wait_ready(fd, POLLOUT, deadline); !w) return w.error();
      continue;
    }
    if (n == 0) return Error("failed to write whole buffer");
    // send may accept only part of the data; the loop goes on with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_result();
}

// Every receive gets only the time left of the request's one deadline, so a
// peer that trickles its answer a byte at a time cannot stretch it.
Result<std::string> receive_all(int fd, Clock::time_point deadline) {
  std::string bytes;
  char buf[65536];
  while (true) {
    // Tested before every receive, because a peer that always has data ready would never lead the
    // loop into wait_ready.
    if (ms_left(deadline) == 0) return os_error(EAGAIN);  // the bytes go
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The peer's close marks the end of the answer, which is why the request asks for "Connection:
    // close".
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
      if (auto w = wait_ready(fd, POLLIN, deadline); !w) return w.error();
      continue;
    }
    // Tested before appending, so the collected bytes never exceed the limit; an answer of exactly
    // that size is accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxResponseBytes)
      return Error(fmt::format("HTTP response larger than {} bytes", kMaxResponseBytes));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a chunk size in either letter case, with one leading "+" allowed: "1a" is 1 * 16 + 10 =
// 26. Empty text or any other character gives no value.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // A value above this bound already uses its top four bits, and the shift would drop them.
    // Sixteen "f" digits still fit; a seventeenth digit is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

// Path and query go into the request line as they stand, so callers have to encode them
// beforehand. An empty query leaves out the "?", and no token leaves out the whole Authorization
// line.
std::string http_request_text(std::uint16_t port, std::string_view path, std::string_view query,
                              const std::optional<std::string>& token) {
  const std::string target = query.empty() ? std::string(path) : fmt::format("{}?{}", path, query);
  const std::string auth = token ? fmt::format("Authorization: Bearer {}\r\n", *token) : std::string();
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", target, port, auth);
}

// Field names and values are compared in lower case, line by line. The last line needs no line
// break: `end` becomes the head's size and the next `start` lies past it, which ends the loop.
bool is_chunked_response(std::string_view head) {
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    const std::string line = text::ascii_lower(head.substr(start, end - start));
    if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// Joins the chunks, or gives nothing if any is broken or the closing zero chunk is missing. For
// "3;x=1\r\nabc\r\n0\r\n\r\n" the first line ends at 5, the size is 3 and the data begins at 7; 7
// + 3 + 2 = 12 bytes are dropped, and the zero chunk then returns "abc".
std::optional<std::string> decode_chunked_body(std::string_view rest) {
  std::string out;
  while (true) {
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // A chunk extension (";name=value") is no part of the size.
    std::string_view size_text = rest.substr(0, eol);
    size_text = size_text.substr(0, size_text.find(';'));
    const auto size = parse_hex(trim_ascii(size_text));
    if (!size) return std::nullopt;
    // Whatever follows the zero chunk, such as trailer fields, is ignored.
    if (*size == 0) return out;
    const std::size_t data = eol + 2;
    const std::size_t avail = rest.size() - data;
    // Compared by subtraction because adding 2 to a huge announced size could wrap round and pass.
    // Testing `avail` first keeps the subtraction from going below zero.
    if (avail < 2 || *size > avail - 2) return std::nullopt;
    const auto n = static_cast<std::size_t>(*size);
    if (rest.substr(data + n, 2) != "\r\n") return std::nullopt;
    out.append(rest.substr(data, n));
    rest.remove_prefix(data + n + 2);
  }
}

namespace {

// The value of the head's first Content-Length field: none without one, an
// error when it is not a plain decimal number.
Result<std::optional<std::uint64_t>> content_length(std::string_view head) {
  std::size_t start = head.find('\n');  // past the status line
  while (start != std::string_view::npos && start < head.size()) {
    // `start` rests on the line break before the field, so this steps to the field's first
    // character. After the last line it becomes npos and the loop ends.
    ++start;
    std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    start = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || text::ascii_lower(line.substr(0, colon)) != "content-length") continue;
    // Trimming also removes the "\r" left at the end, since lines are split at "\n" alone.
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    const bool digits =
        !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto n = digits ? text::parse_u64(value) : std::nullopt;
    if (!n) return Error(fmt::format("malformed HTTP response: Content-Length {}", value));
    return std::optional<std::uint64_t>(*n);
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

Result<std::string> parse_http_response(std::string_view bytes, std::string_view path) {
  // This check covers the raw bytes. Cutting the body by chunk sizes or by a length can split a
  // character again, so those two results are checked once more below.
  if (!text::is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
  const std::size_t sep = bytes.find("\r\n\r\n");
  if (sep == std::string_view::npos) return Error("malformed HTTP response: no header/body separator");
  const std::string_view head = bytes.substr(0, sep);
  const std::string_view body = bytes.substr(sep + 4);
  if (head.empty()) return Error("malformed HTTP response: empty headers");
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  // Words at runs of white space; the first, the version, is not examined.
  std::string_view words = status_line;
  std::string_view second;
  int count = 0;
  while (true) {
    while (!words.empty() && is_space(words.front())) words.remove_prefix(1);
    if (words.empty()) break;
    std::size_t n = 0;
    while (n < words.size() && !is_space(words[n])) ++n;
    // "HTTP/1.1 200 OK" gives three words with "200" as the second. The reason phrase may be
    // missing, so two words are enough.
    if (++count == 2) second = words.substr(0, n);
    words.remove_prefix(n);
  }
  if (count < 2) return Error(fmt::format("malformed HTTP status line: {}", status_line));
  const auto code = text::parse_u64(second);
  if (!code || *code > 65535) return Error(fmt::format("non-numeric HTTP status code in: {}", status_line));
  // http_status_of reads the code back out of this text, so the wording must change in both places
  // together. A 404 for "/v1/projects" becomes "HTTP 404 from /v1/projects". Redirects are errors
  // too and are not followed.
  if (*code < 200 || *code > 299) return Error(fmt::format("HTTP {} from {}", *code, path));
  // Chunked coding is looked for first; when it is present, a Content-Length field is not even
  // read.
  if (is_chunked_response(head)) {
    auto joined = decode_chunked_body(body);
    if (!joined) return Error("malformed HTTP response: the chunked body is cut short or broken");
    // Sizes that cut a character leave bytes the answer line may not carry.
    if (!text::is_valid_utf8(*joined)) return Error("stream did not contain valid UTF-8");
    return std::move(*joined);
  }
  auto length = content_length(head);
  if (!length) return length.error();
  // With neither chunks nor a length, the body is everything up to the peer's close.
  if (!*length) return std::string(body);
  if (body.size() < **length)
    return Error(fmt::format("HTTP response ended after {} of its {} body bytes", body.size(), **length));
  // Bytes past the announced length are no part of the answer; a cut there
  // may split a character.
  const std::string_view whole = body.substr(0, static_cast<std::size_t>(**length));
  if (!text::is_valid_utf8(whole)) return Error("stream did not contain valid UTF-8");
  return std::string(whole);
}

std::optional<std::uint16_t> http_status_of(const Error& error) {
  // The form parse_http_response gives it: "HTTP {code} from {path}".
  std::string_view m = error.message();
  if (!m.starts_with("HTTP ")) return std::nullopt;
  m.remove_prefix(5);
  const std::size_t end = m.find(" from ");
  // Other errors of this client also begin with "HTTP ", such as "HTTP response larger than", but
  // they lack " from " after a number of one to five digits.
  if (end == std::string_view::npos || end == 0 || end > 5) return std::nullopt;
  const auto code = text::parse_u64(m.substr(0, end));
  // An error that carries causes is not taken as a plain status answer, even if its text fits.
  if (!code || *code > 65535 || !error.causes().empty()) return std::nullopt;
  return static_cast<std::uint16_t>(*code);
}

// A token is given only for a "/v1/" path on the port named by the daemon's port file, so a
// request to any other port goes out without it.
std::optional<std::string> token_for_request(std::uint16_t port, std::string_view path) {
  if (!path.starts_with("/v1/")) return std::nullopt;
  const auto daemon_port = install::read_daemon_port_file();
  if (!daemon_port.ok() || *daemon_port.value != port) return std::nullopt;
  return install::read_daemon_auth_token();
}

Result<std::string> sidecar_http_get(std::uint16_t port, std::string_view path, std::string query,
                                     std::chrono::nanoseconds limit, std::optional<std::uint32_t> held_by) {
  // Looked at before the request's time starts: the kernel's listener
  // table and a process's descriptors, read on a loaded machine, are no
  // part of the peer's answer time.
  if (held_by && !platform::process_holds_listener(*held_by, port))
    return Error(fmt::format("127.0.0.1:{}: the process listening there is not the one the pid file names", port));
  // One deadline for the whole request: the connect, every send and every
  // receive get only what is left of it.
  const auto deadline = Clock::now() + std::max(limit, std::chrono::nanoseconds(0));
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return os_error(errno);
  if (auto c = connect_before(fd.get(), port, deadline); !c) return c.error();
  // Has to stand between connecting and sending: the other end can be identified only once
  // connected, and the request may already hold the token.
  if (!platform::connected_peer_is_own(fd.get()))
    return Error(fmt::format("127.0.0.1:{}: {}", port, "the process listening there is not this user's"));
  const std::string request = http_request_text(port, path, query, token_for_request(port, path));
  if (auto s = send_all(fd.get(), request, deadline); !s) return s.error();
  auto bytes = receive_all(fd.get(), deadline);
  if (!bytes) return bytes.error();
  return parse_http_response(*bytes, path);
}

}  // namespace tessarin::cli::hook
