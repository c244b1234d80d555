/*
 * Checks how an edit call is passed to a daemon and when it is run locally instead. A scripted
 * caller stands in for the daemon and counts what is asked of it, while a table of rows drives
 * forward_edit_call through answers, failures and timeouts. Each row compares the answer, the
 * posts, the reconnects, the degraded flag and the log. Two further tests go through
 * run_edit_body, once with arguments that cannot be serialised and once without a daemon session.
 */
#include "tools/edit/forwarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tools/core/tool_context.h"
#include "watcher/watcher_testkit.h"

namespace tessarin::tools::edit_tools {
namespace {

using namespace std::chrono_literals;

// One scripted post: the daemon's text, a failure, or no answer at all.
struct Post {
  enum class Kind { Answer, Fail, Hang } kind;
  std::string text;
};

// Takes one post from the front of the queue per call. The counters are public so a test can read
// them after the call has ended, through the shared pointer it keeps.
class ScriptedCaller : public DaemonToolCaller {
 public:
  ScriptedCaller(std::deque<Post> posts, bool reconnect_ok) : posts_(std::move(posts)), reconnect_ok_(reconnect_ok) {}
  asio::awaitable<Result<std::string>> call_tool(std::string tool_name, nlohmann::ordered_json params) override {
    // Recorded before the post is played, so a call that hangs and is abandoned still counts.
    calls.push_back(tool_name + " " + params.dump());
    // A call beyond the script fails rather than waits, so an unexpected extra post shows up in
    // the call count instead of stalling the test.
    Post p = posts_.empty() ? Post{Post::Kind::Fail, "script ended"} : posts_.front();
    if (!posts_.empty()) posts_.pop_front();
    if (p.kind == Post::Kind::Hang) co_await runtime::sleep_for(1h);
    if (p.kind == Post::Kind::Fail) co_return Error(p.text);
    co_return p.text;
  }
  asio::awaitable<Result<void>> reconnect() override {
    ++reconnects;
    if (reconnect_ok_) co_return Result<void>();
    co_return Error("connection refused");
  }
  void load_local_fallback_index() override { ++fallback_loads; }

  std::vector<std::string> calls;
  int reconnects = 0;
  int fallback_loads = 0;

 private:
  std::deque<Post> posts_;
  bool reconnect_ok_;
};

struct Row {
  const char* behaviour;
  std::deque<Post> posts;
  bool reconnect_ok;
  bool degraded_before;
  // No value means the daemon gave no answer and the caller has to run the edit itself.
  std::optional<std::string> answer;
  std::size_t calls;
  int reconnects;
  bool degraded_after;
  // Lines expected in this order, each found by substring. The list may leave out lines that are
  // also logged, and an empty list checks nothing.
  std::vector<std::string> log_lines;
};

TEST(EditForwarding, FallsBackLocallyByTheSteps) {
  using K = Post::Kind;
  // The refusal row shows that text beginning with "Error:" is still an answer: it is handed back
  // after one post, with no reconnect and no local run. The first row starts degraded and ends
  // with the flag cleared, so one answered post is enough to recover.
  const std::vector<Row> rows = {
      {"daemon answers", {{K::Answer, "from daemon"}}, true, true, "from daemon", 1, 0, false, {}},
      {"admission refusal is an answer",
       {{K::Answer, "Error: tool 'batch_edit' failed — busy. The tool did not complete. Do not retry immediately."}},
       true, false,
       "Error: tool 'batch_edit' failed — busy. The tool did not complete. Do not retry immediately.", 1, 0, false, {}},
      {"reconnect then answer",
       {{K::Fail, "broken pipe"}, {K::Answer, "second"}}, true, false, "second", 2, 1, false,
       {"daemon proxy call failed, attempting reconnect: broken pipe", "daemon reconnected successfully"}},
      {"timeout and failed reconnect",
       {{K::Hang, ""}}, false, false, std::nullopt, 1, 1, true,
       {"daemon proxy call timed out after 10s, attempting reconnect",
        "daemon reconnect failed, falling back to local execution: connection refused"}},
      {"degraded session skips the reconnect",
       {{K::Fail, "refused"}}, true, true, std::nullopt, 1, 0, true,
       {"daemon proxy call failed, attempting reconnect: refused",
        "daemon proxy probe failed while degraded, falling back to local execution"}},
      {"second post fails",
       {{K::Fail, "a"}, {K::Fail, "b"}}, true, false, std::nullopt, 2, 1, true,
       {"daemon reconnected successfully", "daemon proxy call failed after reconnect, falling back to local: b"}},
      {"second post times out",
       {{K::Fail, "a"}, {K::Hang, ""}}, true, false, std::nullopt, 2, 1, true,
       {"daemon reconnected successfully", "daemon proxy call timed out after reconnect, falling back to local"}},
  };
  runtime::Runtime rt(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    watcher::testkit::LogCapture logs;
    auto caller = std::make_shared<ScriptedCaller>(row.posts, row.reconnect_ok);
    ToolContext server = new_tool_context("p", nullptr, std::nullopt, nullptr);
    server.daemon_session = caller;
    server.daemon_degraded->store(row.degraded_before);
    std::function<nlohmann::ordered_json()> serialize = [] { return nlohmann::ordered_json{{"dry_run", nullptr}}; };
    // The 50ms limit is what ends a Hang post, whose own sleep lasts an hour.
    auto answer = rt.block_on(forward_edit_call(server, "batch_edit", serialize, 50ms));
    EXPECT_EQ(answer, row.answer);
    // Fatal on a mismatch, because the next line reads the first call and would be out of range if
    // there were none.
    ASSERT_EQ(caller->calls.size(), row.calls);
    EXPECT_EQ(caller->calls[0], R"(batch_edit {"dry_run":null})");
    EXPECT_EQ(caller->reconnects, row.reconnects);
    EXPECT_EQ(server.daemon_degraded->load(), row.degraded_after);
    // The local index is loaded once when the call falls back, and not at all when the daemon
    // answered.
    EXPECT_EQ(caller->fallback_loads, row.answer ? 0 : 1);
    const std::string log = logs.text();
    std::size_t at = 0;
    for (const std::string& line : row.log_lines) {
      // Each search starts where the previous line was found, which enforces the order. After a
      // miss the position is npos, so the lines that follow are reported as missing too.
      at = log.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
  }
}

// Arguments that cannot be serialised give an error text as the answer. Nothing is posted, and the
// local body does not run as a fallback either.
TEST(EditForwarding, SerialisationFailureEndsTheCall) {
  runtime::Runtime rt(1);
  auto caller = std::make_shared<ScriptedCaller>(std::deque<Post>{}, true);
  ToolContext server = new_tool_context("p", nullptr, std::nullopt, nullptr);
  server.daemon_session = caller;
  bool ran = false;
  std::function<nlohmann::ordered_json()> serialize = []() -> nlohmann::ordered_json {
    throw std::runtime_error("bad record");
  };
  std::string answer = rt.block_on(run_edit_body(server, "batch_edit", serialize, [&ran] {
    ran = true;
    return std::string("local");
  }));
  EXPECT_EQ(answer, "Daemon proxy serialization failed: bad record");
  EXPECT_TRUE(caller->calls.empty());
  EXPECT_FALSE(ran);
}

// With no daemon session set, the body's result is the answer and the arguments are never
// serialised. The pool has to be set on the context here, since the body runs there.
TEST(EditForwarding, LocalSessionRunsTheBodyOnThePool) {
  runtime::Runtime rt(1);
  ToolContext server = new_tool_context("p", nullptr, std::nullopt, nullptr);
  server.blocking = &rt.blocking();
  std::atomic<bool> serialized = false;
  std::function<nlohmann::ordered_json()> serialize = [&serialized] {
    serialized = true;
    return nlohmann::ordered_json::object();
  };
  std::string answer = rt.block_on(run_edit_body(server, "batch_edit", serialize, [] { return std::string("local"); }));
  EXPECT_EQ(answer, "local");
  EXPECT_FALSE(serialized);
}

}  // namespace
}  // namespace tessarin::tools::edit_tools
