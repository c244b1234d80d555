/*
 * Drives the Governor, which admits tool and sidecar calls, through real coroutines on a
 * multi-threaded runtime. A scenario test starts calls that share a `Call` record with it; `drive`
 * sends the call into the Governor, and admitted work raises `started` and then holds its place
 * until the test raises `release`. The test can so build a known mix of running and waiting calls,
 * read the permit, gate and in-flight counters, and let calls go or abandon them. Because calls
 * progress on other threads, a state has to be polled for with `eventually` before it is relied
 * on. The last two tests use random traffic and plain threads instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.h"
#include "sidecar/governor.h"

using namespace tessarin::sidecar;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = tessarin::runtime;

namespace {

TEST(ClassifyTool, ExactNamesOnly) {
  struct Case {
    const char* name;
    ToolClass cls;
  };
  // A name must match to the byte: a capital letter or a space at either end turns a Heavy name
  // into Light, the class of every name that is not known.
  const Case cases[] = {
      {"batch_edit", ToolClass::Heavy},
      {"index_folder", ToolClass::Heavy},
      {"batch_rename", ToolClass::Heavy},
      {"batch_insert", ToolClass::Heavy},
      {"insert_symbol", ToolClass::Heavy},
      {"delete_symbol", ToolClass::Heavy},
      {"edit_within_symbol", ToolClass::Heavy},
      {"replace_symbol_body", ToolClass::Heavy},
      {"analyze_file_impact", ToolClass::Medium},
      {"sidecar/impact", ToolClass::Medium},
      {"Batch_edit", ToolClass::Light},
      {"batch_edit ", ToolClass::Light},
      {" index_folder", ToolClass::Light},
      {"sidecar/stats", ToolClass::Light},
      {"sidecar/outline", ToolClass::Light},
      {"get_symbol", ToolClass::Light},
      {"", ToolClass::Light},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tool(c.name), c.cls) << "'" << c.name << "'";
  }
  EXPECT_EQ(tool_class_permits(ToolClass::Heavy), 3u);
  EXPECT_EQ(tool_class_name(ToolClass::Medium), "Medium");
}

// The weight and the in-flight count show up only in the queue text. The other kinds ignore them,
// which is why `x` can carry Light and 0 without either being printed, and the 0s wait in `g` is
// not printed either.
TEST(GovernorError, DisplayTexts) {
  GovernorError q{GovernorError::Kind::QueueTimeout, RequestId{7}, "search_text", 15s, ToolClass::Light, 12};
  EXPECT_EQ(q.message(),
            "[req-7] tool 'search_text' timed out waiting for capacity (15s); weight=Light, 12 requests in-flight "
            "\u2014 retry in a moment");
  GovernorError x{GovernorError::Kind::ExecutionTimeout, RequestId{9}, "sidecar/impact", 30s, ToolClass::Light, 0};
  EXPECT_EQ(x.message(),
            "[req-9] tool 'sidecar/impact' execution timed out after 30s \u2014 the operation may still be running "
            "in the background");
  GovernorError g{GovernorError::Kind::WriteGateTimeout, RequestId{8}, "batch_edit", 0s, ToolClass::Heavy, 0};
  EXPECT_EQ(g.message(),
            "[req-8] tool 'batch_edit' timed out waiting for write gate \u2014 a heavy operation is running");
  // A default-constructed error is the shutdown kind, so an error nobody filled in reads as a
  // closed semaphore.
  EXPECT_EQ(GovernorError{}.message(), "governor semaphore closed \u2014 server is shutting down");
  // Durations print as seconds with trailing zeros cut: 250ms gives 0.25s, and 1500ms gives 1.5s
  // rather than 1.500s.
  EXPECT_EQ(format_governor_duration(250ms), "0.25s");
  EXPECT_EQ(format_governor_duration(1500ms), "1.5s");
}

// One request through the Governor as a route makes it, on its own strand
// so that it can be abandoned the way the HTTP layer does.
struct Call {
  explicit Call(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  // The three flags are atomic because the test thread polls or sets them while the strand or a
  // blocking-pool thread works on the other side.
  std::atomic<bool> started{false};  // the work has begun
  std::atomic<bool> release{false};  // lets the work end
  std::atomic<bool> finished{false};
  // Guards `answer` and `error`, which the strand writes and the test thread reads.
  std::mutex mu;
  std::optional<std::string> answer;
  std::optional<GovernorError> error;
  // Written just before `finished` is raised, so a test may read it without the lock once it has
  // seen `finished`.
  bool abandoned = false;
  RequestId id;

  void abandon() {
    // A cancellation signal is not thread-safe, so the emit is posted to the strand the coroutine
    // runs on. The handler holds a bare `this`: the owner must keep the Call alive until it has
    // run, which the tests do by storing each Call in a vector.
    asio::post(strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
  }
};

// Polls about once a millisecond and tests the predicate before the deadline, so a condition that
// already holds succeeds at once. The generous limit is only spent when a test is going to fail.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Work that holds its place until the test lets it go, waiting on timers.
asio::awaitable<std::string> wait_for_release(Admission held, std::shared_ptr<Call> c) {
  // Set before `started`, so whoever sees `started` may read the id.
  c->id = held.id();
  c->started = true;
  while (!c->release) co_await rt::sleep_for(1ms);
  co_return "done";
}

// Blocking work that keeps the admission until its job really ends.
asio::awaitable<std::string> block_until_release(Admission held, std::shared_ptr<Call> c, rt::BlockingPool* pool) {
  // The admission moves into the job itself, not into a coroutine frame. Cancelling the awaiting
  // coroutine therefore cannot release the permits or the gate; they go back when the job object
  // is destroyed.
  auto job = [held = std::move(held), c]() {
    c->started = true;
    while (!c->release) std::this_thread::sleep_for(1ms);
    return std::string("edited");
  };
  return rt::spawn_blocking(*pool, std::move(job));
}

// Takes no admission, since `run_sidecar` is handed a ready awaitable. An asio awaitable starts
// suspended, so `started` stays false until the Governor really awaits it.
asio::awaitable<std::string> sidecar_work(std::shared_ptr<Call> c) {
  c->started = true;
  while (!c->release) co_await rt::sleep_for(1ms);
  co_return "sidecar";
}

// Picks the Governor entry point and the kind of work: timer-based, blocking, or a sidecar
// request.
enum class Form { tool, blocking_tool, sidecar };

// The parameters are taken by value so that the coroutine frame owns them across suspensions; a
// reference to the caller's string could dangle.
asio::awaitable<void> drive(Governor gov, std::string name, Form form, std::shared_ptr<Call> c,
                            rt::BlockingPool* pool) {
  // A placeholder that one of the branches below overwrites.
  tessarin::Result<std::string, GovernorError> r = GovernorError{};
  if (form == Form::sidecar) {
    r = co_await gov.run_sidecar(name, sidecar_work(c));
  } else if (form == Form::blocking_tool) {
    // A plain lambda that calls a separate function, not a coroutine itself: a coroutine lambda
    // would read its captures from the closure, which may be gone by the time it resumes.
    auto work = [c, pool](Admission a) { return block_until_release(std::move(a), c, pool); };
    r = co_await gov.run_tool(name, std::move(work));
  } else {
    auto work = [c](Admission a) { return wait_for_release(std::move(a), c); };
    r = co_await gov.run_tool(name, std::move(work));
  }
  // Reached only when the Governor answered. Exactly one of `answer` and `error` is then set; a
  // cancelled await leaves by exception and sets neither.
  std::lock_guard lock(c->mu);
  if (r) {
    c->answer = *r;
  } else {
    c->error = r.error();
  }
}

class GovernorScenario : public ::testing::Test {
 protected:
  // Room for 16 permits, with both limits at 300ms: long enough to inspect a queue, short enough
  // to let a timeout happen in a test.
  GovernorScenario() : gov_(16, 300ms, 300ms) {}
  // Lets all work end and waits for the completion handlers before the runtime stops. Without the
  // release, calls still holding a place after a failed assertion would keep polling.
  ~GovernorScenario() override {
    for (auto& c : calls_) c->release = true;
    eventually([this] {
      for (auto& c : calls_)
        if (!c->finished) return false;
      return true;
    });
    runtime_.stop();
  }

  std::shared_ptr<Call> start(const std::string& name, Form form = Form::tool) {
    auto c = std::make_shared<Call>(runtime_.executor());
    calls_.push_back(c);
    // The completion handler runs once however the call ends, whether answered, refused or
    // cancelled. A non-null exception is what marks a call as abandoned.
    asio::co_spawn(c->strand, drive(gov_, name, form, c, &runtime_.blocking()),
                   asio::bind_cancellation_slot(c->cancel.slot(), [c](std::exception_ptr e) {
                     std::lock_guard lock(c->mu);
                     c->abandoned = e != nullptr;
                     // Must stay last: it publishes what was written before it to the polling test
                     // thread.
                     c->finished = true;
                   }));
    return c;
  }
  // Starts the call and waits until it runs (or fails to).
  std::shared_ptr<Call> running(const std::string& name, Form form = Form::tool) {
    auto c = start(name, form);
    // Also stops on `finished`, so a refused call fails the next check at once instead of using up
    // the ten seconds.
    EXPECT_TRUE(eventually([&] { return c->started || c->finished; }));
    EXPECT_TRUE(c->started) << name;
    return c;
  }
  // The in-flight count covers running calls as well as waiting ones, so `n` must include both.
  void wait_queued(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return gov_.in_flight_count() == n; })) << gov_.in_flight_count();
  }
  static std::optional<GovernorError> error_of(Call& c) {
    std::lock_guard lock(c.mu);
    return c.error;
  }
  // Also suits a call that still waits: it finds `release` already raised when its work begins.
  void finish(Call& c) {
    c.release = true;
    EXPECT_TRUE(eventually([&] { return c.finished.load(); }));
  }
  // Looks at the permits and the write gate only; a test that uses the load gate checks that one
  // itself.
  void expect_idle() {
    EXPECT_TRUE(eventually([&] { return gov_.permits().available() == 16 && gov_.write_gate().is_free(); }));
    EXPECT_EQ(gov_.in_flight_count(), 0u);
  }

  // Declared first so that it is destroyed last, after the calls whose strands were made from its
  // executor.
  rt::Runtime runtime_{4};
  Governor gov_;
  std::vector<std::shared_ptr<Call>> calls_;
};

TEST_F(GovernorScenario, SixteenLightRunAndTheSeventeenthTimesOutWithoutCountingItself) {
  std::vector<std::shared_ptr<Call>> light;
  // Starting them one after another gives them ids 1 to 16, so the late call is number 17. The 16
  // it reports leaves out the late call itself.
  for (int i = 0; i < 16; ++i) light.push_back(running("search_text"));
  auto late = start("search_text");
  ASSERT_TRUE(eventually([&] { return late->finished.load(); }));
  EXPECT_FALSE(late->started);
  auto e = error_of(*late);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, GovernorError::Kind::QueueTimeout);
  EXPECT_EQ(e->in_flight, 16u);
  EXPECT_EQ(e->request_id.value, 17u);
  EXPECT_EQ(e->message(), "[req-17] tool 'search_text' timed out waiting for capacity (0.3s); weight=Light, 16 "
                          "requests in-flight \u2014 retry in a moment");
  for (auto& c : light) finish(*c);
  expect_idle();
}

TEST_F(GovernorScenario, FiveHeavyRunOneAtATimeAndLeaveRoomForOneLight) {
  auto first = running("batch_edit");
  for (int i = 0; i < 4; ++i) start("batch_edit");
  // Five Heavy calls at 3 permits take 15 of 16, whether they run or wait at the gate. The permits
  // are polled separately because a call is counted in flight before it takes them.
  wait_queued(5);
  EXPECT_TRUE(eventually([&] { return gov_.permits().available() == 1; }));
  auto light1 = start("get_symbol");  // its permit is the last one; the gate is held
  auto light2 = start("get_symbol");  // no permit left
  wait_queued(7);
  // Counted in flight before it reaches the permits' queue.
  EXPECT_TRUE(eventually([&] { return gov_.permits().waiting() == 1u; })) << gov_.permits().waiting();
  EXPECT_EQ(gov_.permits().available(), 0u);
  EXPECT_FALSE(light1->started);
  int heavy_started = 0;
  // Goes over all seven calls, so a total of 1 also shows that neither Light call has started.
  for (auto& c : calls_) heavy_started += c->started ? 1 : 0;
  EXPECT_EQ(heavy_started, 1);
  finish(*first);
}

TEST_F(GovernorScenario, LightArrivingBehindAWaitingHeavyWaitsAlthoughPermitsAreFree) {
  auto reader = running("search_symbols");
  auto heavy = start("replace_symbol_body");
  // A Heavy call waiting at the gate already holds its 3 permits.
  ASSERT_TRUE(eventually([&] { return gov_.write_gate().waiting() == 1; }));
  auto later = start("search_symbols");
  wait_queued(3);
  // Gives a wrongly admitted call time to show itself while staying well below the 300ms after
  // which waiters give up.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(later->started);
  // Reader 1, Heavy 3 and later reader 1 leave 16 - 5 = 11. The bound is not exact because the
  // last call may not have taken its permit yet, which gives 12.
  EXPECT_GE(gov_.permits().available(), 11u);
  finish(*reader);
  ASSERT_TRUE(eventually([&] { return heavy->started.load(); }));
  EXPECT_FALSE(later->started);
  finish(*heavy);
  ASSERT_TRUE(eventually([&] { return later->started.load(); }));
  finish(*later);
  expect_idle();
}

TEST_F(GovernorScenario, HeavyTimesOutAtTheGateWhileAnotherHeavyRuns) {
  auto running_edit = running("batch_edit");
  auto second = start("batch_edit");
  ASSERT_TRUE(eventually([&] { return second->finished.load(); }));
  auto e = error_of(*second);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, GovernorError::Kind::WriteGateTimeout);
  EXPECT_EQ(e->tool, "batch_edit");
  // 16 less the 3 of the edit that still runs.
  EXPECT_EQ(gov_.permits().available(), 13u);  // its permits went back
  finish(*running_edit);
  expect_idle();
}

// A load runs beside reads and edits, which neither wait for it nor make it
// wait; a second load waits for the first and times out at its gate.
TEST_F(GovernorScenario, ALoadRunsBesideReadsAndEditsAndLoadsRunOneAtATime) {
  // The load holds the load gate and not the write gate, which is why a read and an edit can start
  // while it is still held.
  auto load = running("index_folder", Form::blocking_tool);
  EXPECT_FALSE(gov_.write_gate().held_exclusive());
  EXPECT_TRUE(gov_.load_gate().held_exclusive());
  auto read = running("search_text");
  finish(*read);
  auto edit = running("replace_symbol_body");
  EXPECT_TRUE(gov_.write_gate().held_exclusive());
  auto second = start("index_folder");
  ASSERT_TRUE(eventually([&] { return second->finished.load(); }));
  auto e = error_of(*second);
  ASSERT_TRUE(e);
  // The load gate has no error kind of its own; the tool name tells which gate was meant.
  EXPECT_EQ(e->kind, GovernorError::Kind::WriteGateTimeout);
  EXPECT_EQ(e->tool, "index_folder");
  finish(*edit);
  // An edit that waits for readers does not hold a load back either.
  auto reader = running("get_symbol");
  auto waiting_edit = start("batch_edit");
  ASSERT_TRUE(eventually([&] { return gov_.write_gate().waiting() == 1; }));
  // The first load must end before the next one starts, or the next would wait at the load gate.
  // The edit stays queued behind the reader meanwhile.
  load->release = true;
  ASSERT_TRUE(eventually([&] { return load->finished.load(); }));
  auto next_load = running("index_folder");
  finish(*next_load);
  finish(*reader);
  finish(*waiting_edit);
  expect_idle();
  EXPECT_TRUE(gov_.load_gate().is_free());
}

TEST_F(GovernorScenario, ExecutionTimeoutGivesEverythingBack) {
  // Never released, so only the execution limit can end it.
  auto slow = start("sidecar/impact", Form::sidecar);
  ASSERT_TRUE(eventually([&] { return slow->finished.load(); }));
  auto e = error_of(*slow);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, GovernorError::Kind::ExecutionTimeout);
  EXPECT_EQ(e->message(), "[req-1] tool 'sidecar/impact' execution timed out after 0.3s \u2014 the operation may "
                          "still be running in the background");
  expect_idle();
  auto quick = start("sidecar/stats", Form::sidecar);
  // Raised straight away, so this call ends within the limit and shows that the timeout left
  // nothing behind.
  quick->release = true;
  ASSERT_TRUE(eventually([&] { return quick->finished.load(); }));
  std::lock_guard lock(quick->mu);
  EXPECT_EQ(quick->answer, "sidecar");
}

TEST_F(GovernorScenario, AbandonedWaitersLeaveAtOnceAndAreNotCounted) {
  auto edit = running("batch_edit");
  std::vector<std::shared_ptr<Call>> gone;
  for (int i = 0; i < 5; ++i) gone.push_back(start("get_symbol"));  // wait at the gate
  for (int i = 0; i < 5; ++i) gone.push_back(start("batch_insert"));  // 2 at the gate, 3 for permits
  // One running edit plus ten waiters. Of the 13 permits left, the five Light calls take 5 and two
  // batch_insert calls take 6; the remaining 2 are too few for the other three.
  wait_queued(11);
  for (auto& c : gone) c->abandon();
  ASSERT_TRUE(eventually([&] {
    for (auto& c : gone)
      if (!c->finished) return false;
    return true;
  }));
  EXPECT_EQ(gov_.in_flight_count(), 1u);
  // The eight permits and more held at the gate are back, leaving only the edit's 3 in use.
  EXPECT_EQ(gov_.permits().available(), 13u);
  for (auto& c : gone) EXPECT_TRUE(c->abandoned);
  finish(*edit);
  expect_idle();
  // A later refusal counts only the requests really there: fifteen running.
  for (int i = 0; i < 15; ++i) running("get_symbol");
  // Fifteen Light calls leave one permit, which is not enough for a Medium call, so it has to time
  // out in the queue.
  auto probe = start("analyze_file_impact");
  ASSERT_TRUE(eventually([&] { return probe->finished.load(); }));
  auto e = error_of(*probe);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, GovernorError::Kind::QueueTimeout);
  EXPECT_EQ(e->weight, ToolClass::Medium);
  EXPECT_EQ(e->in_flight, 15u);
}

// The caller of a running blocking edit goes away: the edit keeps the gate
// and its permits until its job ends, so the next heavy call cannot overlap.
TEST_F(GovernorScenario, LeftoverBlockingWorkKeepsItsPlaceAfterTheCallerLeft) {
  auto edit = running("batch_edit", Form::blocking_tool);
  edit->abandon();
  // This is the end of the caller's coroutine only; the job still runs on its pool thread.
  ASSERT_TRUE(eventually([&] { return edit->finished.load(); }));
  EXPECT_TRUE(edit->abandoned);
  EXPECT_TRUE(gov_.write_gate().held_exclusive());
  EXPECT_EQ(gov_.in_flight_count(), 1u);
  auto next = start("batch_edit");
  // Far below the 300ms limit, so `next` is still waiting and has not been refused.
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(next->started);
  edit->release = true;  // the job really ends now
  ASSERT_TRUE(eventually([&] { return next->started.load(); }));
  finish(*next);
  expect_idle();
}

TEST_F(GovernorScenario, ClosedPoolRefusesWithTheShutdownText) {
  auto edit = running("batch_edit");
  for (int i = 0; i < 5; ++i) start("batch_edit");
  // Five edits take 15 permits and the sixth has to queue, so the pool is closed with work both
  // running and waiting.
  wait_queued(6);
  gov_.close();
  auto late = start("get_symbol");
  ASSERT_TRUE(eventually([&] { return late->finished.load(); }));
  auto e = error_of(*late);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, GovernorError::Kind::SemaphoreClosed);
  finish(*edit);
}

// Random traffic through the Governor on several threads: the permits in use
// never pass 16, a heavy request never runs beside another request, and
// everything is given back at the end.
TEST(GovernorModel, RandomTrafficKeepsTheBounds) {
  rt::Runtime runtime(4);
  Governor gov(16, 20ms, 50ms);
  // A count kept independently of the Governor by the admitted work itself, so that the bounds are
  // not checked against the Governor's own figures.
  struct Tally {
    std::mutex mu;
    std::size_t permits = 0;
    std::size_t running = 0;
    bool heavy_running = false;
    bool violated = false;
  };
  auto tally = std::make_shared<Tally>();
  struct Traffic {
    // A static function with by-value parameters, so the coroutine frame owns the admission, the
    // tally and the delay.
    static asio::awaitable<std::string> work(Admission a, std::shared_ptr<Tally> t, std::chrono::microseconds d) {
      {
        std::lock_guard lock(t->mu);
        bool heavy = a.cls() == ToolClass::Heavy;
        // Judged before this call adds itself: any running Heavy call, or a Heavy call arriving
        // while at least one other runs, breaks the rule.
        if (t->heavy_running || (heavy && t->running > 0)) t->violated = true;
        t->permits += tool_class_permits(a.cls());
        t->running += 1;
        t->heavy_running = t->heavy_running || heavy;
        if (t->permits > 16) t->violated = true;
      }
      struct Out {
        std::shared_ptr<Tally> t;
        ToolClass c;
        // Runs on a normal end and also when cancellation unwinds the frame. As a local it is
        // destroyed before the parameter `a`, so the tally drops before the Governor can admit a
        // successor; the other way round, correct behaviour could be recorded as a violation.
        ~Out() {
          std::lock_guard lock(t->mu);
          t->permits -= tool_class_permits(c);
          t->running -= 1;
          if (c == ToolClass::Heavy) t->heavy_running = false;
        }
      } out{t, a.cls()};
      co_await rt::sleep_for(d);
      co_return "ok";
    }
    static asio::awaitable<void> call(Governor g, std::string name, std::shared_ptr<Tally> t,
                                      std::chrono::microseconds d) {
      auto w = [t, d](Admission a) { return work(std::move(a), t, d); };
      auto r = co_await g.run_tool(name, std::move(w));
      (void)r;
    }
  };
  // index_folder is left out on purpose of the rule checked here: it is Heavy but runs beside
  // reads and edits, which the tally would count as a violation.
  const char* names[] = {"get_symbol", "search_text", "analyze_file_impact", "batch_edit", "sidecar/impact"};
  // The fixed seed repeats names, delays and abandonments; the interleaving of threads still
  // varies from run to run.
  std::mt19937 rng(7);
  constexpr int kCalls = 600;
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto c = std::make_shared<Call>(runtime.executor());
    calls.push_back(c);
    std::string name = names[rng() % 5];
    auto d = std::chrono::microseconds(100 + rng() % 900);
    // The handler refers to the local `done`, which is sound only because the test waits for all
    // 600 completions before leaving in the normal case.
    asio::co_spawn(c->strand, Traffic::call(gov, name, tally, d),
                   asio::bind_cancellation_slot(c->cancel.slot(), [&done](std::exception_ptr) { ++done; }));
    // About one call in six is abandoned right after its start, so it may be hit before admission,
    // in a queue or at work.
    if (rng() % 6 == 0) c->abandon();
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kCalls; }, 60s));
  EXPECT_FALSE(tally->violated);
  EXPECT_EQ(gov.in_flight_count(), 0u);
  EXPECT_EQ(gov.permits().available(), 16u);
  EXPECT_TRUE(gov.write_gate().is_free());
  runtime.stop();
}

TEST(GovernorIds, UniqueAcrossThreadsStartingAtOne) {
  Governor gov;
  EXPECT_EQ(gov.next_request_id().display(), "req-1");
  Governor copy = gov;  // copies share the counter
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint64_t> seen{1};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint64_t> mine;
      // Odd threads draw from the copy and even ones from the original, so separate counters would
      // give duplicates. Ids are gathered locally, since locking for each one would keep the
      // threads from colliding.
      for (int i = 0; i < 1000; ++i) mine.push_back((t % 2 ? copy : gov).next_request_id().value);
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  // One id drawn up front plus 8 × 1000. A size and a maximum of 8001 together rule out both
  // duplicates and gaps.
  EXPECT_EQ(seen.size(), 8001u);
  EXPECT_EQ(*seen.rbegin(), 8001u);
}

}  // namespace
