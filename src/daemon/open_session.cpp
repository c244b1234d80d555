#include "daemon/open_session.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace tessarin::daemon {
namespace {

// Daemon-wide numbers of the open jobs, for the panic text.
std::atomic<std::uint64_t> g_next_job{1};

}  // namespace

Result<OpenProjectResponse> open_session_blocking(Registry& registry, const OpenSessionInput& input) {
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

std::string open_job_panic_message(std::uint64_t job, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Quoted as a JSON string, so control bytes and quotes stay visible.
    return fmt::format("task {} panicked with message {}", job,
                       nlohmann::json(e.what()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    return fmt::format("task {} panicked", job);
  }
}

boost::asio::awaitable<EndpointReply> run_open_session(std::shared_ptr<Registry> registry, OpenSessionInput input) {
  const std::uint64_t job = g_next_job.fetch_add(1);
  runtime::Runtime* rt = runtime::current();
  struct Outcome {
    std::optional<Result<OpenProjectResponse>> result;
    std::exception_ptr error;
  };
  // The job owns its share of the registry: it runs on if this wait ends.
  auto run = [registry, input = std::move(input)]() -> Outcome {
    Outcome out;
    try {
      out.result.emplace(open_session_blocking(*registry, input));
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  };
  Outcome outcome = rt != nullptr ? co_await runtime::spawn_blocking(rt->blocking(), std::move(run)) : run();
  if (outcome.error) co_return EndpointReply::text(500, open_job_panic_message(job, outcome.error));
  if (!outcome.result->ok()) co_return EndpointReply::text(400, outcome.result->error().message());
  co_return json_reply(open_project_response_json(outcome.result->value()));
}

}  // namespace tessarin::daemon
