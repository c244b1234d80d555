/*
 * Runs one forwarded tool call and turns its outcome into a plain-text reply. The index_folder
 * tool takes its own path; for other names the session is resolved first, so an unknown one is
 * answered before the governor is asked. Both paths hand governor.run_tool a callable that
 * receives the Admission and moves it into a job for the blocking pool, and the job releases it
 * once the work has returned or thrown. Exceptions from the work become an Error result, so a
 * reply may stem from two layers of failure: the governor's own error, or the tool's error inside
 * a successful outcome.
 */
#include "daemon/tool_route.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daemon/index_folder.h"
#include "daemon/registry.h"
#include "daemon/routes.h"
#include "daemon/tool_dispatch.h"
#include "observability/log.h"
#include "record/input_record.h"
#include "runtime/runtime.h"
#include "sidecar/governor.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::daemon {

namespace asio = boost::asio;
using sidecar::Admission;
using sidecar::GovernorError;

namespace {

constexpr const char* kTarget = "tessarin::daemon::tool_route";

// Daemon-wide numbers of the tool jobs, for the panic text.
std::atomic<std::uint64_t> g_next_task{1};

// Rethrowing is the way to read the exception behind the pointer. The message stays empty for a
// thrown value that does not derive from std::exception.
TaskFailure failure_of(std::uint64_t task, std::exception_ptr e) {
  TaskFailure failure{task, false, std::nullopt};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    failure.message = ex.what();
  } catch (...) {
  }
  return failure;
}

// The job of one forwarded call: it runs the dispatcher on a blocking-pool
// thread's own loop, unawaited once the route stops waiting, and holds the
// admission until the dispatcher returns.
struct ToolJob {
  Admission admission;
  SessionContext context;
  std::string tool_name;
  record::json::Value params;
  std::uint64_t task;
};

// Both pointers are taken by value, so the coroutine frame owns a share of the job and of the
// result slot, and they stay alive even when nobody waits for them any more.
asio::awaitable<void> drive_tool_job(std::shared_ptr<ToolJob> job, std::shared_ptr<Result<std::string>> out) {
  try {
    *out = co_await dispatch_daemon_tool(std::move(job->context), job->tool_name, std::move(job->params));
  } catch (...) {
    *out = tool_task_panic_message(failure_of(job->task, std::current_exception()));
  }
  // Reached after a throw as well, since the handler only stores a message. The release is
  // explicit because other holders of the job may keep the object, and with it the admission,
  // alive beyond this point.
  job->admission.release();
}

// Not a coroutine itself: g++ 12 mishandles lambda temporaries inside co_await expressions.
asio::awaitable<Result<std::string>> await_tool_job(runtime::BlockingPool& pool, std::shared_ptr<ToolJob> job) {
  auto out = std::make_shared<Result<std::string>>(Error(""));
  // std::function needs a copyable target, so the lambda captures the shared pointers and not the
  // job itself.
  std::function<asio::awaitable<void>()> start = [job, out] { return drive_tool_job(job, out); };
  co_await runtime::run_on_pool_loop(pool, std::move(start));
  co_return std::move(*out);
}

// The calling session's reset choice, sent beside the tool's parameters.
bool reset_requested(const record::json::Value& params) {
  if (!params.is_object()) return false;
  // The first member named "reset" decides and later ones are not looked at. A value that is not a
  // boolean counts as false, so the string "true" does not request a reset.
  for (const auto& m : params.members)
    if (m.key == "reset") return m.value.kind == record::json::Value::Kind::Bool && m.value.boolean;
  return false;
}

struct IndexFolderJob {
  Admission admission;
  SharedDaemonState state;
  std::string session_id;
  tools::IndexFolderInput input;
  bool reset = false;
  std::uint64_t task;

  // Good for one call only: it moves the input away and gives up the admission.
  Result<std::string> operator()() {
    Result<std::string> out = Error("");
    try {
      out = run_daemon_index_folder(*state, session_id, std::move(input), reset);
    } catch (...) {
      out = index_task_panic_message(failure_of(task, std::current_exception()));
    }
    admission.release();
    return out;
  }
};

asio::awaitable<http::Reply> index_folder_route(SharedDaemonState state, std::string session_id,
                                                const record::json::Value& params) {
  // Parsed before the governor is involved, so malformed parameters are answered without taking an
  // admission.
  auto input = record::input::read_record<tools::IndexFolderInput>(params);
  if (!input) co_return http::Reply::text(400, "invalid tool parameters");
  const bool reset = reset_requested(params);
  runtime::Runtime* rt = runtime::current();
  auto work = [rt, state, session_id = std::move(session_id), input = std::move(*input),
               reset](Admission admission) mutable -> asio::awaitable<Result<std::string>> {
    // The captures are moved into the job, so this callable can be run only once. It is a plain
    // function returning an awaitable, so no suspended frame refers back to its captures.
    IndexFolderJob job{std::move(admission), state, std::move(session_id), std::move(input), reset,
                       g_next_task.fetch_add(1)};
    return runtime::spawn_blocking(rt->blocking(), std::move(job));
  };
  auto outcome = co_await state->governor.run_tool("index_folder", std::move(work));
  if (!outcome) co_return bad_request_from_error(outcome.error().to_error());
  if (!outcome->ok()) co_return bad_request_from_error(outcome->error());
  co_return http::Reply::text(200, std::move(*outcome).value());
}

}  // namespace

asio::awaitable<http::Reply> call_tool_route(SharedDaemonState state, http::Request request,
                                             record::json::Value params) {
  const std::string* session_param = request.param("session_id");
  const std::string* tool_param = request.param("tool_name");
  std::string session_id = session_param ? *session_param : std::string();
  std::string tool_name = tool_param ? *tool_param : std::string();

  // The parameters go by reference, which holds because this frame keeps them while it awaits the
  // reply. The session id is passed on unresolved.
  if (tool_name == "index_folder") co_return co_await index_folder_route(std::move(state), std::move(session_id), params);

  std::optional<SessionContext> context = resolve_session_context(*state, session_id);
  if (!context) co_return http::Reply::text(404, fmt::format("unknown session '{}'", session_id));

  runtime::BlockingPool* pool = &runtime::current()->blocking();
  // The tool name is copied, not moved, because run_tool and the replies below still read it.
  auto work = [pool, context = std::move(*context), tool_name,
               params = std::move(params)](Admission admission) mutable -> asio::awaitable<Result<std::string>> {
    // The task number is drawn when the governor invokes the callable, not when the request
    // arrives.
    auto job = std::make_shared<ToolJob>(ToolJob{std::move(admission), std::move(context), std::move(tool_name),
                                                 std::move(params), g_next_task.fetch_add(1)});
    return await_tool_job(*pool, std::move(job));
  };
  auto outcome = co_await state->governor.run_tool(tool_name, std::move(work));
  if (!outcome) {
    const std::string text = outcome.error().message();
    log::error(kTarget, fmt::format("tool execution failed: {}", text), {{"tool", tool_name}});
    co_return http::Reply::text(
        200, fmt::format("Error: tool '{}' failed \u2014 {}. The tool did not complete. Do not retry immediately.",
                         tool_name, text));
  }
  if (!outcome->ok()) co_return http::Reply::text(200, fmt::format("Error in {}: {}", tool_name, outcome->error().message()));
  co_return http::Reply::text(200, std::move(*outcome).value());
}

}  // namespace tessarin::daemon
