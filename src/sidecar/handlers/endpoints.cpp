/*
 * Maps each endpoint's outcome to a status and body. Overloads that take the raw query decode it
 * first, answer a refusal at once, and pass the typed query to their sibling, which callers that
 * already hold one can use directly. Renderers return either text or a failure status: text
 * becomes a 200 answer, and a status becomes a bare one.
 */
#include "sidecar/handlers/endpoints.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/query.h"
#include "sidecar/handlers/health.h"
#include "sidecar/handlers/impact_endpoint.h"
#include "sidecar/handlers/queries.h"
#include "tools/read/file_context.h"
#include "tools/read/repo_map.h"
#include "tools/read/symbol_context.h"

namespace tessarin::sidecar {

namespace th = tools::handlers;

SidecarAnswer refused(const QueryRefusal& r) { return SidecarAnswer::text(400, http::query_rejection_text(r.reason)); }

// The caller supplies the time, so nothing here reads the clock.
SidecarAnswer answer_health(const SidecarContext& state, const tools::IndexStateSource* builds,
                            std::chrono::system_clock::time_point now) {
  return SidecarAnswer::json(write_sidecar_health_json(handle_health(state, builds, now)));
}

SidecarAnswer answer_stats(const SidecarContext& state) {
  return SidecarAnswer::json(write_sidecar_stats_json(handle_stats(state)));
}

SidecarAnswer answer_outline(const SidecarContext& state, std::string_view query) {
  auto q = deserialize_outline_query(query);
  if (auto* r = std::get_if<QueryRefusal>(&q)) return refused(*r);
  return answer_outline(state, std::move(std::get<th::OutlineQuery>(q)));
}

SidecarAnswer answer_outline(const SidecarContext& state, th::OutlineQuery query) {
  // Both flags must match those in kept_outline, or the two routes to an outline could give
  // different answers for one query.
  auto out = th::render_file_context(state, std::move(query), true, true);
  if (auto* nf = std::get_if<th::NotFound>(&out)) return SidecarAnswer::bare(nf->status);
  return SidecarAnswer::text(200, std::move(std::get<std::string>(out)));
}

// An empty result means that the caller must go on to answer_outline, while a refusal is a
// finished answer, since decoding again would refuse it again. The query is only read here, not
// moved.
std::optional<SidecarAnswer> kept_outline(const SidecarContext& state, std::string_view query) {
  auto q = deserialize_outline_query(query);
  if (auto* r = std::get_if<QueryRefusal>(&q)) return refused(*r);
  std::optional<std::string> kept = th::kept_file_context(state, std::get<th::OutlineQuery>(q), true, true);
  if (!kept) return std::nullopt;
  return SidecarAnswer::text(200, std::move(*kept));
}

SidecarAnswer answer_symbol_context(const SidecarContext& state, std::string_view query) {
  auto q = deserialize_symbol_context_query(query);
  if (auto* r = std::get_if<QueryRefusal>(&q)) return refused(*r);
  return answer_symbol_context(state, std::get<th::SymbolContextQuery>(q));
}

SidecarAnswer answer_symbol_context(const SidecarContext& state, const th::SymbolContextQuery& query) {
  // The renderer's result is used directly as the body, with no failure status to unpack as the
  // outline has.
  return SidecarAnswer::text(200, th::render_symbol_context(state, query, true, true));
}

SidecarAnswer answer_repo_map(const SidecarContext& state) {
  auto out = th::build_repo_map(state);
  if (auto* st = std::get_if<th::HttpStatus>(&out)) return SidecarAnswer::bare(st->code);
  return SidecarAnswer::text(200, std::move(std::get<std::string>(out)));
}

// The query is taken by value because a coroutine can suspend, and a view could outlive the
// caller's text. The state is still a reference, so it and the pool must live until the answer is
// ready.
boost::asio::awaitable<SidecarAnswer> answer_impact(const SidecarContext& state, std::string query,
                                                    runtime::BlockingPool* pool) {
  auto q = deserialize_impact_query(query);
  if (auto* r = std::get_if<QueryRefusal>(&q)) co_return refused(*r);
  // Awaited here rather than returned, so this frame, with the decoded query in it, lasts until
  // the inner coroutine ends.
  co_return co_await answer_impact(state, std::move(std::get<th::ImpactQuery>(q)), pool);
}

boost::asio::awaitable<SidecarAnswer> answer_impact(const SidecarContext& state, th::ImpactQuery query,
                                                    runtime::BlockingPool* pool) {
  // Checked before handle_impact, so a refused path starts no job, and while the query still owns
  // its path, which the next call moves away.
  if (auto why = th::impact_path_refusal(state, query.path)) co_return SidecarAnswer::text(400, std::move(*why));
  th::ImpactResult out = co_await handle_impact(state, std::move(query), pool);
  if (const int* status = std::get_if<int>(&out)) co_return SidecarAnswer::bare(*status);
  co_return SidecarAnswer::text(200, std::move(std::get<std::string>(out)));
}

SidecarAnswer answer_prompt_context(const SidecarContext& state, std::string_view query) {
  auto q = deserialize_prompt_context_query(query);
  if (auto* r = std::get_if<QueryRefusal>(&q)) return refused(*r);
  return answer_prompt_context(state, std::get<PromptContextQuery>(q));
}

SidecarAnswer answer_prompt_context(const SidecarContext& state, const PromptContextQuery& query) {
  auto out = analyze_prompt_context(state, query);
  // The int alternative is a status code, not a count; it is sent with no body.
  if (const int* status = std::get_if<int>(&out)) return SidecarAnswer::bare(*status);
  return SidecarAnswer::text(200, std::move(std::get<std::string>(out)));
}

}  // namespace tessarin::sidecar
