// The endpoint bodies the sidecar's routes run, from the raw URL query to
// the answer: a refused query is 400 with its reason before any work; the
// renderers do the rest. Each may block (the freshness guard re-reads a
// file): run them on the blocking pool. The impact answer is the one
// coroutine: it awaits its own read job on the pool.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "runtime/runtime.h"
#include "sidecar/handlers/answer.h"
#include "sidecar/handlers/prompt_context.h"
#include "tools/change/impact.h"
#include "tools/core/index_state.h"

namespace tessarin::sidecar {

using tools::handlers::SidecarContext;

// 400 "Failed to deserialize query string: {reason}".
SidecarAnswer refused(const QueryRefusal& refusal);

SidecarAnswer answer_health(const SidecarContext& state, const tools::IndexStateSource* builds,
                            std::chrono::system_clock::time_point now);
SidecarAnswer answer_stats(const SidecarContext& state);
// Outline mode and count-as-read on; 404 for a path the index lacks.
SidecarAnswer answer_outline(const SidecarContext& state, std::string_view query);
SidecarAnswer answer_outline(const SidecarContext& state, tools::handlers::OutlineQuery query);
// The same answer when it needs neither the guard nor a render: a refusal,
// or the outline kept for the current version of an unchanged file. Null
// otherwise, with nothing counted. It never waits, so it may run where the
// request is read.
std::optional<SidecarAnswer> kept_outline(const SidecarContext& state, std::string_view query);
// With the savings line, counted as a search hit; always 200 once read.
SidecarAnswer answer_symbol_context(const SidecarContext& state, std::string_view query);
SidecarAnswer answer_symbol_context(const SidecarContext& state, const tools::handlers::SymbolContextQuery& query);
// The query is ignored.
SidecarAnswer answer_repo_map(const SidecarContext& state);
// The written file re-read on `pool` and re-indexed; 404 and 500 bare; a
// path that names no file of the project 400 with the reason.
boost::asio::awaitable<SidecarAnswer> answer_impact(const SidecarContext& state, std::string query,
                                                    runtime::BlockingPool* pool);
boost::asio::awaitable<SidecarAnswer> answer_impact(const SidecarContext& state, tools::handlers::ImpactQuery query,
                                                    runtime::BlockingPool* pool);
// An empty text answers 200 with an empty body; 404 bare from the renderer.
SidecarAnswer answer_prompt_context(const SidecarContext& state, std::string_view query);
SidecarAnswer answer_prompt_context(const SidecarContext& state, const PromptContextQuery& query);

}  // namespace tessarin::sidecar
