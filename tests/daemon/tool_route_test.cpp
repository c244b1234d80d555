// The tool route in process, with a Governor of short waits: refusals as the
// route answers them, and a client that hangs up while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/open_session.h"
#include "daemon/routes.h"
#include "daemon/session_endpoints.h"
#include "daemon/state.h"
#include "http/server.h"
#include "observability/observability.h"
#include "runtime/runtime.h"
#include "sidecar/governor.h"
#include "support/daemon_process.h"
#include "support/loopback_http.h"
#include "support/support.h"

namespace tessarin::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// start() gives this token to the daemon state and request() sends it as the bearer, so both sides
// must use this one constant.
constexpr const char* kToken = "route-token";

// Runs a real server on the loopback address inside the test process. A test must call start()
// before anything else: state_, server_ and session_ are empty until then, and hold_gate() and
// request() read them. Requests travel through the socket, while the tests look at the governor
// directly through state_.
class ServedDaemon : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds queue_timeout) {
    state_ = new_daemon_state(BuildIdentity{"test", "/bin/tessarin"}, kToken);
    // Put in place before the router is built and the server starts, so every request meets this
    // queue timeout. It is what decides whether a test sees refusals (200 ms) or a long wait (20
    // s).
    state_->governor = sidecar::Governor(16, queue_timeout, 30s);
    tmp_.write("proj/lib.py", "def alpha():\n    return 1\n");
    // Canonical, so the session and the later index_folder request name the folder by the same
    // resolved path even if the temp folder lies behind a link.
    root_ = fs::canonical(tmp_.path() / "proj");
    auto opened = open_session_blocking(*state_, {root_.string(), "test", std::nullopt});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    session_ = opened->session_id;
    // Port 0 lets the system pick a free port, which the tests read back from server_->port().
    auto listener = http::open_listener(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, 128, false);
    ASSERT_TRUE(listener.ok());
    server_ = http::Server::create(rt_.executor(), std::move(*listener), build_daemon_router(state_),
                                   "tessarin::daemon::test");
    // The future becomes ready when serve() returns, which gives TearDown something to wait on.
    done_ = asio::co_spawn(rt_.executor(), server_->serve(), asio::use_future);
  }
  // The gate goes first, so that a request still queued behind it can finish. Then the server is
  // stopped and serve() gets up to 20 s to return, and the session is closed last. The null checks
  // cover a start() that ended early at a failed assertion.
  void TearDown() override {
    held_.release();
    if (server_) {
      server_->stop();
      EXPECT_EQ(done_.wait_for(20s), std::future_status::ready);
    }
    if (state_) (void)close_session_in_registry(*state_, session_);
  }

  // Takes the exclusive gate as a running edit (or, for "index_folder", a
  // running load) would, and keeps it.
  void hold_gate(const std::string& tool = "batch_edit") {
    // The lambda must stay a named local: the coroutine reads `tool` from the lambda object, which
    // has to live until block_on returns. The Governor is passed by value, yet the counts read
    // later from state_->governor include this admission, so copies share their state.
    auto admit = [tool](sidecar::Governor g) -> asio::awaitable<std::optional<sidecar::Admission>> {
      auto r = co_await g.admit(tool);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    };
    auto got = rt_.block_on(admit(state_->governor));
    ASSERT_TRUE(got);
    held_ = std::move(*got);
  }
  // Builds the raw bytes of one POST. Content-Length is the body's size in bytes, and Connection:
  // close asks for the connection to end after the one answer. The session id is part of the path.
  std::string request(const std::string& tool, const std::string& body) {
    return fmt::format(
        "POST /v1/sessions/{}/tools/{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        session_, tool, kToken, body.size(), body);
  }

  // Declared first and so destroyed last: the server, its future and the held admission go away
  // while the runtime they were made with still exists.
  runtime::Runtime rt_{2};
  testkit::TempDir tmp_;
  fs::path root_;
  SharedDaemonState state_;
  std::string session_;
  std::shared_ptr<http::Server> server_;
  std::future<void> done_;
  // Empty until hold_gate() fills it. TearDown releases it in every case, also after a test has
  // done so, so release() must accept an admission that holds nothing.
  sidecar::Admission held_;
};

// A refused tool call comes back as status 200 with the error and retry advice as text, but a
// refused index_folder is a 400 with the bare message. With a wait of 200 ms each refusal arrives
// quickly.
TEST_F(ServedDaemon, GovernorRefusalsAreToolAnswersExceptForIndexFolder) {
  start(200ms);
  hold_gate();
  (void)observability::init_observability();
  // Capturing starts after logging is set up and before the first request, so the log lines of the
  // refusals land in it.
  testing::internal::CaptureStderr();
  struct Row {
    std::string tool;
    std::string body;
    int status;
    std::string pattern;
  };
  // The `{}` sent to get_symbol names no symbol, yet the expected answer is the timeout: the wait
  // for the gate comes before any complaint about arguments. The request number varies, hence
  // `\d+`; regex_match makes each pattern cover the whole body.
  const Row rows[] = {
      {"batch_edit", R"({"edits": []})", 200,
       "Error: tool 'batch_edit' failed \u2014 \\[req-\\d+\\] tool 'batch_edit' timed out waiting for write gate "
       "\u2014 a heavy operation is running\\. The tool did not complete\\. Do not retry immediately\\."},
      {"get_symbol", "{}", 200,
       "Error: tool 'get_symbol' failed \u2014 \\[req-\\d+\\] tool 'get_symbol' timed out waiting for write gate "
       "\u2014 a heavy operation is running\\. The tool did not complete\\. Do not retry immediately\\."},
      // A load does not wait for a running edit.
      {"index_folder", nlohmann::json{{"path", root_.string()}}.dump(), 200, "Indexed 1 files, 1 symbols\\."},
  };
  for (const auto& row : rows) {
    auto a = testkit::http_once(server_->port(), request(row.tool, row.body));
    ASSERT_TRUE(a) << row.tool;
    EXPECT_EQ(a->status, row.status) << row.tool;
    EXPECT_TRUE(std::regex_match(a->body, std::regex(row.pattern))) << a->body;
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("tool execution failed: [req-"), std::string::npos) << logged;
  EXPECT_NE(logged.find("get_symbol"), std::string::npos) << logged;
  // Just the admission in held_ is left: the two refused calls and the finished load have given up
  // their places.
  EXPECT_EQ(state_->governor.in_flight_count(), 1u);

  // Another load does make it wait.
  held_.release();
  hold_gate("index_folder");
  auto refused = testkit::http_once(server_->port(), request("index_folder", nlohmann::json{{"path", root_.string()}}.dump()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(std::regex_match(
      refused->body,
      std::regex("\\[req-\\d+\\] tool 'index_folder' timed out waiting for write gate \u2014 a heavy operation is running")))
      << refused->body;

  // With the gate free again the same session answers normally, so the earlier refusals left
  // nothing blocked.
  held_.release();
  auto a = testkit::http_once(server_->port(), request("get_symbol", R"({"path": "lib.py", "name": "alpha"})"));
  ASSERT_TRUE(a);
  EXPECT_NE(a->body.find("def alpha"), std::string::npos) << a->body;
}

// The queue timeout of 20 s is far longer than the 5 s allowed after the close, so a count that
// falls in time is due to the hang-up and not to the timeout.
TEST_F(ServedDaemon, AClientThatHangsUpLeavesTheQueueAtOnce) {
  start(20s);
  hold_gate();
  testkit::LoopbackHttp client(server_->port());
  ASSERT_TRUE(client.send(request("replace_symbol_body", R"({"path": "lib.py", "name": "alpha", "new_body": "x"})")));
  // Two in flight are the held edit and the queued request: a waiter is counted before it gets the
  // gate. Closing earlier could end the connection before the request had reached the queue.
  auto waiting = [&] { return state_->governor.in_flight_count() == 2; };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting());
  client.close();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (state_->governor.in_flight_count() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state_->governor.in_flight_count(), 1u);
  // The permits are checked besides the count, so a waiter that left the queue but kept a permit
  // would fail here.
  EXPECT_EQ(state_->governor.permits().available(), 13u);
  // If the edit were still queued, it would now get the gate and replace alpha's text with "x";
  // the pause gives it time to do so before the file is read.
  held_.release();
  // The abandoned edit never ran.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testkit::read_text(root_ / "lib.py"), "def alpha():\n    return 1\n");
}

}  // namespace
}  // namespace tessarin::daemon
