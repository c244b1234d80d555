// The stdio transport from the client's side of its pipes: the server object
// on descriptors the test holds, and the built executable. Hostile clients:
// a line over the size limit, a flood that is never read, a stop while the
// output is full, non-blocking descriptors, a writer that throws.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/dispatch.h"
#include "mcp/stdio_server.h"
#include "support/support.h"
#include "tools/core/tool_catalogue.h"

namespace tessarin::mcp {

using namespace tessarin::tools;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHandshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string ping(std::size_t id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }

std::string request(std::size_t id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The server under test with the client's ends of its pipes.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // SIGTERM for the executable, stop() for the object.
  virtual void stop() = 0;
  // The exit code once the server has ended within `limit`.
  virtual std::optional<int> wait_exit(std::chrono::milliseconds limit) = 0;
  virtual std::string log() { return {}; }
  // Resident memory in KiB, where it can be told apart from the test's own.
  virtual std::optional<long> rss_kib() { return std::nullopt; }

  int in = -1;   // the client writes requests here
  int out = -1;  // and reads answers here
  std::string buffered;  // answer bytes read but not yet taken as lines

  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  void close_output() {
    if (out >= 0) ::close(out);
    out = -1;
  }
  void close_ends() {
    close_input();
    close_output();
  }

  // Writes all of `s` (the client's end blocks).
  void send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads until `count` whole lines are there (or `limit` passes, or the end).
  std::vector<std::string> lines(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> got;
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto nl = buffered.find('\n'); nl != std::string::npos && got.size() < count; nl = buffered.find('\n')) {
        got.push_back(buffered.substr(0, nl));
        buffered.erase(0, nl + 1);
      }
      if (got.size() >= count || !read_some(deadline)) return got;
    }
  }

  // Everything up to the end of the output, or until nothing came for `quiet`.
  std::string rest(std::chrono::milliseconds quiet = 500ms) {
    while (read_some(Clock::now() + quiet)) {
    }
    return std::exchange(buffered, {});
  }

  // Everything the server writes until it has ended (within `limit`); the
  // first `slow_bytes` are taken a little at a time, so that answer lines
  // are written out in pieces.
  std::string rest_until_exit(std::chrono::milliseconds limit, std::size_t slow_bytes = 0) {
    auto deadline = Clock::now() + limit;
    while (!wait_exit(0ms) && Clock::now() < deadline) {
      bool slow = buffered.size() < slow_bytes;
      if (read_some(Clock::now() + 20ms, slow ? 8192 : 65536) && slow) std::this_thread::sleep_for(1ms);
    }
    return rest();
  }

  // Writes `data` from a thread of its own, until done or the pipe fails.
  void send_async(std::string data) {
    feeder_ = std::thread([fd = in, data = std::move(data)] {
      for (std::size_t off = 0; off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    });
  }
  void join_feeder() {
    if (feeder_.joinable()) feeder_.join();
  }

  // Bytes waiting in the output pipe, and the pipe's size.
  std::pair<int, int> output_fill() const {
    int queued = 0;
    ::ioctl(out, FIONREAD, &queued);
    return {queued, ::fcntl(out, F_GETPIPE_SZ)};
  }

 private:
  std::thread feeder_;

  bool read_some(Clock::time_point deadline, std::size_t max_bytes = 65536) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out, buf, std::min(sizeof buf, max_bytes));
    if (n <= 0) return false;
    buffered.append(buf, static_cast<std::size_t>(n));
    return true;
  }
};

// A tool that runs until it is cancelled.
McpServer server_with_endless_tool() {
  auto server = new_mcp_server("p", std::make_shared<FixedIndexState>(), std::nullopt, analytics::new_token_stats());
  auto cat = std::make_shared<ToolCatalogue>(build_tool_catalogue());
  cat->add("endless", ToolRoute{tool_definition("endless", "runs until cancelled", empty_input_schema(),
                                                hints_for(HintGroup::ReadOnly)),
                                [](const tools::ToolContext&, ToolCall call) -> asio::awaitable<RpcOutcome> {
                                  while (!call.request.cancel.is_cancelled()) {
                                    co_await runtime::sleep_for(5ms);
                                  }
                                  co_return result_status::plain_text_result("cancelled");
                                }});
  server.tool_catalogue = cat;
  return server;
}

class ObjectEndpoint final : public Endpoint {
 public:
  ObjectEndpoint(bool nonblocking, StdioLimits limits) : rt_(2) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in = a[1];
    out = b[0];
    server_in_ = a[0];
    server_out_ = b[1];
    if (nonblocking) {
      set_nonblocking(server_in_);
      set_nonblocking(server_out_);
    }
    server_ = std::make_unique<StdioServer>(rt_, server_with_endless_tool(), server_in_, server_out_, limits);
    done_ = exit_.get_future();
    thread_ = std::thread([this] { exit_.set_value(server_->run()); });
  }
  ~ObjectEndpoint() override {
    if (!code_) {
      // A server that hangs is released by a stop and by closing its pipes.
      server_->stop();
      close_ends();
    }
    thread_.join();
    server_.reset();
    ::close(server_in_);
    ::close(server_out_);
    join_feeder();
    close_ends();
  }
  void stop() override { server_->stop(); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) override {
    if (!code_ && done_.wait_for(limit) == std::future_status::ready) code_ = done_.get();
    return code_;
  }

 private:
  runtime::Runtime rt_;
  int server_in_ = -1;
  int server_out_ = -1;
  std::unique_ptr<StdioServer> server_;
  std::promise<int> exit_;
  std::future<int> done_;
  std::optional<int> code_;
  std::thread thread_;
};

class BinaryEndpoint final : public Endpoint {
 public:
  explicit BinaryEndpoint(bool nonblocking) {
    int a[2], b[2], e[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    if (nonblocking) {
      // The flag belongs to the child's ends: the client's stay blocking.
      set_nonblocking(a[0]);
      set_nonblocking(b[1]);
    }
    std::string bin = testkit::tessarin_binary().string();
    std::string home = home_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(a[0], 0);
      ::dup2(b[1], 1);
      ::dup2(e[1], 2);
      ::signal(SIGPIPE, SIG_DFL);
      if (::chdir(home.c_str()) != 0) ::_exit(126);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("TESSARIN_HOME", home.c_str(), 1);
      ::setenv("TESSARIN_AUTO_INDEX", "false", 1);
      ::setenv("TESSARIN_NO_DAEMON", "1", 1);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(a[0]);
    ::close(b[1]);
    ::close(e[1]);
    in = a[1];
    out = b[0];
    err_ = e[0];
    ::signal(SIGPIPE, SIG_IGN);
    log_reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~BinaryEndpoint() override {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    join_feeder();
    log_reader_.join();
    ::close(err_);
    close_ends();
  }
  void stop() override { ::kill(pid_, SIGTERM); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -WTERMSIG(*status_);
  }
  std::string log() override {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::optional<long> rss_kib() override {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
  }

 private:
  testkit::TempDir home_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string log_;
  std::thread log_reader_;
};

// Each answer line is whole JSON; returns the ids in the order answered.
std::vector<std::int64_t> answered_ids(const std::vector<std::string>& lines) {
  std::vector<std::int64_t> ids;
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << l.substr(0, 200);
    if (j.is_discarded()) continue;
    EXPECT_EQ(j["jsonrpc"], "2.0");
    ids.push_back(j["id"].is_number_integer() ? j["id"].get<std::int64_t>() : -1);
  }
  return ids;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void handshake(Endpoint& ep) {
  ep.send(kHandshake);
  auto init = ep.lines(1);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].find("\"id\":0,\"result\""), std::string::npos) << init[0];
}

void expect_log_in_order(Endpoint& ep, const std::vector<std::string>& texts) {
  std::string log = ep.log();
  if (log.empty()) return;  // the object writes no session log
  std::size_t pos = 0;
  for (const auto& t : texts) {
    auto p = log.find(t, pos);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << t << "\n" << log;
    pos = p + t.size();
  }
}

// The end of input ends the server in order with exit code 0.
void ends_at_end_of_input(Endpoint& ep) {
  ep.close_input();
  EXPECT_EQ(ep.wait_exit(20s), std::optional<int>(0)) << ep.log();
  EXPECT_EQ(ep.rest(), "");
  expect_log_in_order(ep, {"input closed; serving ended", "MCP server shut down cleanly"});
}

constexpr std::size_t kSmallCap = 1 << 20;  // the object's line limit in these tests

// 14: a line over the limit is answered and skipped; the next line is served.
void long_line_then_ping(Endpoint& ep, std::size_t cap) {
  handshake(ep);
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  std::string tail = "\"}}";
  // Exactly at the limit: served as usual (the object's small limit only).
  if (cap == kSmallCap) {
    ep.send(head + std::string(cap - head.size() - tail.size(), 'x') + tail + "\n");
    auto at_cap = ep.lines(1);
    ASSERT_EQ(at_cap.size(), 1u);
    EXPECT_EQ(at_cap[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
  std::string over = head + std::string(cap + 1000, 'x') + tail + "\n";
  std::thread writer([&] { ep.send(over + ping(2)); });
  auto got = ep.lines(2, 60s);
  writer.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too large"}})");
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // Over the limit at the end of input, without a line break.
  ep.send(head + std::string(cap + 1, 'x'));
  auto last = ep.lines(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("message too large"), std::string::npos);
  ends_at_end_of_input(ep);
}

// Lines `line_of(1)`, `line_of(2)` … written to the server's input, made
// non-blocking, until `max` are whole or it has taken nothing for
// `stall_ms`: how many went whole, and what of the next is still unsent.
struct Unread {
  std::size_t sent = 0;
  std::string pending;
};
void send_until_unread(Endpoint& ep, std::size_t max, const std::function<std::string(std::size_t)>& line_of,
                       int stall_ms, Unread& out) {
  set_nonblocking(ep.in);
  while (out.sent < max) {
    if (out.pending.empty()) out.pending = line_of(out.sent + 1);
    ssize_t n = ::write(ep.in, out.pending.data(), out.pending.size());
    if (n > 0) {
      out.pending.erase(0, static_cast<std::size_t>(n));
      if (out.pending.empty()) ++out.sent;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{ep.in, POLLOUT, 0};
    if (::poll(&p, 1, stall_ms) == 0) break;  // the server has stopped reading
  }
}

// The input made blocking again and the rest of `unread` sent, while the
// `expected` answer lines are read.
std::vector<std::string> resume_reading(Endpoint& ep, const Unread& unread, std::size_t expected) {
  std::vector<std::string> got;
  std::thread reader([&] { got = ep.lines(expected, 60s); });
  ::fcntl(ep.in, F_SETFL, ::fcntl(ep.in, F_GETFL) & ~O_NONBLOCK);
  if (!unread.pending.empty()) ep.send(unread.pending);
  reader.join();
  return got;
}

// 15: a client that sends and never reads is stopped by a full input pipe.
void flood_without_reading(Endpoint& ep) {
  handshake(ep);
  constexpr std::size_t kMax = 200000;
  Unread unread;
  ASSERT_NO_FATAL_FAILURE(send_until_unread(ep, kMax, ping, 1000, unread));
  const std::size_t sent = unread.sent;
  EXPECT_LT(sent, kMax) << "the server read every request while nobody read its answers";
  if (auto rss = ep.rss_kib()) {
    std::cerr << "stalled after " << sent << " pings at " << *rss / 1024 << " MiB resident\n";
    EXPECT_LT(*rss, 512 * 1024);
  }
  // Reading resumes: every ping sent is answered once, each line whole.
  const std::size_t expected = sent + (unread.pending.empty() ? 0 : 1);
  const std::vector<std::string> got = resume_reading(ep, unread, expected);
  ASSERT_EQ(got.size(), expected);
  auto ids = answered_ids(got);
  std::set<std::int64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), expected);
  EXPECT_EQ(*unique.begin(), 1);
  EXPECT_EQ(*unique.rbegin(), static_cast<std::int64_t>(expected));
  ends_at_end_of_input(ep);
}

// 15: pings whose ids come near the line limit, and nobody reads: every
// answer repeats its id, so the server stops reading once the answers
// waiting for the output hold its byte budget, not after its request count.
void long_ids_without_reading(Endpoint& ep, const StdioLimits& limits) {
  handshake(ep);
  // A budget's worth is a quarter of the requests the server would run at once.
  const std::size_t id_bytes = limits.max_waiting_answer_bytes / (limits.max_in_flight / 4);
  const auto long_ping = [&](std::size_t n) {
    std::string id = std::to_string(n);
    id.resize(id_bytes, 'i');
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})" "\n";
  };
  Unread unread;
  ASSERT_NO_FATAL_FAILURE(send_until_unread(ep, limits.max_in_flight, long_ping, 3000, unread));
  const std::size_t sent = unread.sent;
  // The budget's worth of answers, the line that crossed it, the one being
  // read, and what the two pipes (64 KiB each) hold.
  const std::size_t in_pipes = 2 * ((std::size_t{64} << 10) / id_bytes + 1);
  EXPECT_LE(sent, limits.max_waiting_answer_bytes / id_bytes + 2 + in_pipes)
      << "the server went on reading while its answers waited for the output";
  if (auto rss = ep.rss_kib()) {
    std::cerr << "stalled after " << sent << " pings of " << id_bytes << "-byte ids at " << *rss / 1024
              << " MiB resident\n";
    EXPECT_LT(*rss, 1024 * 1024);
  }
  // Reading resumes: each ping is answered once, under its whole id.
  const std::size_t expected = sent + (unread.pending.empty() ? 0 : 1);
  const std::vector<std::string> got = resume_reading(ep, unread, expected);
  ASSERT_EQ(got.size(), expected);
  std::set<std::size_t> answered;
  for (const std::string& line : got) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["id"].is_string()) << line.substr(0, 200);
    const std::string id = j["id"].get<std::string>();
    EXPECT_EQ(id.size(), id_bytes);
    answered.insert(std::stoul(id));
  }
  EXPECT_EQ(answered.size(), expected);
  ends_at_end_of_input(ep);
}

// Sends a burst of large answers and waits until the output pipe is full.
void fill_output(Endpoint& ep, std::size_t count) {
  handshake(ep);
  std::string burst;
  for (std::size_t i = 1; i <= count; ++i) burst += request(i, "tools/list");
  // The rest of the burst may never be read: the feeder ends with the pipe.
  ep.send_async(std::move(burst));
  auto full = [&] {
    auto [queued, size] = ep.output_fill();
    return queued + 4096 >= size;
  };
  for (auto deadline = Clock::now() + 20s; !full() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(full());
}

// 16: a stop while the output is full, then the client reads: whole lines only.
void stop_mid_burst_then_read(Endpoint& ep) {
  fill_output(ep, 400);
  ep.stop();
  std::string rest = ep.rest_until_exit(30s, 2 << 20);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), '\n') << "an answer was cut short: " << rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 200));
  auto ids = answered_ids(split_lines(rest));
  std::set<std::int64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_LT(ids.size(), 400u) << "the server went on reading after the stop";
  EXPECT_EQ(ep.wait_exit(10s), std::optional<int>(0)) << ep.log();
  expect_log_in_order(ep, {"starting MCP server on stdio transport", "Ctrl+C received, shutting down",
                           "MCP server shut down cleanly"});
  ep.close_ends();
}

// 16: a stop while the output is full and nobody ever reads it: the server
// still ends, in order, within its grace times.
void stop_mid_burst_never_read(Endpoint& ep) {
  fill_output(ep, 400);
  ep.stop();
  EXPECT_EQ(ep.wait_exit(15s), std::optional<int>(0)) << ep.log();
  expect_log_in_order(ep, {"Ctrl+C received, shutting down", "answers still pending at stop are dropped",
                           "MCP server shut down cleanly"});
  ep.close_ends();
}

// 16: a request that never ends holds the stop no longer than the grace.
void stop_with_endless_request(Endpoint& ep) {
  handshake(ep);
  ep.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"endless"}})" "\n" + ping(2));
  auto pong = ep.lines(1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ep.stop();
  EXPECT_EQ(ep.wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(ep.rest(), "");  // the cancelled request gets no answer
  ep.close_ends();
}

// 17: non-blocking descriptors: no data yet and a full output are waited out.
void nonblocking_pipes(Endpoint& ep) {
  handshake(ep);
  std::this_thread::sleep_for(300ms);  // the server finds its input empty
  EXPECT_FALSE(ep.wait_exit(0ms).has_value()) << "ended on an empty non-blocking input\n" << ep.log();
  ep.send(ping(1));
  auto pong = ep.lines(1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // More answer bytes than the pipe holds, read only after a pause.
  std::string burst;
  for (std::size_t i = 2; i <= 41; ++i) burst += request(i, "tools/list");
  ep.send(burst);
  std::this_thread::sleep_for(300ms);
  auto got = ep.lines(40, 30s);
  ASSERT_EQ(got.size(), 40u);
  auto ids = answered_ids(got);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 40u);
  ends_at_end_of_input(ep);
  EXPECT_EQ(ep.log().find("standard output closed"), std::string::npos) << ep.log();
}

struct Row {
  const char* fault;
  bool object;  // runs against the server object
  bool binary;  // runs against the built executable
  bool nonblocking;
  std::function<void(Endpoint&, const StdioLimits&)> run;
};

const Row kRows[] = {
    {"long line over the limit, then a ping", true, true, false,
     [](Endpoint& ep, const StdioLimits& l) { long_line_then_ping(ep, l.max_line_bytes); }},
    {"flood of pings while not reading", true, true, false, [](Endpoint& ep, const StdioLimits&) { flood_without_reading(ep); }},
    {"pings with long ids while not reading", true, true, false,
     [](Endpoint& ep, const StdioLimits& l) { long_ids_without_reading(ep, l); }},
    {"stop mid-burst with a full output, then reading", true, true, false,
     [](Endpoint& ep, const StdioLimits&) { stop_mid_burst_then_read(ep); }},
    {"stop mid-burst with a full output never read", true, true, false,
     [](Endpoint& ep, const StdioLimits&) { stop_mid_burst_never_read(ep); }},
    {"stop with a request that never ends", true, false, false,
     [](Endpoint& ep, const StdioLimits&) { stop_with_endless_request(ep); }},
    {"non-blocking input and output", true, true, true, [](Endpoint& ep, const StdioLimits&) { nonblocking_pipes(ep); }},
};

TEST(StdioTransport, ServerObjectOnPipes) {
  for (const auto& row : kRows) {
    if (!row.object) continue;
    SCOPED_TRACE(row.fault);
    StdioLimits limits;
    limits.max_line_bytes = kSmallCap;
    limits.max_waiting_answer_bytes = kSmallCap;
    ObjectEndpoint ep(row.nonblocking, limits);
    row.run(ep, limits);
  }
}

TEST(StdioTransport, BuiltExecutable) {
  for (const auto& row : kRows) {
    if (!row.binary) continue;
    SCOPED_TRACE(row.fault);
    BinaryEndpoint ep(row.nonblocking);
    row.run(ep, StdioLimits{});
  }
}

// 18: an answer writer that throws, whatever it throws, finishes the
// request: the session goes idle and serves on.
TEST(StdioTransport, ThrowingWriterFinishesTheRequest) {
  struct Case {
    const char* what;
    std::function<void()> raise;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("output gone"); }},
      {"anything else", [] { throw 42; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::Runtime rt(2);
    std::mutex mu;
    std::vector<std::string> out;
    auto session = std::make_unique<McpSession>(
        new_mcp_server("p", nullptr, std::nullopt, nullptr), rt.executor(), [&](std::string line) {
          if (line.find("\"id\":2,") != std::string::npos) c.raise();
          std::lock_guard lock(mu);
          out.push_back(std::move(line));
        });
    session->handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    session->handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    session->handle_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    if (!session->wait_idle_until(Clock::now() + 10s)) {
      ADD_FAILURE() << "the request never finished";
      (void)session.release();  // it would block the test for good
      continue;
    }
    session->handle_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    ASSERT_TRUE(session->wait_idle_until(Clock::now() + 10s));
    std::lock_guard lock(mu);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  }
}


// A writer still blocked on a full output when the server object ends keeps
// to that output: it never writes into the descriptor number its owner has
// since closed and the process has handed out again.
TEST(StdioTransport, WriterLeftBehindKeepsToItsOwnOutput) {
  int in[2], out[2], next[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Two pages of pipe: the first answer line after the handshake's is
  // begun and then blocks, part written.
  ASSERT_EQ(::fcntl(out[1], F_SETPIPE_SZ, 8192), 8192);
  StdioLimits limits;
  // Long enough for every request to finish: one still running when the
  // object ends is left to the ending process.
  limits.stop_grace = 250ms;
  runtime::Runtime rt(2);
  {
    StdioServer server(rt, server_with_endless_tool(), in[0], out[1], limits);
    std::thread runner([&] { server.run(); });
    std::string burst = kHandshake;
    for (std::size_t i = 1; i <= 2; ++i) burst += request(i, "tools/list");
    ASSERT_EQ(::write(in[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    auto full = [&] {
      int queued = 0;
      ::ioctl(out[0], FIONREAD, &queued);
      return queued > 4096;
    };
    for (auto deadline = Clock::now() + 20s; !full() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
    bool filled = full();
    server.stop();
    runner.join();
    ASSERT_TRUE(filled);
  }
  // The output's number now names another pipe, as a later open would.
  ASSERT_EQ(::pipe2(next, O_CLOEXEC), 0);
  ASSERT_EQ(::dup2(next[1], out[1]), out[1]);
  ::close(next[1]);
  // The client goes: the blocked write returns what it wrote, and the rest
  // of the line must not follow into the other pipe.
  ::close(out[0]);
  pollfd p{next[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the writer wrote into a descriptor it no longer owns";
  for (int fd : {in[0], in[1], out[1], next[0]}) ::close(fd);
}

// The deferred start runs once, on the reading thread: after the first line
// has been handled when input waits at the start (the answer comes out while
// it runs), before any input when none waits, at the end when no line came.
TEST(StdioTransport, DeferredStartRunsOnceAfterTheFirstLine) {
  enum class Input { waiting, later, none };
  struct Case {
    const char* name;
    Input input;
  };
  const Case cases[] = {{"input waiting", Input::waiting}, {"input later", Input::later}, {"no input", Input::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    runtime::Runtime rt(2);
    std::atomic<int> starts{0};
    std::atomic<bool> answered_first{false};
    const std::string handshake = kHandshake;
    auto send_handshake = [&] {
      return ::write(in[1], handshake.data(), handshake.size()) == static_cast<ssize_t>(handshake.size());
    };
    if (c.input == Input::waiting) ASSERT_TRUE(send_handshake());
    if (c.input == Input::none) ::close(in[1]);
    {
      StdioServer server(rt, server_with_endless_tool(), in[0], out[1]);
      server.set_deferred_start([&] {
        ++starts;
        pollfd p{out[0], POLLIN, 0};
        answered_first = ::poll(&p, 1, 2000) == 1;
      });
      std::thread runner([&] { server.run(); });
      if (c.input == Input::later) {
        for (auto deadline = Clock::now() + 10s; starts == 0 && Clock::now() < deadline;)
          std::this_thread::sleep_for(2ms);
        EXPECT_EQ(starts.load(), 1) << "no input waited, yet the start did not run";
        EXPECT_TRUE(send_handshake());
      }
      if (c.input != Input::none) ::close(in[1]);
      runner.join();
    }
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(answered_first.load(), c.input == Input::waiting);
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace tessarin::mcp
