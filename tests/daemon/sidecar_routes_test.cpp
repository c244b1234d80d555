// The daemon's session-scoped sidecar paths through its own router on a
// small loaded project: the order of the checks, the answers against the
// local bodies, counters shared by a project's sessions, and the Governor's
// 504s (small bounds here).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "daemon/registry.h"
#include "daemon/routes.h"
#include "daemon/sidecar_routes.h"
#include "http/router.h"
#include "runtime/runtime.h"
#include "sidecar/handlers/endpoints.h"
#include "support/support.h"

namespace tessarin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The token the daemon state is built with, and the one get() sends unless a test passes another.
const std::string kToken = "secret-token";

// Requests skip the network: get() matches a path in the router and runs the handler on rt_. The
// two sessions belong to one project, so a test can change something through one and look for it
// through the other.
class DaemonSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two sources hold three functions (alpha, beta and main). The health test expects
    // exactly file_count 2 and symbol_count 3, so a file or function added here changes that
    // answer.
    tmp_.write("proj/src/lib.rs", "pub fn alpha() -> u32 {\n    beta()\n}\n\npub fn beta() -> u32 {\n    2\n}\n");
    tmp_.write("proj/src/main.rs", "fn main() {\n    beta();\n}\n");
    root_ = fs::canonical(tmp_.path() / "proj");
    state_ = new_daemon_state({"test", "unknown"}, kToken);
    auto record = open_project(root_);
    ASSERT_TRUE(record.ok()) << record.error().full_message();
    // Copied out now, because the record is moved into the map below and must not be read after
    // that.
    project_id_ = (*record)->project_id;
    {
      // The exclusive lock covers only the insert and is gone before the sessions are registered
      // on the same state.
      std::unique_lock lock(state_->projects.mu);
      insert_project(state_->projects.map, project_id_, std::move(*record));
    }
    for (std::string* id : {&first_, &second_}) {
      auto s = register_session(*state_, project_id_, "test", std::nullopt);
      ASSERT_TRUE(s.ok());
      *id = s->session_id;
    }
    // The last test replaces state_->governor after this point, so it relies on the handlers
    // reading the governor from the shared state at request time.
    router_ = build_daemon_router(state_);
  }

  http::Reply get(const std::string& session, const std::string& tail, const std::string& query = "",
                  const std::string& token = kToken, http::Method method = http::Method::get) {
    const std::string path = "/v1/sessions/" + session + "/sidecar/" + tail;
    const http::Match m = router_->match(method, path);
    // A refusal from the router is already a finished reply. m.route is used only past this point,
    // for a path and method that matched.
    if (m.refusal) return *m.refusal;
    http::Request req;
    req.method = method;
    req.path = path;
    req.query = query;
    // The question mark is added only when there is a query: tail "outline" with "path=src/lib.rs"
    // ends in /sidecar/outline?path=src/lib.rs.
    req.target = path + (query.empty() ? "" : "?" + query);
    req.params = m.params;
    // An empty token leaves the header out, so a missing token and a wrong one can be tested
    // apart.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    return rt_.block_on(m.route->handler(std::move(req)));
  }

  // The local bodies on the same project objects, for comparison.
  sidecar::SidecarContext local() {
    // Needs first_ to be registered. The project's objects are the same for second_, so the result
    // also serves to check answers given to that session.
    auto ctx = resolve_session_context(*state_, first_);
    sidecar::SidecarContext c;
    c.repo_root = ctx->canonical_root;
    c.index = ctx->index;
    c.token_stats = ctx->token_stats;
    c.symbol_snapshot_cache = ctx->sidecar_cache;
    return c;
  }

  // Declared first and so destroyed last, after the router, the state and the temp folder.
  runtime::Runtime rt_{2};
  testkit::TempDir tmp_;
  fs::path root_;
  SharedDaemonState state_;
  std::string project_id_, first_, second_;
  std::shared_ptr<http::Router> router_;
};

// The rows break several checks at once, and the status shows which one ran first. The first row
// has no path, no token and an unknown session, yet answers 400, so the query is checked before
// the other two.
TEST_F(DaemonSidecar, QueryThenTokenThenSession) {
  const std::string pre = "Failed to deserialize query string: ";
  struct Row {
    std::string session, tail, query, token;
    unsigned status;
    std::string body;
  };
  const Row rows[] = {
      // The query first, even without a token or a session.
      {"x", "outline", "", "", 400, pre + "missing field `path`"},
      {"x", "workflows/source-read", "path=a&path=b", "wrong", 400, pre + "duplicate field `path`"},
      {"x", "impact", "path=a.rs&new_file=TRUE", "", 400, pre + "provided string was not `true` or `false`"},
      {"x", "prompt-context", "txt=a", "", 400, pre + "missing field `text`"},
      {"x", "symbol-context", "", "", 400, pre + "missing field `name`"},
      // Then the token, then the session.
      {"x", "outline", "path=src/lib.rs", "", 401, ""},
      {"x", "stats", "", "wrong", 401, ""},
      {first_, "health", "", "", 401, ""},
      {"x", "stats", "", kToken, 404, ""},
      {"x", "repo-map", "anything=1", kToken, 404, ""},
      // Paths the table does not hold.
      {first_, "workflows/health", "", kToken, 404, ""},
      {first_, "workflows/stats", "", kToken, 404, ""},
  };
  // Taken before the refused requests and compared after them: the same handle means no new index
  // was published in between.
  const auto before = live_index::load_live_index(*local().index);
  for (const Row& r : rows) {
    const http::Reply a = get(r.session, r.tail, r.query, r.token);
    EXPECT_EQ(a.status, r.status) << r.tail << "?" << r.query;
    EXPECT_EQ(a.body, r.body) << r.tail << "?" << r.query;
    // An empty body must come without a content type, and only the 400 rows have text.
    EXPECT_EQ(a.content_type, r.body.empty() ? "" : "text/plain; charset=utf-8") << r.tail;
  }
  // Session and token are both good here, so the method alone is what gets refused.
  EXPECT_EQ(get(first_, "stats", "", kToken, http::Method::post).status, 405u);
  // A refused request changes nothing and does not touch the session's last-seen time.
  EXPECT_EQ(live_index::load_live_index(*local().index), before);
  std::uint64_t seen = 0;
  {
    // The scope drops the lock before the next get(), whose handler runs on the same state.
    std::shared_lock lock(state_->sessions.mu);
    seen = state_->sessions.map.at(first_)->last_seen_ms.load();
  }
  // The two readings of last_seen_ms stand on either side of this answered request, so it must
  // leave the time as it was.
  EXPECT_EQ(get(first_, "stats").status, 200u);
  std::shared_lock lock(state_->sessions.mu);
  EXPECT_EQ(state_->sessions.map.at(first_)->last_seen_ms.load(), seen);
}

TEST_F(DaemonSidecar, AnswersAsTheLocalBodiesAndSessionsShareCounters) {
  // Each text path against the local body on the same objects; the reads
  // count into the project's counters, whichever session made them.
  struct Row {
    std::string tail, query;
    // Takes the raw query string, so the route and the local body start from the same text, for
    // example "name=beta".
    sidecar::SidecarAnswer (*local)(const sidecar::SidecarContext&, std::string_view);
  };
  // The workflows/ paths are paired with the same local bodies as the plain ones. A missing file
  // and a blank text (a plus sign is a space in form encoding) are included, so unusual answers
  // are compared as well.
  const Row rows[] = {
      {"outline", "path=src/lib.rs", sidecar::answer_outline},
      {"workflows/source-read", "path=src/lib.rs", sidecar::answer_outline},
      {"outline", "path=src/none.rs", sidecar::answer_outline},
      {"symbol-context", "name=beta", sidecar::answer_symbol_context},
      {"workflows/search-hit-expansion", "name=beta", sidecar::answer_symbol_context},
      {"prompt-context", "text=zzzz", sidecar::answer_prompt_context},
      {"workflows/prompt-context", "text=what+is+src/lib.rs", sidecar::answer_prompt_context},
      {"prompt-context", "text=+", sidecar::answer_prompt_context},
  };
  for (const Row& r : rows) {
    // Asked through second_ while local() resolves first_, so equal answers also show that the
    // session makes no difference.
    const http::Reply a = get(second_, r.tail, r.query);
    const sidecar::SidecarAnswer want = r.local(local(), r.query);
    EXPECT_EQ(a.status, static_cast<unsigned>(want.status)) << r.tail;
    EXPECT_EQ(a.body, want.body) << r.tail;
    EXPECT_EQ(a.content_type, want.content_type) << r.tail;
  }
  EXPECT_EQ(get(first_, "repo-map").body, sidecar::answer_repo_map(local()).body);
  EXPECT_EQ(get(first_, "workflows/repo-start", "x=1").body, sidecar::answer_repo_map(local()).body);
  const http::Reply health = get(first_, "health");
  EXPECT_EQ(health.content_type, "application/json");
  // Only the start is compared, since the uptime that follows varies from run to run.
  EXPECT_TRUE(health.body.starts_with(R"({"file_count":2,"symbol_count":3,"index_state":"Ready","uptime_secs":)"))
      << health.body;

  // Impact through one session: the new file's empty baseline is the
  // project's cache, so the other session sees every symbol added.
  tmp_.write("proj/src/extra.py", "def extra():\n    return 1\n");
  EXPECT_EQ(get(first_, "impact", "path=src/extra.py").body,
            "Language: Python\nSymbols: 1 fn\n[Indexed, 0 callers yet]");
  // The first impact already indexed extra, but the answer below still lists it as added beside
  // more, because the comparison is against the empty baseline and not against the last indexed
  // content.
  tmp_.write("proj/src/extra.py", "def extra():\n    return 1\n\ndef more():\n    pass\n");
  EXPECT_TRUE(
      get(second_, "workflows/post-edit-impact", "path=src/extra.py")
          .body.starts_with("\xE2\x94\x80\xE2\x94\x80 Impact: src/extra.py \xE2\x94\x80\xE2\x94\x80\nStatus: changed "
                            "on disk since last index\n  [Added]   fn extra\n  [Added]   fn more"));
  EXPECT_EQ(get(first_, "impact", "path=../out.rs&new_file=true").status, 400u);
  EXPECT_EQ(get(first_, "impact", "path=notes.txt").status, 500u);
  const http::Reply one = get(first_, "stats");
  EXPECT_EQ(one.content_type, "application/json");
  // Three reads in a row, through both sessions and locally, must give the same text, so reading
  // the stats may not change them.
  EXPECT_EQ(one.body, get(second_, "stats").body);
  EXPECT_EQ(one.body, sidecar::answer_stats(local()).body);
  // Four impact calls were made above, two of them refused or failed, and the totals are one write
  // and one edit. The comma in the search text keeps a count such as 12 from passing as 1.
  EXPECT_NE(one.body.find(R"("write_fires":1,)"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find(R"("edit_fires":1,)"), std::string::npos) << one.body;
}

TEST_F(DaemonSidecar, AHeldGateOrALongBodyAnswers504AndAFailedTask500) {
  // A heavy editing call holds the write gate: the wait for it times out.
  state_->governor = sidecar::Governor(16, 200ms, 30s);
  {
    // A failed admission becomes an empty one, which the check on held() below is there to catch.
    auto admit = [](sidecar::Governor g) -> boost::asio::awaitable<sidecar::Admission> {
      auto r = co_await g.admit("batch_edit");
      co_return r ? std::move(*r) : sidecar::Admission();
    };
    // The governor is passed as a copy, yet the request below is blocked, so copies must share one
    // gate. The admission is kept until the block ends.
    sidecar::Admission held = rt_.block_on(admit(state_->governor));
    ASSERT_TRUE(held.held());
    const http::Reply a = get(first_, "health");
    EXPECT_EQ(a.status, 504u);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.content_type, "");
  }
  // Same governor and same request: leaving the block released the gate.
  EXPECT_EQ(get(first_, "health").status, 200u);

  // An impact longer than the execution bound: 504 at once, and its work
  // runs on to its end, counted.
  std::string big;
  // 3000 functions give the impact enough work to outlast a 1 ms bound.
  for (int i = 0; i < 3000; ++i) big += "pub fn f" + std::to_string(i) + "(x: u32) -> u32 {\n    x + 1\n}\n\n";
  tmp_.write("proj/src/big.rs", big);
  // The bounds are now the other way round, so the 504 comes from the execution time and not from
  // the wait.
  state_->governor = sidecar::Governor(16, 15s, 1ms);
  const http::Reply late = get(first_, "impact", "path=src/big.rs&new_file=true");
  EXPECT_EQ(late.status, 504u);
  EXPECT_EQ(late.body, "");
  // Default bounds again, so the stats requests below are not cut off after 1 ms.
  state_->governor = sidecar::Governor();
  std::string stats;
  // The late work has no handle to wait on, so its count is polled: up to 600 rounds of 50 ms,
  // about 30 seconds of sleep.
  for (int i = 0; i < 600; ++i) {
    stats = get(second_, "stats").body;
    if (stats.find(R"("write_fires":1,)") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(stats.find(R"("write_fires":1,)"), std::string::npos) << stats;
  // The count alone would not show that the abandoned request also published its result in the
  // index.
  EXPECT_NE(live_index::load_live_index(*local().index)->file("src/big.rs"), nullptr);

  // A body that throws is a failed task.
  sidecar::SidecarRoutesState s{local(), nullptr};
  // Called directly, without the router. The exception must turn into an empty 500 answer and not
  // come out of block_on.
  const sidecar::SidecarAnswer failed = rt_.block_on(run_sidecar_body(
      &rt_.blocking(), s, [](const sidecar::SidecarRoutesState&, runtime::BlockingPool*) -> sidecar::SidecarAnswer {
        throw std::runtime_error("boom");
      }));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.content_type, "");
}

}  // namespace
}  // namespace tessarin::daemon
