#include "daemon/open_session.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "daemon/routes.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace tessarin::daemon {
namespace {

// Daemon-wide numbers of the open jobs, for the panic text.
std::atomic<std::uint64_t> g_next_job{1};

}  // namespace

Result<OpenProjectResponse> open_session_blocking(DaemonState& registry, const OpenSessionInput& input) {
  auto canonical = canonicalize_project_root(input.project_root);
  if (!canonical.ok()) return canonical.error();
  const fs::path root = std::move(canonical).value();
  if (platform::is_system_path(root, platform::home_dir()))
    return Error(fmt::format("Refused to open session for sensitive system path: {}. Use a project directory instead.",
                             root.string()));
  const std::string project_id = project_id_for_root(root);

  bool present = false;
  {
    std::shared_lock lock(registry.projects.mu);
    present = find_project_record(registry.projects.map, project_id) != nullptr;
  }
  // Released after the registration, whether or not it succeeds.
  std::shared_ptr<DaemonProjectRecord> surplus;
  if (!present) {
    auto built = open_project(root);
    if (!built.ok()) return built.error();
    std::shared_ptr<DaemonProjectRecord> record = std::move(built).value();
    std::unique_lock lock(registry.projects.mu);
    // A racing open of the same root may have inserted first: keep its record.
    surplus = insert_project_if_absent(registry.projects.map, project_id, std::move(record));
    if (!surplus) {
      DaemonProjectRecord* inserted = find_project_record(registry.projects.map, project_id);
      if (inserted != nullptr && inserted->activation == ProjectActivation::Inactive) activate_project(*inserted);
    }
  }
  auto response = register_session(registry, project_id, input.client_name, input.pid);
  surplus.reset();
  return response;
}

nlohmann::ordered_json open_project_response_json(const OpenProjectResponse& r) {
  nlohmann::ordered_json j;
  j["project_id"] = r.project_id;
  j["session_id"] = r.session_id;
  j["project_name"] = r.project_name;
  j["canonical_root"] = r.canonical_root;
  j["session_count"] = r.session_count;
  return j;
}

boost::asio::awaitable<http::Reply> run_open_session(SharedDaemonState state, OpenSessionInput input) {
  const std::uint64_t job = g_next_job.fetch_add(1);
  runtime::Runtime* rt = runtime::current();
  struct Outcome {
    std::optional<Result<OpenProjectResponse>> result;
    std::exception_ptr error;
  };
  // The job owns its share of the state: it runs on if this wait ends.
  auto run = [state, input = std::move(input)]() -> Outcome {
    Outcome out;
    try {
      out.result.emplace(open_session_blocking(*state, input));
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  };
  // Plain statements: g++ 12 mishandles temporaries of ?: inside co_await.
  Outcome outcome;
  if (rt != nullptr) {
    outcome = co_await runtime::spawn_blocking(rt->blocking(), std::move(run));
  } else {
    outcome = run();
  }
  if (outcome.error) {
    TaskFailure failure{job, false, std::nullopt};
    try {
      std::rethrow_exception(outcome.error);
    } catch (const std::exception& e) {
      failure.message = e.what();
    } catch (...) {
    }
    co_return http::Reply::text(500, describe_task_failure(failure));
  }
  if (!outcome.result->ok()) co_return http::Reply::text(400, outcome.result->error().message());
  co_return http::Reply::json(open_project_response_json(outcome.result->value()));
}

}  // namespace tessarin::daemon
