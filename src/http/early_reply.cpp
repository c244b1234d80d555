/*
 * Turns a reply into bytes and writes as many as the socket takes at once, for handlers that
 * answer before they return. The first send() fixes keep-alive, builds the wire form and tries the
 * socket; finish() then shuts out later sends and hands over the result with its count of bytes
 * sent. One mutex orders the two.
 */
#include "http/early_reply.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

namespace tessarin::http {

namespace bhttp = boost::beast::http;

Wire wire_reply(Reply reply, bool head, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(reply.status);
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  // Set for HEAD too, where the body is then left out, and read before the body is moved away.
  res.content_length(reply.body.size());
  Wire wire;
  bhttp::serializer<false, bhttp::empty_body> sr(res);
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        wire.head.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // The serializer may give out the head in pieces and must be told what was copied, or it
      // would offer the same bytes again.
      sr.consume(n);
    });
  }
  if (!head) wire.body = std::move(reply.body);
  return wire;
}

bool send_now(int fd, Wire& wire) {
  while (!wire.done()) {
    iovec parts[2];
    int count = 0;
    if (wire.sent < wire.head.size()) {
      parts[count++] = {wire.head.data() + wire.sent, wire.head.size() - wire.sent};
      if (!wire.body.empty()) parts[count++] = {wire.body.data(), wire.body.size()};
    } else {
      // With a head of 100 bytes and a body of 50, a first send that takes 120 leaves `at` 20 and
      // 30 bytes to go.
      const std::size_t at = wire.sent - wire.head.size();
      parts[count++] = {wire.body.data() + at, wire.body.size() - at};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      wire.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer is no failure: `sent` tells the caller where to resume.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

EarlyReply::EarlyReply(int fd, unsigned version, bool head, bool keep_alive, const std::atomic<bool>* closing)
    : fd_(fd), version_(version), head_(head), keep_alive_(keep_alive), closing_(closing) {}

bool EarlyReply::send(Reply&& reply) {
  // Held across the socket write, so finish() cannot return while a send is still using the
  // descriptor.
  std::lock_guard lock(mu_);
  if (!open_) return false;
  if (taken_.kind != Taken::Kind::none) return true;
  taken_.keep_alive = keep_alive_ && !(closing_ != nullptr && closing_->load());
  taken_.wire = wire_reply(std::move(reply), head_, version_, taken_.keep_alive);
  taken_.kind = send_now(fd_, taken_.wire) ? Taken::Kind::sent : Taken::Kind::failed;
  return true;
}

EarlyReply::Taken EarlyReply::finish() {
  std::lock_guard lock(mu_);
  open_ = false;
  return std::move(taken_);
}

}  // namespace tessarin::http
