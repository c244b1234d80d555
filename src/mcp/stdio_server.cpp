/*
 * Carries JSON-RPC lines between two descriptors and a session that runs requests as coroutines.
 * The thread in run() polls and reads the input, feed() cuts it into lines, and the session turns
 * each request into a task on the executor. Answers are encoded to text and appended to the queue
 * in Shared, from which a single writer thread takes them, so a slow client blocks that thread
 * alone. Shared's mutex and condition variable tie together the reader, the writer, finishing
 * tasks and stop(). Locks are taken in one order, Shared's and then the session's, so the session
 * calls its callbacks without holding its own.
 */
#include "mcp/stdio_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mcp/dispatch.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace tessarin::mcp {

namespace {
constexpr const char* kLogTarget = "tessarin::tools::stdio";

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false when poll itself fails.
bool wait_ready(int fd, short events) {
  // A hang-up or error on the descriptor also counts as ready here; the caller's next write then
  // reports the actual error.
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of `s`, waiting out a full non-blocking descriptor.
bool write_whole(int fd, std::string_view s) {
  // A short write just shortens the view: if 4 of 10 bytes are taken, the next round offers the
  // other 6. EINTR falls through to a retry with the same rest. On false, part of the line may
  // already be out.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n >= 0) {
      s.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLOUT)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string encode_response(const ojson& id, const RpcOutcome& outcome) {
  ojson msg = ojson::object();
  msg["jsonrpc"] = "2.0";
  // The id is written even when it is null, which is how errors for lines without a usable id are
  // sent.
  msg["id"] = id;
  if (const auto* result = std::get_if<ojson>(&outcome)) {
    msg["result"] = *result;
  } else {
    const auto& e = std::get<RpcError>(outcome);
    ojson err = ojson::object();
    err["code"] = e.code;
    err["message"] = e.message;
    // "data" is left out, not written as null, when the error carries none.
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

McpSession::McpSession(McpServer server, asio::any_io_executor executor, WriteLine write,
                       std::function<void()> on_request_done)
    : server_(std::move(server)),
      executor_(std::move(executor)),
      write_(std::move(write)),
      on_request_done_(std::move(on_request_done)) {}

// Tasks hold a raw pointer to the session, so it must not go away before the last one has
// finished.
McpSession::~McpSession() { wait_idle(); }

// True only after "notifications/initialized" has come, not yet when "initialize" was answered.
bool McpSession::initialized() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::Running;
}

std::optional<ojson> McpSession::client_params() const {
  // The result is a copy made under the lock, so the caller can read it while the session goes on.
  std::lock_guard lock(mu_);
  return client_params_;
}

void McpSession::write(const ojson& id, const RpcOutcome& outcome) { write_(encode_response(id, outcome)); }

void McpSession::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

bool McpSession::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
}

std::size_t McpSession::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void McpSession::cancel_all() {
  std::lock_guard lock(mu_);
  // Cancelling removes nothing here: each task still ends by itself and takes its own entry out in
  // finish_request().
  for (auto& [seq, entry] : tokens_) entry.second.cancel();
}

void McpSession::start_request(ojson id, std::string method, std::optional<ojson> params, Reply to) {
  // Counted before the task is spawned, so that a batch cannot reach zero and be written while
  // this request is still to run.
  hold(to);
  runtime::CancellationToken token;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // Counted on the calling thread, so wait_idle() sees the request even before its task first
    // runs.
    ++in_flight_;
    seq = next_seq_++;
    // Keyed by sequence number because a client may reuse an id while it is in flight. The id is
    // kept as JSON text, so the string "7" (with its quotes) and the integer 7 stay different when
    // a cancellation is matched.
    tokens_.emplace(seq, std::make_pair(dump(id), token));
  }
  RequestContext ctx{id, std::nullopt, token};
  if (params && params->is_object()) {
    if (auto m = params->find("_meta"); m != params->end()) ctx.meta = *m;
  }
  // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
  // frame, while the lambda object is gone once start_request() returns.
  auto task = [](McpSession* self, McpServer server, ojson id, std::string method, std::optional<ojson> params,
                 RequestContext ctx, std::uint64_t seq, Reply to) -> asio::awaitable<void> {
    // However the task ends, it is finished, or wait_idle() would wait for good.
    struct Finish {
      McpSession* self;
      const Reply& to;
      std::uint64_t seq;
      ~Finish() {
        try {
          // Released before the request is counted as finished, so a batch's line is queued before
          // in_flight() falls and a drain cannot see zero in between. An exception must not leave
          // a destructor, hence the catch.
          self->release(to);
        } catch (...) {
          log::error(kLogTarget, "batch answer could not be written");
        }
        self->finish_request(seq);
      }
    } finish{self, to, seq};
    // Taken out first, since ctx is moved into the handler below and the token is needed again
    // afterwards.
    auto token = ctx.cancel;
    // This preset stands when something other than a std::exception is thrown; a std::exception
    // replaces it with its own text.
    RpcOutcome outcome = rpc_error(kInternalError, "internal error");
    try {
      outcome = co_await handle_request(std::move(server), std::move(method), std::move(params), std::move(ctx));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "request failed", {{"error", e.what()}});
      outcome = rpc_error(kInternalError, e.what());
    } catch (...) {
      log::error(kLogTarget, "request failed");
    }
    // A cancelled request gets no answer.
    if (token.is_cancelled()) co_return;
    try {
      // For a batch this fills the member's slot, for a single request it queues the line. A
      // failure here is logged and the task still finishes normally.
      self->answer(to, id, outcome);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "answer could not be written", {{"error", e.what()}});
    } catch (...) {
      log::error(kLogTarget, "answer could not be written");
    }
  };
  asio::co_spawn(executor_, task(this, server_, std::move(id), std::move(method), std::move(params), std::move(ctx), seq, std::move(to)),
                 asio::detached);
}

void McpSession::finish_request(std::uint64_t seq) {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    tokens_.erase(seq);
    // A copy: once the count is down the session may be gone.
    done = on_request_done_;
    // Notified with the lock held: a waiter in the destructor cannot return, and destroy the
    // condition variable, before this call is over.
    if (--in_flight_ == 0) idle_cv_.notify_all();
  }
  // Called without the lock, because the callback takes Shared's mutex, and a thread holding that
  // one may be waiting for the session's in in_flight().
  if (done) done();
}

struct StdioServer::Shared {
  // The writer owns a duplicate of the output: a writer still blocked after
  // a stop can never write into a descriptor its owner has since closed and
  // the process has handed out again.
  explicit Shared(int out) : out_fd(duplicate_or_same(out)), owns_out_fd(out_fd != out) {
    int p[2];
    // Non-blocking, so the write in stop() cannot hang. If no pipe can be made both ends stay -1
    // and run() polls the input alone.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_rd = p[0];
      wake_wr = p[1];
    }
  }
  ~Shared() {
    if (owns_out_fd) ::close(out_fd);
    if (wake_rd >= 0) ::close(wake_rd);
    if (wake_wr >= 0) ::close(wake_wr);
  }

  // Under `mu`: answers not yet fully written, plus running requests.
  std::size_t outstanding(const McpSession& session) const {
    // Takes the session's lock while `mu` is held. A request whose answer is already queued may
    // count twice for a moment, but never zero times, as the answer is queued before the request
    // is taken off.
    return session.in_flight() + queue.size() + (writing ? 1 : 0);
  }

  void enqueue(std::string line) {
    // The line break is added before the size is taken, so a 99-byte answer counts as 100 here and
    // again as 100 when the writer subtracts it.
    line += '\n';
    std::lock_guard lock(mu);
    if (drop || out_broken) return;
    waiting_bytes += line.size();
    queue.push_back(std::move(line));
    cv.notify_all();
  }

  void notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  // The one writer of the output: a line at a time, each one whole.
  void writer_loop() {
    platform::set_thread_name("tessarin-stdout");
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !queue.empty() || closing; });
      // An empty queue here means `closing` is set; lines still queued at that time are handled
      // first.
      if (queue.empty()) return;
      std::string line = std::move(queue.front());
      queue.pop_front();
      if (drop || out_broken) {
        waiting_bytes -= line.size();
        cv.notify_all();
        continue;
      }
      // Covers the time when the line has left the queue but is not yet out; without it a drain
      // would take the output for finished.
      writing = true;
      // Written without the lock, so that tasks can queue answers and stop() can get in while the
      // client does not read.
      lock.unlock();
      bool ok = write_whole(out_fd, line);
      lock.lock();
      writing = false;
      waiting_bytes -= line.size();
      if (!ok && !out_broken) {
        out_broken = true;
        log::warn(kLogTarget, "standard output closed; answers are dropped");
      }
      cv.notify_all();
    }
  }

  static int duplicate_or_same(int fd) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // When the descriptor cannot be duplicated the original is used, and the destructor leaves it
    // open for its owner.
    return dup >= 0 ? dup : fd;
  }

  // Must stay declared before owns_out_fd, whose initializer reads it.
  const int out_fd;
  const bool owns_out_fd;
  int wake_rd = -1;  // readable once stop() was called
  int wake_wr = -1;
  std::mutex mu;
  std::condition_variable cv;  // any change of the fields below or of the session's requests
  std::deque<std::string> queue;
  std::size_t waiting_bytes = 0;  // of the queued lines and the one being written
  bool writing = false;
  bool closing = false;     // no more lines come: the writer ends when the queue is empty
  bool drop = false;        // no further line is begun
  bool out_broken = false;
  bool stopping = false;
  Clock::time_point stop_at{};
};

StdioServer::StdioServer(runtime::Runtime& rt, McpServer server, int in_fd, int out_fd, StdioLimits limits)
    : in_fd_(in_fd), limits_(limits), shared_(std::make_shared<Shared>(out_fd)) {
  // The callbacks capture this pointer and not `this`, so they still work for a session that
  // outlives the server.
  std::shared_ptr<Shared> sh = shared_;
  session_ = std::make_unique<McpSession>(
      std::move(server), rt.executor(), [sh](std::string line) { sh->enqueue(std::move(line)); },
      [sh] { sh->notify(); });
}

StdioServer::~StdioServer() {
  // Still joinable only if run() left the writer blocked in a write; the thread holds its own
  // reference to Shared.
  if (writer_.joinable()) writer_.detach();
  // Requests that outlived the stop still point at the session; the process
  // is about to end, so it is left to them.
  if (session_->in_flight() > 0) (void)session_.release();
}

void StdioServer::stop() {
  std::lock_guard lock(shared_->mu);
  // A second call keeps the first stop_at, so repeated stops do not extend the grace time.
  if (shared_->stopping) return;
  shared_->stopping = true;
  shared_->stop_at = Clock::now();
  // Wakes a reader waiting for room or for the drain; the byte in the pipe wakes one that sits in
  // poll(). Both are needed, as the caller cannot know where run() is.
  shared_->cv.notify_all();
  char c = 1;
  if (shared_->wake_wr >= 0) (void)!::write(shared_->wake_wr, &c, 1);
}

bool StdioServer::wait_for_room() {
  auto& sh = *shared_;
  std::unique_lock lock(sh.mu);
  // Checked once per line, not per request: with 255 outstanding and a limit of 256, a batch of 10
  // requests is still let in whole and brings the count to 265.
  sh.cv.wait(lock, [&] {
    return sh.stopping || (sh.outstanding(*session_) < limits_.max_in_flight &&
                           sh.waiting_bytes < limits_.max_waiting_answer_bytes);
  });
  return !sh.stopping;
}

void StdioServer::handle_line(std::string_view line) {
  try {
    session_->handle_line(line);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "input line could not be handled", {{"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, "input line could not be handled");
  }
  run_deferred_start();
}

void StdioServer::run_deferred_start() {
  // Emptied before it is called, so later lines find nothing to start.
  auto start = std::exchange(deferred_start_, nullptr);
  if (!start) return;
  {
    // The answers queued so far go out first, unless the output is not read.
    auto& sh = *shared_;
    std::unique_lock lock(sh.mu);
    sh.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return sh.queue.empty() && !sh.writing; });
  }
  // Runs after the lock is released, so the callback may itself call stop().
  start();
}

bool StdioServer::feed(const char* data, std::size_t n) {
  while (n > 0) {
    // For "ab\ncd", "ab" is handled straight from the read buffer and "cd" is kept in pending_
    // until its line break arrives in a later call.
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', n));
    std::size_t len = nl != nullptr ? static_cast<std::size_t>(nl - data) : n;
    if (discarding_) {
      if (nl == nullptr) return true;
      discarding_ = false;
    } else if (pending_.size() + len > limits_.max_line_bytes) {
      std::string().swap(pending_);
      // `data` is not advanced: the next round takes the discarding branch with the same bytes and
      // skips to the line break, or to the end of the buffer if there is none. The error is thus
      // sent once per overlong line, however many reads it spans.
      discarding_ = true;
      if (!wait_for_room()) return false;
      shared_->enqueue(encode_response(nullptr, rpc_error(kParseError, "Parse error: message too large")));
      continue;
    } else if (nl == nullptr) {
      pending_.append(data, len);
      return true;
    } else {
      // Waited for before the line is handled, which is what holds back a client that sends faster
      // than it is served. On false this line and the rest of the buffer are given up.
      if (!wait_for_room()) return false;
      if (pending_.empty()) {
        handle_line(std::string_view(data, len));
      } else {
        pending_.append(data, len);
        handle_line(pending_);
        // A long line's buffer is not kept.
        if (pending_.capacity() > (std::size_t{1} << 20)) {
          std::string().swap(pending_);
        } else {
          pending_.clear();
        }
      }
    }
    // The extra one is the line break; the branches that get here have found one.
    data += len + 1;
    n -= len + 1;
  }
  return true;
}

int StdioServer::run() {
  // A client that goes away must not kill the process mid-answer.
  std::signal(SIGPIPE, SIG_IGN);
  auto& sh = *shared_;
  writer_ = std::thread([keep = shared_] { keep->writer_loop(); });
  if (deferred_start_) {
    // Input already waiting is answered first.
    pollfd waiting{in_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) run_deferred_start();
  }

  bool input_ended = false;
  std::string buf(65536, '\0');
  for (;;) {
    {
      std::lock_guard lock(sh.mu);
      if (sh.stopping) break;
    }
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {sh.wake_rd, POLLIN, 0}};
    if (::poll(fds, sh.wake_rd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn(kLogTarget, "standard input cannot be polled", {{"error", std::strerror(errno)}});
      break;
    }
    // Looked at before the input, so a stop wins over lines that are waiting to be read.
    if (fds[1].revents != 0) break;
    // A hang-up or error without data is nonzero too and goes on to read(), which tells the end of
    // input from a failure.
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in_fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      log::warn(kLogTarget, "standard input failed", {{"error", std::strerror(errno)}});
      input_ended = true;
      break;
    }
    if (n == 0) {
      input_ended = true;
      break;
    }
    if (!feed(buf.data(), static_cast<std::size_t>(n))) break;
  }
  // A last line without a line break is still served, but not after a stop, when it may be
  // incomplete.
  if (input_ended && !pending_.empty() && !discarding_ && wait_for_room()) handle_line(pending_);
  std::string().swap(pending_);
  // Does nothing if the callback has already run.
  run_deferred_start();

  // At the end of input every answer is awaited; after stop() they get the
  // grace time, and then a line already begun gets as long again.
  std::unique_lock lock(sh.mu);
  auto drained = [&] { return sh.outstanding(*session_) == 0; };
  sh.cv.wait(lock, [&] { return drained() || sh.stopping; });
  // stop_at is read only if the wait above ended by a stop, so its default value is never used as
  // a deadline.
  bool clean = drained() || sh.cv.wait_until(lock, sh.stop_at + limits_.stop_grace, drained);
  if (!clean) {
    // From here enqueue() refuses lines, so tasks ending late cannot refill the queue cleared
    // below.
    sh.drop = true;
    std::size_t dropped = sh.queue.size();
    // Subtracted line by line rather than set to zero, as a line being written is still counted
    // and the writer subtracts it itself.
    for (const std::string& line : sh.queue) sh.waiting_bytes -= line.size();
    sh.queue.clear();
    lock.unlock();
    std::size_t running = session_->in_flight();
    session_->cancel_all();
    log::warn(kLogTarget, "answers still pending at stop are dropped",
              {{"requests", running}, {"lines", dropped}});
    lock.lock();
    // Both deadlines count from stop(): with the default 2000 ms, answers have until 2 s and a
    // line already begun until 4 s.
    sh.cv.wait_until(lock, sh.stop_at + 2 * limits_.stop_grace,
                     [&] { return !sh.writing && session_->in_flight() == 0; });
    if (sh.writing) log::warn(kLogTarget, "standard output is not read; the last answer stays cut short");
  }
  sh.closing = true;
  sh.cv.notify_all();
  // Read under the same lock that set `closing`. A writer that is not writing finds the queue
  // empty and ends, so join() returns soon; one stuck in a write could hold join() for good and is
  // left to the destructor.
  bool writer_free = !sh.writing;
  lock.unlock();
  if (writer_free) writer_.join();
  log::info(kLogTarget, input_ended ? "input closed; serving ended" : "input no longer read; serving ended");
  return 0;
}

int serve_stdio(runtime::Runtime& rt, McpServer server, int in_fd, int out_fd) {
  // The server is local to this call, so nobody else can call stop() on it.
  StdioServer stdio(rt, std::move(server), in_fd, out_fd);
  return stdio.run();
}

}  // namespace tessarin::mcp
