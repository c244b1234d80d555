#include "daemon/open_session.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "daemon/routes.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace tessarin::daemon {
namespace {

// Daemon-wide numbers of the open jobs, for the panic text.
std::atomic<std::uint64_t> g_next_job{1};

// One open's part in the loads of a project: the one that leads it, or a
// wait for the load another open leads. The leader's gate opens when it
// goes, on every way out, after the record is in the map.
class LoadTurn {
 public:
  LoadTurn(ProjectLoads& loads, const std::string& project_id) : loads_(loads), project_id_(project_id) {
    std::lock_guard lock(loads_.mu);
    auto it = loads_.loading.find(project_id_);
    if (it != loads_.loading.end()) {
      theirs_ = it->second;
      return;
    }
    leads_ = true;
    loads_.loading.emplace(project_id_, mine_.get_future().share());
  }
  LoadTurn(const LoadTurn&) = delete;
  LoadTurn& operator=(const LoadTurn&) = delete;
  ~LoadTurn() {
    if (!leads_) return;
    {
      std::lock_guard lock(loads_.mu);
      loads_.loading.erase(project_id_);
    }
    mine_.set_value();
  }
  bool leads() const { return leads_; }
  void wait() const { theirs_.wait(); }

 private:
  ProjectLoads& loads_;
  std::string project_id_;
  bool leads_ = false;
  std::promise<void> mine_;
  std::shared_future<void> theirs_;
};

}  // namespace

Result<OpenProjectResponse> open_session_blocking(DaemonState& registry, const OpenSessionInput& input) {
  auto canonical = canonicalize_project_root(input.project_root);
  if (!canonical.ok()) return canonical.error();
  const fs::path root = std::move(canonical).value();
  if (platform::is_system_path(root, platform::home_dir()))
    return Error(fmt::format("Refused to open session for sensitive system path: {}. Use a project directory instead.",
                             root.string()));
  const std::string project_id = project_id_for_root(root);

  const auto present = [&] {
    std::shared_lock lock(registry.projects.mu);
    return find_project_record(registry.projects.map, project_id) != nullptr;
  };
  // Released after the registration, whether or not it succeeds.
  std::shared_ptr<DaemonProjectRecord> surplus;
  // Opens that overlap share one load: the others wait for it, then find
  // the project (or, when that load failed, try one of their own).
  std::optional<LoadTurn> turn;
  while (!present()) {
    turn.emplace(registry.loads, project_id);
    if (!turn->leads()) {
      turn->wait();
      turn.reset();
      continue;
    }
    if (present()) break;  // inserted between the lookup and the turn
    bool others_open = false;
    {
      std::shared_lock lock(registry.projects.mu);
      others_open = !registry.projects.map.empty();
    }
    auto built = open_project(root, others_open);
    if (!built.ok()) return built.error();
    std::shared_ptr<DaemonProjectRecord> record = std::move(built).value();
    std::unique_lock lock(registry.projects.mu);
    // A racing open of the same root may have inserted first: keep its record.
    surplus = insert_project_if_absent(registry.projects.map, project_id, std::move(record));
    if (!surplus) {
      DaemonProjectRecord* inserted = find_project_record(registry.projects.map, project_id);
      if (inserted != nullptr && inserted->activation == ProjectActivation::Inactive) activate_project(*inserted);
    }
    break;
  }
  turn.reset();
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
