// POST /v1/sessions/{session_id}/tools/{tool_name}: one forwarded tool call
// of a daemon-backed session, run inside the daemon. The JSON body and the
// token are checked first (by the route table's wrapper); then the call
// passes the Governor and runs on the blocking pool.
//
// Answers in plain text. A tool's failure and a Governor refusal are 200
// with a text beginning "Error"; only the request's own defects get other
// statuses (404 unknown session; for index_folder 400 with the message).
// Once a tool's work has started, its Governor admission belongs to the
// blocking job and is given back when that job really ends, also when the
// client has gone: a next heavy call never overlaps an abandoned edit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/state.h"
#include "http/reply.h"
#include "http/router.h"
#include "record/json_value.h"

namespace tessarin::daemon {

boost::asio::awaitable<http::Reply> call_tool_route(SharedDaemonState state, http::Request request,
                                                    record::json::Value params);

}  // namespace tessarin::daemon
