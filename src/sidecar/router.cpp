#include "sidecar/router.h"

#include <chrono>
#include <functional>
#include <optional>

#include "sidecar/handlers/endpoints.h"

namespace tessarin::sidecar {

namespace asio = boost::asio;

namespace {

using Body = std::function<SidecarAnswer(const SidecarRoutesState&, const std::string& query)>;

http::Handler on_pool(std::shared_ptr<const SidecarRoutesState> state, runtime::BlockingPool* pool, Body body) {
  return [state = std::move(state), pool, body = std::move(body)](http::Request req) -> asio::awaitable<http::Reply> {
    // The job owns copies of what it reads: a cancelled wait leaves it
    // running. Named, not a temporary inside the co_await (g++ 12).
    std::function<SidecarAnswer()> job = [state, body, query = std::move(req.query)] { return body(*state, query); };
    SidecarAnswer answer = co_await runtime::spawn_blocking(*pool, std::move(job));
    co_return to_http_reply(std::move(answer));
  };
}

// For a body that only reads counters: answered where the request is read,
// since the hop to the pool would cost more than the body.
http::Handler in_place(std::shared_ptr<const SidecarRoutesState> state, Body body) {
  return [state = std::move(state), body = std::move(body)](http::Request req) -> asio::awaitable<http::Reply> {
    co_return to_http_reply(body(*state, req.query));
  };
}

// A kept outline of an unchanged file, or a refusal, is answered where the
// request is read: it costs one lstat and waits on nothing. Anything else,
// where the guard may re-read the file, runs on the pool.
http::Handler outline_route(std::shared_ptr<const SidecarRoutesState> state, runtime::BlockingPool* pool, Body body) {
  http::Handler on_the_pool = on_pool(state, pool, std::move(body));
  return [state = std::move(state), on_the_pool = std::move(on_the_pool)](
             http::Request req) -> asio::awaitable<http::Reply> {
    if (std::optional<SidecarAnswer> kept = kept_outline(state->context, req.query)) {
      co_return to_http_reply(std::move(*kept));
    }
    // Named, not a temporary inside the co_await (g++ 12).
    asio::awaitable<http::Reply> rendered = on_the_pool(std::move(req));
    co_return co_await std::move(rendered);
  };
}

// On the server's worker: the body awaits its own read job on the pool.
http::Handler impact_route(std::shared_ptr<const SidecarRoutesState> state, runtime::BlockingPool* pool) {
  return [state = std::move(state), pool](http::Request req) -> asio::awaitable<http::Reply> {
    SidecarAnswer answer = co_await answer_impact(state->context, std::move(req.query), pool);
    co_return to_http_reply(std::move(answer));
  };
}

// The local sidecar answers for the folder it was started in only.
http::Handler at_home(std::shared_ptr<const SidecarRoutesState> state, http::Handler handler) {
  if (!state->moved_away) return handler;
  return [state = std::move(state), handler = std::move(handler)](http::Request req) -> asio::awaitable<http::Reply> {
    if (state->moved_away->load()) co_return to_http_reply(SidecarAnswer::bare(503));
    // Named, not a temporary inside the co_await (g++ 12).
    asio::awaitable<http::Reply> answered = handler(std::move(req));
    co_return co_await std::move(answered);
  };
}

}  // namespace

http::Reply to_http_reply(SidecarAnswer a) {
  http::Reply r;
  r.status = static_cast<unsigned>(a.status);
  r.content_type = std::string(a.content_type);
  r.body = std::move(a.body);
  return r;
}

std::shared_ptr<const http::Router> build_sidecar_router(SidecarRoutesState state, runtime::BlockingPool& pool) {
  auto shared = std::make_shared<const SidecarRoutesState>(std::move(state));
  const Body health = [](const SidecarRoutesState& s, const std::string&) {
    return answer_health(s.context, s.builds.get(), std::chrono::system_clock::now());
  };
  const Body outline = [](const SidecarRoutesState& s, const std::string& q) { return answer_outline(s.context, q); };
  const Body symbol_context = [](const SidecarRoutesState& s, const std::string& q) {
    return answer_symbol_context(s.context, q);
  };
  const Body repo_map = [](const SidecarRoutesState& s, const std::string&) { return answer_repo_map(s.context); };
  const Body stats = [](const SidecarRoutesState& s, const std::string&) { return answer_stats(s.context); };
  const Body prompt_context = [](const SidecarRoutesState& s, const std::string& q) {
    return answer_prompt_context(s.context, q);
  };

  auto router = std::make_shared<http::Router>(http::HeadPolicy::Refuse);
  const std::pair<const char*, const Body*> routes[] = {
      {"/health", &health},
      {"/symbol-context", &symbol_context},
      {"/repo-map", &repo_map},
      {"/prompt-context", &prompt_context},
      {"/workflows/search-hit-expansion", &symbol_context},
      {"/workflows/repo-start", &repo_map},
      {"/workflows/prompt-context", &prompt_context},
  };
  for (const auto& [path, body] : routes) {
    http::Handler handler = on_pool(shared, &pool, *body);
    router->add(http::Method::get, path, body == &health ? std::move(handler) : at_home(shared, std::move(handler)));
  }
  for (const char* path : {"/outline", "/workflows/source-read"})
    router->add(http::Method::get, path, at_home(shared, outline_route(shared, &pool, outline)));
  router->add(http::Method::get, "/stats", at_home(shared, in_place(shared, stats)));
  for (const char* path : {"/impact", "/workflows/post-edit-impact"})
    router->add(http::Method::get, path, at_home(shared, impact_route(shared, &pool)));
  return router;
}

}  // namespace tessarin::sidecar
