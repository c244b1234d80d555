// The daemon's session-scoped sidecar paths: the local sidecar's bodies on
// the session's project, behind the query check, the bearer token, the
// session lookup and the Governor. In this order: a bad query is 400 with
// its reason (even without a token), a wrong token 401, an unknown session
// 404 (the last-seen time is not touched); then the body runs on the
// blocking pool under `run_sidecar`: 200 with its text or JSON, its own
// status bare, 500 when the task failed, 504 on any Governor refusal or
// timeout. Every session of a project shares its index, counters and cache.
// Nothing is logged.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/state.h"
#include "http/router.h"
#include "runtime/runtime.h"
#include "sidecar/router.h"

namespace tessarin::daemon {

// One request's work on the project's state; runs on a blocking thread and
// may use `pool` for jobs of its own.
using SidecarBody = std::function<sidecar::SidecarAnswer(const sidecar::SidecarRoutesState&, runtime::BlockingPool*)>;

// The body on the blocking pool (inline without one); a body that throws
// answers 500.
boost::asio::awaitable<sidecar::SidecarAnswer> run_sidecar_body(runtime::BlockingPool* pool,
                                                                sidecar::SidecarRoutesState state, SidecarBody body);

// GET "/v1/sessions/{session_id}/sidecar/..." for the twelve paths.
void add_sidecar_routes(http::Router& router, const SharedDaemonState& state);

}  // namespace tessarin::daemon
