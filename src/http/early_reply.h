// A handler's way to answer before it returns, from whatever thread its
// work ends on. The answer goes to the socket there and then, with
// non-blocking sends, instead of after a trip back to the connection's loop,
// which may be busy with the intake and answers of its other connections.
//
// Invariant: one side writes the socket at a time. While a handler runs its
// connection writes nothing, and it closes the door (finish()) as soon as
// the handler has returned or been cancelled; after that no send touches
// the socket (whose descriptor may be closed and reused by then). Once a
// send has put any byte on the wire, the handler's own answer is dropped and
// the connection writes what is left of the early one, then goes on as
// after any answer (keep-alive or close, as decided at the send).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "http/reply.h"

namespace tessarin::http {

// An answer as the server sends it: the head (status line, Content-Type,
// the extra fields, Connection as needed, Content-Length), then the body
// (none for HEAD), and how much of the two has gone out.
struct Wire {
  std::string head;
  std::string body;
  std::size_t sent = 0;
  std::size_t size() const { return head.size() + body.size(); }
  bool done() const { return sent == size(); }
};
Wire wire_reply(Reply reply, bool head, unsigned version, bool keep_alive);

// Sends what the socket takes now without waiting; false when the peer is
// gone (or the socket failed).
bool send_now(int fd, Wire& wire);

class EarlyReply {
 public:
  // `closing` is read at the send: a server that is stopping closes the
  // connection after the answer.
  EarlyReply(int fd, unsigned version, bool head, bool keep_alive, const std::atomic<bool>* closing);

  // Any thread; only the first call counts. True when `reply` is the
  // connection's answer (sent whole or in part, or the peer was found
  // gone; it is moved from): the handler's own answer is then dropped.
  // False, `reply` untouched, once the connection has closed the door.
  bool send(Reply&& reply);

  struct Taken {
    enum class Kind { none, sent, failed };
    Kind kind = Kind::none;
    Wire wire;  // `sent` says how much the socket took at once
    bool keep_alive = true;
  };
  // The connection's side, once the handler is over: closes the door and
  // says what (if anything) went out.
  Taken finish();

 private:
  std::mutex mu_;
  const int fd_;
  const unsigned version_;
  const bool head_;
  const bool keep_alive_;
  const std::atomic<bool>* closing_;
  bool open_ = true;
  Taken taken_;
};

}  // namespace tessarin::http
