// The MCP transport over standard input and output: one JSON-RPC 2.0
// message a line in, one answer line out, nothing else on the output.
// Each request runs as its own task with a cancellation token that
// "notifications/cancelled" trips; answers go out as they finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/mcp_server.h"
#include "mcp/rpc.h"
#include "mcp/session_messages.h"
#include "runtime/runtime.h"

namespace tessarin::mcp {

// One answer line (no line break): a result or an error for `id`.
// Invalid UTF-8 in any text is written as U+FFFD.
std::string encode_response(const ojson& id, const RpcOutcome& outcome);

class McpSession {
 public:
  using WriteLine = std::function<void(std::string line)>;

  // `on_request_done`, when given, runs (on the task's thread, without the
  // session's lock) each time a request task has finished.
  McpSession(McpServer server, asio::any_io_executor executor, WriteLine write,
             std::function<void()> on_request_done = {});
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Handles one input line (without its line break). Lines come in order
  // from one reader; the handshake is answered before this returns.
  void handle_line(std::string_view line);
  // Blocks until no request task is running. Not for runtime threads.
  void wait_idle();
  // As wait_idle, up to `deadline`; true when idle.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
  // Request tasks still running.
  std::size_t in_flight() const;
  // Cancels every running request (they get no answer).
  void cancel_all();
  bool initialized() const;
  // The client's "initialize" parameters, once received.
  std::optional<ojson> client_params() const;

 private:
  enum class Phase { AwaitInitialize, AwaitInitialized, Running };
  // The answers of one batch line, written as one array line when the last
  // of its requests is done.
  struct Batch;
  // Where a message's answer goes: a line of its own, or its batch's slot.
  struct Reply {
    std::shared_ptr<Batch> batch;
    std::size_t slot = 0;
  };

  void write(const ojson& id, const RpcOutcome& outcome);
  void handle_message(const ojson& msg, const Unread& unread, const Reply& to);
  void handle_batch(const DecodedMessage& batch);
  void answer(const Reply& to, const ojson& id, const RpcOutcome& outcome);
  // A request of the batch still runs / is done.
  void hold(const Reply& to);
  void release(const Reply& to);
  void start_request(ojson id, std::string method, std::optional<ojson> params, Reply to);
  void finish_request(std::uint64_t seq);

  McpServer server_;
  asio::any_io_executor executor_;
  WriteLine write_;
  std::function<void()> on_request_done_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  Phase phase_ = Phase::AwaitInitialize;
  std::optional<ojson> client_params_;
  std::string protocol_version_;  // as negotiated by the first "initialize"
  std::size_t in_flight_ = 0;
  std::uint64_t next_seq_ = 0;
  // In-flight requests: sequence number → (id text, token).
  std::map<std::uint64_t, std::pair<std::string, runtime::CancellationToken>> tokens_;
};

struct StdioLimits {
  // A longer input line is answered with "message too large" and skipped.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // Input is not read while this many requests are running or answers wait
  // for the output.
  std::size_t max_in_flight = 256;
  // Nor while the answers waiting for the output hold this many bytes: an
  // answer repeats its request's id, so a client that sends ids near the
  // line limit and reads nothing would otherwise have gigabytes queued.
  std::size_t max_waiting_answer_bytes = std::size_t{128} << 20;
  // After stop(): how long the answers in flight may take, and then how long
  // a line already begun may take to be written out.
  std::chrono::milliseconds stop_grace{2000};
};

// The transport on a pair of descriptors (either may be non-blocking). One
// thread writes the answers, whole lines only, so a client that does not
// read holds up neither the request tasks nor a stop.
class StdioServer {
 public:
  StdioServer(runtime::Runtime& rt, McpServer server, int in_fd = 0, int out_fd = 1, StdioLimits limits = {});
  ~StdioServer();
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // Serves until the input ends (then every answer is written) or stop() is
  // called (then the answers in flight get `stop_grace`); returns 0.
  int run();
  // Stops reading input and ends run() in order. Any thread; idempotent.
  void stop();
  // `start` runs once on run()'s thread: after the first input line has been
  // handled and its answer written (or 200 ms have passed), at once when no
  // input is waiting as serving begins, or as serving ends before either.
  // Set before run().
  void set_deferred_start(std::function<void()> start) { deferred_start_ = std::move(start); }

 private:
  struct Shared;
  // Splits input into lines; false once stop() came while waiting for room.
  bool feed(const char* data, std::size_t n);
  // Blocks while the in-flight limit is reached; false once stop() was called.
  bool wait_for_room();
  void handle_line(std::string_view line);
  void run_deferred_start();

  int in_fd_;
  StdioLimits limits_;
  // Shared with the writer thread and the session's callbacks, which may
  // outlive this object when a stop had to give up on them.
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<McpSession> session_;
  std::thread writer_;
  std::string pending_;     // the start of a line not yet complete
  bool discarding_ = false;  // skipping the rest of a line over the limit
  std::function<void()> deferred_start_;
};

// Serves `server` on the given descriptors until the input ends and every
// answer is written; returns the exit code (0).
int serve_stdio(runtime::Runtime& rt, McpServer server, int in_fd = 0, int out_fd = 1);

}  // namespace tessarin::mcp
