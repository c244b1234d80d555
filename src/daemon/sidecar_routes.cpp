/*
 * Answers GET queries about a session's project from the state the daemon already holds for that
 * session. add_sidecar_routes pairs a query reader with an answer function, and the two are joined
 * into a Prepare that yields a SidecarBody, a closure still waiting for its state. For each
 * request, protected_route runs the Prepare and the token check, then the handler finds the
 * session and hands the body to the governor. The body itself runs as a job on the blocking pool,
 * or in place when there is none.
 */
#include "daemon/sidecar_routes.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "daemon/registry.h"
#include "daemon/routes.h"
#include "sidecar/handlers/endpoints.h"
#include "sidecar/handlers/impact_endpoint.h"
#include "sidecar/handlers/prompt_context.h"
#include "sidecar/handlers/queries.h"

namespace tessarin::daemon {

namespace asio = boost::asio;
namespace th = tools::handlers;
using sidecar::SidecarAnswer;
using sidecar::SidecarRoutesState;

namespace {

// Reads the request's query into a body, or refuses it with 400.
using Prepare = std::function<Result<SidecarBody, http::Reply>(const http::Request&)>;

// Callers name Query and the other two types are deduced. The reader returns a variant holding
// either that Query or a QueryRefusal.
template <typename Query, typename Read, typename Answer>
Prepare with_query(Read read, Answer answer) {
  return [read, answer](const http::Request& req) -> Result<SidecarBody, http::Reply> {
    auto q = read(req.query);
    if (auto* r = std::get_if<sidecar::QueryRefusal>(&q)) return sidecar::to_http_reply(sidecar::refused(*r));
    // The body owns its parsed query because it may still be running after the handler has
    // answered 504 and the request is gone.
    return SidecarBody(
        [query = std::get<Query>(std::move(q)), answer](const SidecarRoutesState& s, runtime::BlockingPool* pool) {
          return answer(s, query, pool);
        });
  };
}

// The stored body is copied for each request, so one Prepare serves many requests at once. The
// request is not looked at, so this step never refuses.
Prepare without_query(SidecarBody body) {
  return [body = std::move(body)](const http::Request&) -> Result<SidecarBody, http::Reply> { return body; };
}

// The answers work from s.context; builds is kept beside it for the health answer, the one body
// here that reads it.
SidecarRoutesState state_of(const SessionContext& session) {
  SidecarRoutesState s;
  s.context.repo_root = session.canonical_root;
  s.context.index = session.index;
  s.context.token_stats = session.token_stats;
  s.context.symbol_snapshot_cache = session.sidecar_cache;
  s.builds = session.server.index;
  return s;
}

http::Handler sidecar_route(const SharedDaemonState& state, std::string name, Prepare prepare) {
  return protected_route<SidecarBody>(
      state, AuthRefusal::empty, std::move(prepare),
      [name = std::move(name)](SharedDaemonState st, http::Request req,
                               SidecarBody body) -> asio::awaitable<http::Reply> {
        // A missing path parameter becomes an empty id and goes through the same lookup as any
        // other. The lookup runs after the token check, so a caller without the token gets 401
        // whether or not the session exists.
        const std::string* id = req.param("session_id");
        std::optional<SessionContext> session = resolve_session_context(*st, id ? *id : std::string());
        if (!session) co_return http::Reply::status_only(404);
        runtime::Runtime* rt = runtime::current();
        // Calling run_sidecar_body only creates the awaitable. An asio awaitable does not start
        // until it is awaited, so the governor decides when the work begins.
        auto done = co_await st->governor.run_sidecar(
            name, run_sidecar_body(rt ? &rt->blocking() : nullptr, state_of(*session), std::move(body)));
        // An empty result means the governor gave up on the body, which is told apart from a body
        // that failed: that one arrives here as an answer with status 500.
        if (!done) co_return http::Reply::status_only(504);
        co_return sidecar::to_http_reply(std::move(*done));
      });
}

}  // namespace

// State and body are taken by value so that the coroutine frame holds them until they are moved
// into the job.
asio::awaitable<SidecarAnswer> run_sidecar_body(runtime::BlockingPool* pool, SidecarRoutesState state,
                                                SidecarBody body) {
  // The job owns its copies: past the execution timeout it runs on alone.
  auto job = [state = std::move(state), body = std::move(body), pool]() -> SidecarAnswer {
    // An exception becomes an ordinary 500 answer here, so it does not travel through the pool and
    // the governor.
    try {
      return body(state, pool);
    } catch (...) {
      return SidecarAnswer::bare(500);
    }
  };
  // Without a pool the job runs on the calling thread and blocks it until the answer is ready.
  if (pool == nullptr) co_return job();
  co_return co_await runtime::spawn_blocking(*pool, std::move(job));
}

// Registers seven endpoints on twelve paths: health and stats have one each, the other five also
// have a workflows path.
void add_sidecar_routes(http::Router& router, const SharedDaemonState& state) {
  using sidecar::PromptContextQuery;
  const auto add = [&](std::initializer_list<const char*> tails, std::string name, const Prepare& prepare) {
    // One handler serves all tails of an endpoint, so the governor sees the same name for each.
    // For outline the paths end in /sidecar/outline and /sidecar/workflows/source-read. The
    // doubled braces in the format text leave a literal {session_id} for the router to match.
    const http::Handler handler = sidecar_route(state, std::move(name), prepare);
    for (const char* tail : tails)
      router.add(http::Method::get, fmt::format("/v1/sessions/{{session_id}}/sidecar/{}", tail), handler);
  };
  // The clock is read when the body runs, not when the route is added, so each request gets the
  // current time.
  add({"health"}, "sidecar/health", without_query([](const SidecarRoutesState& s, runtime::BlockingPool*) {
        return sidecar::answer_health(s.context, s.builds.get(), std::chrono::system_clock::now());
      }));
  add({"outline", "workflows/source-read"}, "sidecar/outline",
      with_query<th::OutlineQuery>(sidecar::deserialize_outline_query,
                                   [](const SidecarRoutesState& s, const th::OutlineQuery& q, runtime::BlockingPool*) {
                                     return sidecar::answer_outline(s.context, q);
                                   }));
  // The only answer here that is a coroutine and the only one given the pool. Its own pool thread
  // stays occupied until it finishes.
  add({"impact", "workflows/post-edit-impact"}, "sidecar/impact",
      with_query<th::ImpactQuery>(
          sidecar::deserialize_impact_query,
          [](const SidecarRoutesState& s, const th::ImpactQuery& q, runtime::BlockingPool* pool) {
            // A pool thread: the runtime drives the coroutine while this thread waits.
            return runtime::current()->block_on(sidecar::answer_impact(s.context, q, pool));
          }));
  add({"symbol-context", "workflows/search-hit-expansion"}, "sidecar/symbol-context",
      with_query<th::SymbolContextQuery>(
          sidecar::deserialize_symbol_context_query,
          [](const SidecarRoutesState& s, const th::SymbolContextQuery& q, runtime::BlockingPool*) {
            return sidecar::answer_symbol_context(s.context, q);
          }));
  // Query parameters sent to this route are ignored, not refused.
  add({"repo-map", "workflows/repo-start"}, "sidecar/repo-map",
      without_query(
          [](const SidecarRoutesState& s, runtime::BlockingPool*) { return sidecar::answer_repo_map(s.context); }));
  add({"prompt-context", "workflows/prompt-context"}, "sidecar/prompt-context",
      with_query<PromptContextQuery>(
          sidecar::deserialize_prompt_context_query,
          [](const SidecarRoutesState& s, const PromptContextQuery& q, runtime::BlockingPool*) {
            return sidecar::answer_prompt_context(s.context, q);
          }));
  add({"stats"}, "sidecar/stats", without_query([](const SidecarRoutesState& s, runtime::BlockingPool*) {
        return sidecar::answer_stats(s.context);
      }));
}

}  // namespace tessarin::daemon
