// The proxy step on a scripted caller: a row per failure path, the gate's
// order, the reconnect of two failing calls, and edits whose outcome on the
// daemon is unknown.
#include "tools/core/daemon_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "tools/core/tool_context.h"
#include "tools/edit/forwarding.h"
#include "tools/read/get_symbol_context.h"
#include "watcher/watcher_testkit.h"

namespace tessarin::tools {
namespace {

using namespace std::chrono_literals;

// One scripted post: the daemon's text, a failure (known to be unapplied,
// or lost after sending), or no answer at all.
struct Post {
  enum class Kind { Answer, Fail, Lost, Hang } kind;
  std::string text;
};

// Plays the daemon from a script: each call takes the next post from the front, and calls and
// reconnects are recorded for the test to check. The tests set the public knobs before any call
// runs and read the records once the calls have ended.
class ScriptedCaller : public DaemonToolCaller {
 public:
  ScriptedCaller(std::deque<Post> posts, bool reconnect_ok) : posts_(std::move(posts)), reconnect_ok_(reconnect_ok) {}
  asio::awaitable<Result<std::string, DaemonCallFailure>> call_tool(std::string tool_name, std::string body) override {
    Post p;
    std::size_t index = 0;
    {
      // The lock covers only the bookkeeping and is released before the first co_await. A
      // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
      // locked it.
      std::lock_guard lock(mu);
      index = calls.size();
      // The session id is noted as it was when the call came in, for example "health {} @s1", so a
      // test can tell which session a retry used.
      calls.push_back(tool_name + " " + body + " @" + id_);
      // A call beyond the end of the script fails instead of hanging, so an unexpected extra call
      // shows up quickly in the counts.
      p = posts_.empty() ? Post{Post::Kind::Fail, "script ended"} : posts_.front();
      if (!posts_.empty()) posts_.pop_front();
    }
    // The first `together` calls answer only once all of them are in flight.
    if (index < together) {
      // The counter is atomic because the waiting calls may run on different workers. With
      // together at 0 no index is below it and this step is skipped.
      arrived.fetch_add(1);
      while (arrived.load() < together) co_await runtime::sleep_for(1ms);
    }
    // An hour is far beyond the test deadlines, so it is the proxy's own timeout that ends the
    // call.
    if (p.kind == Post::Kind::Hang) co_await runtime::sleep_for(1h);
    // The flag in the failure is the whole difference between Fail and Lost: true means the call
    // may have reached the daemon and been applied.
    if (p.kind == Post::Kind::Fail) co_return DaemonCallFailure{p.text, false};
    if (p.kind == Post::Kind::Lost) co_return DaemonCallFailure{p.text, true};
    co_return p.text;
  }
  asio::awaitable<Result<void>> reconnect() override {
    co_await runtime::sleep_for(reconnect_delay);
    std::lock_guard lock(mu);
    // Refused attempts count too, so a row with a failed reconnect still expects 1.
    ++reconnects;
    if (!reconnect_ok_) co_return Error("connection refused");
    // The daemon number rises with each successful reconnect, so the identity changes even when
    // the session id is reused.
    ++daemon_;
    // A restarted daemon numbers its sessions from 1 again.
    if (!reuse_ids) id_ = "s" + std::to_string(reconnects + 1);
    co_return Result<void>();
  }
  std::string session_id() const override {
    std::lock_guard lock(mu);
    return id_;
  }
  // Joins daemon number and session id, as in "daemon-2 s1". Comparing ids alone could not tell a
  // restarted daemon's s1 from the old one.
  std::string session_identity() const override {
    std::lock_guard lock(mu);
    return "daemon-" + std::to_string(daemon_) + " " + id_;
  }

  // Mutable because the const getters lock it as well.
  mutable std::mutex mu;
  std::vector<std::string> calls;
  int reconnects = 0;
  std::chrono::milliseconds reconnect_delay{0};
  std::size_t together = 0;
  std::atomic<std::size_t> arrived{0};
  bool reuse_ids = false;

 private:
  int daemon_ = 1;
  std::deque<Post> posts_;
  bool reconnect_ok_;
  std::string id_ = "s1";
};

// Puts the scripted caller into an otherwise bare context, which is what makes the proxy treat it
// as a daemon session.
ToolContext scripted_server(std::shared_ptr<ScriptedCaller> caller) {
  ToolContext server = new_tool_context("p", nullptr, std::nullopt, nullptr);
  server.daemon_session = std::make_shared<DaemonSlot>(std::move(caller));
  return server;
}

// Both limits are milliseconds so that the hanging rows finish fast. The expected log lines still
// say 10s, since that wording does not follow the limits passed in.
const ProxyDeadlines kShort{50ms, 80ms};

struct Row {
  const char* behaviour;
  std::deque<Post> posts;
  bool reconnect_ok;
  bool degraded_before;
  ReplaySafety safety;
  // An empty optional means the proxy gave no answer and the caller has to run the tool locally.
  std::optional<std::string> answer;
  std::size_t calls;
  int reconnects;
  bool degraded_after;
  // Fragments that must appear in the log in this order; other text may stand between them.
  std::vector<std::string> log_lines;
};

TEST(DaemonProxy, EachFailurePathEndsAsThePolicySays) {
  using K = Post::Kind;
  const ReplaySafety safe = ReplaySafety::safe;
  const ReplaySafety edit = ReplaySafety::unsafe_edit;
  const std::string unknown = daemon_outcome_unknown_message("batch_edit");
  // In these rows the degraded flag ends up set exactly where the answer is empty, that is, where
  // the call falls back to local execution. An edit with an unknown outcome gets a text of its own
  // and leaves the flag clear, because running it locally could apply it twice.
  const std::vector<Row> rows = {
      {"daemon answers and clears the flag", {{K::Answer, "from daemon"}}, true, true, safe, "from daemon", 1, 0, false,
       {}},
      {"an error text with a success status is an answer",
       {{K::Answer, "Error: tool 'batch_edit' failed — busy."}}, true, false, safe,
       "Error: tool 'batch_edit' failed — busy.", 1, 0, false, {}},
      {"404: reconnect, then the retry's answer",
       {{K::Fail, "daemon rejected tool 'batch_edit'"}, {K::Answer, "second"}}, true, false, safe, "second", 2, 1, false,
       {"daemon proxy call failed, attempting reconnect: daemon rejected tool 'batch_edit'",
        "daemon reconnected successfully"}},
      {"timeout and a failed reconnect", {{K::Hang, ""}}, false, false, safe, std::nullopt, 1, 1, true,
       {"daemon proxy call timed out after 10s, attempting reconnect",
        "daemon reconnect failed, falling back to local execution: connection refused"}},
      {"degraded at start: no reconnect", {{K::Fail, "refused"}}, true, true, safe, std::nullopt, 1, 0, true,
       {"daemon proxy call failed, attempting reconnect: refused",
        "daemon proxy probe failed while degraded, falling back to local execution"}},
      {"the retry fails", {{K::Fail, "a"}, {K::Fail, "b"}}, true, false, safe, std::nullopt, 2, 1, true,
       {"daemon reconnected successfully", "daemon proxy call failed after reconnect, falling back to local: b"}},
      {"the retry times out", {{K::Fail, "a"}, {K::Hang, ""}}, true, false, safe, std::nullopt, 2, 1, true,
       {"daemon reconnected successfully", "daemon proxy call timed out after reconnect, falling back to local"}},
      // An edit without a key that went out and got no answer may be applied:
      // neither sent again nor run here.
      {"keyless edit lost after sending", {{K::Lost, "calling daemon tool 'batch_edit'"}}, true, false, edit, unknown,
       1, 0, false, {"daemon proxy call failed, attempting reconnect: calling daemon tool 'batch_edit'"}},
      {"keyless edit timed out", {{K::Hang, ""}}, true, false, edit, unknown, 1, 0, false,
       {"daemon proxy call timed out after 10s"}},
      {"keyless edit refused before it was applied still reconnects",
       {{K::Fail, "daemon rejected tool 'batch_edit'"}, {K::Answer, "edited"}}, true, false, edit, "edited", 2, 1,
       false, {}},
      {"keyless edit lost on the retry", {{K::Fail, "refused"}, {K::Lost, "reset"}}, true, false, edit, unknown, 2, 1,
       false, {"daemon reconnected successfully"}},
      {"a lost call that is safe to repeat is retried", {{K::Lost, "reset"}, {K::Answer, "again"}}, true, false, safe,
       "again", 2, 1, false, {}},
  };
  runtime::Runtime rt(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    // A fresh capture for each row keeps one row's log lines from satisfying the next.
    watcher::testkit::LogCapture logs;
    auto caller = std::make_shared<ScriptedCaller>(row.posts, row.reconnect_ok);
    ToolContext server = scripted_server(caller);
    server.daemon_degraded->store(row.degraded_before);
    std::function<std::string()> body = [] { return std::string(R"({"dry_run":null})"); };
    auto answer = rt.block_on(proxy_call(server, "batch_edit", body, row.safety, kShort));
    EXPECT_EQ(answer, row.answer);
    // An assertion rather than an expectation, so a row with the wrong number of calls stops the
    // test before its calls are examined.
    ASSERT_EQ(caller->calls.size(), row.calls);
    // The retry sends the very object the first attempt sent.
    for (const std::string& call : caller->calls) EXPECT_TRUE(call.starts_with(R"(batch_edit {"dry_run":null})"));
    EXPECT_EQ(caller->reconnects, row.reconnects);
    EXPECT_EQ(server.daemon_degraded->load(), row.degraded_after);
    const std::string log = logs.text();
    std::size_t at = 0;
    for (const std::string& line : row.log_lines) {
      // Searching on from the last hit enforces the order. After a miss the position is npos, so
      // the remaining fragments of that row fail as well.
      at = log.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
  }
}

TEST(DaemonProxy, LocalSessionsAndBadRecordsNeverReachTheDaemon) {
  runtime::Runtime rt(1);
  ToolContext local = new_tool_context("p", nullptr, std::nullopt, nullptr);
  bool built = false;
  // The flag shows whether the arguments were serialized at all; a session without a daemon must
  // not pay for that.
  std::function<std::string()> body = [&built] {
    built = true;
    return std::string("{}");
  };
  EXPECT_EQ(rt.block_on(proxy_call(local, "search_text", body)), std::nullopt);
  EXPECT_FALSE(built);
  EXPECT_FALSE(holds_daemon_session(local));

  auto caller = std::make_shared<ScriptedCaller>(std::deque<Post>{}, true);
  ToolContext server = scripted_server(caller);
  std::function<std::string()> broken = []() -> std::string { throw std::runtime_error("bad record"); };
  // A body that throws becomes the answer itself. It neither reaches the daemon nor falls back to
  // local execution, hence the empty call list below.
  EXPECT_EQ(rt.block_on(proxy_call(server, "search_text", broken)), "Daemon proxy serialization failed: bad record");
  EXPECT_TRUE(caller->calls.empty());
  // The script is empty, so the first post and the retry both fail and the result is local
  // execution. The first recorded call still shows what was sent.
  EXPECT_EQ(rt.block_on(proxy_parameterless_tool_call(scripted_server(caller), "health")), std::nullopt);
  // {} is what a parameterless tool forwards.
  EXPECT_TRUE(caller->calls.at(0).starts_with("health {} @s1"));
}

TEST(DaemonProxy, CallsThatFailTogetherReconnectOnce) {
  // Two calls fail on s1 at once; the first to take the gate reconnects,
  // the other finds another session in place and only retries, also when a
  // restarted daemon handed out the same id again.
  struct Case {
    const char* what;
    bool reuse_ids;
    const char* retried_on;
  };
  for (const Case c : {Case{"a new id", false, "@s2"}, Case{"a restarted daemon's reused id", true, "@s1"}}) {
    SCOPED_TRACE(c.what);
    using K = Post::Kind;
    auto caller = std::make_shared<ScriptedCaller>(
        std::deque<Post>{{K::Fail, "gone"}, {K::Fail, "gone"}, {K::Answer, "a"}, {K::Answer, "b"}}, true);
    // The delay keeps the first call busy reconnecting long enough for the second to arrive at the
    // gate and wait.
    caller->reconnect_delay = 30ms;
    // Holds both first attempts until each has been sent on s1. Otherwise one call could fail and
    // reconnect before the other had started.
    caller->together = 2;
    caller->reuse_ids = c.reuse_ids;
    ToolContext server = scripted_server(caller);
    runtime::Runtime rt(4);
    std::function<std::string()> body = [] { return std::string("{}"); };
    auto one = asio::co_spawn(rt.executor(), proxy_call(server, "search_text", body, ReplaySafety::safe, kShort),
                              asio::use_future);
    auto two = asio::co_spawn(rt.executor(), proxy_call(server, "search_text", body, ReplaySafety::safe, kShort),
                              asio::use_future);
    // The workers start only after both calls are queued, so neither gets a head start.
    rt.start_workers();
    std::vector<std::string> answers{one.get().value_or("local"), two.get().value_or("local")};
    // Which call gets which answer depends on scheduling, so the answers are compared as a sorted
    // pair.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(caller->reconnects, 1);
    ASSERT_EQ(caller->calls.size(), 4u);
    // Entries 0 and 1 are the first attempts, because neither returns before both are recorded;
    // entries 2 and 3 must therefore be the retries.
    EXPECT_TRUE(caller->calls[2].ends_with(c.retried_on));
    EXPECT_TRUE(caller->calls[3].ends_with(c.retried_on));
  }
}

TEST(DaemonProxy, EditsWithAKeyMayBeSentAgain) {
  using K = Post::Kind;
  runtime::Runtime rt(2);
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with a key" : "without a key");
    auto caller = std::make_shared<ScriptedCaller>(std::deque<Post>{{K::Lost, "reset"}, {K::Answer, "replayed"}}, true);
    ToolContext server = scripted_server(caller);
    // The record differs only in its idempotency key, and a null key counts as none. From this the
    // forwarding step decides whether a lost edit may be repeated.
    std::function<nlohmann::ordered_json()> record = [keyed] {
      return nlohmann::ordered_json{{"path", "a.rs"},
                                    {"idempotency_key", keyed ? nlohmann::ordered_json("k1") : nlohmann::ordered_json()}};
    };
    auto answer = rt.block_on(edit_tools::forward_edit_call(server, "replace_symbol_body", record, kShort));
    if (keyed) {
      EXPECT_EQ(answer, "replayed");
      EXPECT_EQ(caller->calls.size(), 2u);
    } else {
      EXPECT_EQ(answer, daemon_outcome_unknown_message("replace_symbol_body"));
      // The second post stays unused: without a key the lost edit must not be sent again.
      EXPECT_EQ(caller->calls.size(), 1u);
    }
  }
}

TEST(DaemonProxy, LocalEditSessionRunsTheBodyOnThePool) {
  runtime::Runtime rt(1);
  ToolContext server = new_tool_context("p", nullptr, std::nullopt, nullptr);
  server.blocking = &rt.blocking();
  std::atomic<bool> serialized = false;
  // Serializing is needed only for forwarding, so in a local session the flag must stay false
  // while the body itself runs.
  std::function<nlohmann::ordered_json()> serialize = [&serialized] {
    serialized = true;
    return nlohmann::ordered_json::object();
  };
  std::string answer = rt.block_on(
      edit_tools::run_edit_body(server, "batch_edit", serialize, [] { return std::string("local"); }));
  EXPECT_EQ(answer, "local");
  EXPECT_FALSE(serialized);
}

TEST(DaemonProxy, AForwardedTraceLosesTheRetiredNameNotice) {
  const std::string notice =
      "Deprecation warning: `trace_symbol` is retired; use `get_symbol_context` with `sections=[...]` or "
      "`find_references` instead. Compatibility policy: keep daemon alias through v7.x; planned removal in v8.0.";
  struct Row {
    std::string in, out;
  };
  // The notice is removed only when it opens the text and a blank line follows. In the last row it
  // comes after other text and must stay.
  const Row rows[] = {
      {notice + "\n\nTrace of f\n", "Trace of f\n"},
      {"Trace of f\n", "Trace of f\n"},
      {notice, notice},  // no blank line after it: not the daemon's form
      {"x\n" + notice + "\n\nTrace", "x\n" + notice + "\n\nTrace"},
  };
  for (const Row& row : rows) EXPECT_EQ(read_tools::strip_trace_alias_warning(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace tessarin::tools
