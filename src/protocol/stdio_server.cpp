/*
 * Serves JSON-RPC messages over a pair of file descriptors, one message per line. serve_stdio cuts
 * the input into lines and hands them to the session, which runs each request as its own coroutine
 * on the executor, so answers may leave in another order than the requests came. The session's
 * mutex guards its phase, the client parameters, the cancellation tokens and the count of running
 * requests. Ending waits until that count is zero.
 */
#include "protocol/stdio_server.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "observability/log.h"
#include "protocol/dispatch.h"

namespace tessarin::protocol {

namespace {
constexpr const char* kLogTarget = "tessarin::protocol::stdio";

// Indent -1 keeps the message on one line, which the newline framing depends on. Invalid UTF-8 is
// replaced instead of raising an exception.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::string encode_response(const ojson& id, const RpcOutcome& outcome) {
  ojson msg = ojson::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  if (const auto* result = std::get_if<ojson>(&outcome)) {
    msg["result"] = *result;
  } else {
    const auto& e = std::get<RpcError>(outcome);
    ojson err = ojson::object();
    err["code"] = e.code;
    err["message"] = e.message;
    if (e.data) err["data"] = *e.data;
    msg["error"] = std::move(err);
  }
  try {
    return dump(msg);
  } catch (const std::exception& ex) {
    // Only an unrepresentable number could get here; answer with an error.
    ojson fallback = ojson::object();
    fallback["jsonrpc"] = "2.0";
    fallback["id"] = id;
    fallback["error"] = ojson{{"code", kInternalError}, {"message", "response could not be encoded"}};
    return dump(fallback);
  }
}

McpSession::McpSession(McpServer server, asio::any_io_executor executor, WriteLine write)
    : server_(std::move(server)), executor_(std::move(executor)), write_(std::move(write)) {}

// Running coroutines hold a bare pointer to the session, so it must outlive them.
McpSession::~McpSession() { wait_idle(); }

bool McpSession::initialized() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::Running;
}

std::optional<ojson> McpSession::client_params() const {
  std::lock_guard lock(mu_);
  return client_params_;
}

void McpSession::write(const ojson& id, const RpcOutcome& outcome) { write_(encode_response(id, outcome)); }

void McpSession::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

void McpSession::start_request(ojson id, std::string method, std::optional<ojson> params, Reply to) {
  hold(to);
  runtime::CancellationToken token;
  std::uint64_t seq = 0;
  {
    // Counted and registered before the spawn, so that wait_idle() cannot miss a request about to
    // start.
    std::lock_guard lock(mu_);
    ++in_flight_;
    seq = next_seq_++;
    // Keyed by sequence number and not by id, so two requests with the same id keep separate
    // tokens.
    tokens_.emplace(seq, std::make_pair(dump(id), token));
  }
  RequestContext ctx{id, std::nullopt, token};
  if (params && params->is_object()) {
    if (auto m = params->find("_meta"); m != params->end()) ctx.meta = *m;
  }
  // The lambda captures nothing. Parameters are stored in the coroutine frame, while captures
  // would die with the lambda when this method returns.
  auto task = [](McpSession* self, McpServer server, ojson id, std::string method, std::optional<ojson> params,
                 RequestContext ctx, std::uint64_t seq, Reply to) -> asio::awaitable<void> {
    // Copied first, because ctx is moved away before the token is tested.
    auto token = ctx.cancel;
    RpcOutcome outcome = rpc_error(kInternalError, "internal error");
    try {
      outcome = co_await handle_request(std::move(server), std::move(method), std::move(params), std::move(ctx));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "request failed", {{"error", e.what()}});
      outcome = rpc_error(kInternalError, e.what());
    }
    // A cancelled request gets no answer.
    if (!token.is_cancelled()) self->answer(to, id, outcome);
    self->release(to);
    // Must come last: once the count drops, the session may be destroyed.
    self->finish_request(seq);
  };
  asio::co_spawn(executor_, task(this, server_, std::move(id), std::move(method), std::move(params), std::move(ctx), seq, std::move(to)),
                 asio::detached);
}

void McpSession::finish_request(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  tokens_.erase(seq);
  if (--in_flight_ == 0) idle_cv_.notify_all();
}

int serve_stdio(runtime::Runtime& rt, McpServer server, int in_fd, int out_fd) {
  // A client that goes away must not kill the process mid-answer.
  std::signal(SIGPIPE, SIG_IGN);
  // Answers come from several coroutines; the lock keeps their lines from mixing.
  std::mutex out_mu;
  bool out_broken = false;
  auto write_line = [&out_mu, &out_broken, out_fd](std::string line) {
    line += '\n';
    std::lock_guard lock(out_mu);
    if (out_broken) return;
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(out_fd, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        out_broken = true;
        log::warn(kLogTarget, "standard output closed; answers are dropped");
        return;
      }
      // write() may take only part of the line, so the rest is sent in the next round.
      off += static_cast<std::size_t>(n);
    }
  };
  // Declared after the mutex and the flag that write_line refers to, and so destroyed before them.
  McpSession session(std::move(server), rt.executor(), write_line);
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      session.handle_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Whatever follows the last newline stays for the next read to complete.
    pending.erase(0, start);
  }
  // The last message may lack its newline.
  if (!pending.empty()) session.handle_line(pending);
  session.wait_idle();
  log::info(kLogTarget, "input closed; serving ended");
  return 0;
}

}  // namespace tessarin::protocol
