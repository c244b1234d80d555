#include "daemon/open_session.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "daemon/project_release.h"
#include "daemon/routes.h"
#include "observability/log.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace tessarin::daemon {
namespace {

constexpr const char* kTarget = "tessarin::daemon::registry";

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

namespace {

// The canonical root of a requested one, unless it is a system location.
Result<fs::path> project_root_of(std::string_view requested) {
  auto canonical = canonicalize_project_root(requested);
  if (!canonical.ok()) return canonical.error();
  fs::path root = std::move(canonical).value();
  if (platform::is_system_path(root, platform::home_dir()))
    return Error(fmt::format("Refused to open session for sensitive system path: {}. Use a project directory instead.",
                             root.string()));
  return root;
}

bool project_present(DaemonState& registry, const std::string& project_id) {
  std::shared_lock lock(registry.projects.mu);
  return find_project_record(registry.projects.map, project_id) != nullptr;
}

// The project in the registry: there already, loaded by an open that was
// on its way, or loaded here. What it gives back is a record a racing open
// inserted first, to be released once the caller is done.
Result<std::shared_ptr<DaemonProjectRecord>> project_in_registry(DaemonState& registry, const fs::path& root,
                                                                 const std::string& project_id) {
  std::shared_ptr<DaemonProjectRecord> surplus;
  // Opens that overlap share one load: the others wait for it, then find
  // the project (or, when that load failed, try one of their own).
  std::optional<LoadTurn> turn;
  while (!project_present(registry, project_id)) {
    turn.emplace(registry.loads, project_id);
    if (!turn->leads()) {
      turn->wait();
      turn.reset();
      continue;
    }
    if (project_present(registry, project_id)) break;  // inserted between the lookup and the turn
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
  return surplus;
}

}  // namespace

Result<OpenProjectResponse> open_session_blocking(DaemonState& registry, const OpenSessionInput& input) {
  auto canonical = project_root_of(input.project_root);
  if (!canonical.ok()) return canonical.error();
  const fs::path root = std::move(canonical).value();
  const std::string project_id = project_id_for_root(root);
  // A project opened ahead that no session took in time leaves the
  // registry; an open that found it just before tries once more.
  for (int attempt = 0;; ++attempt) {
    auto surplus = project_in_registry(registry, root, project_id);
    if (!surplus.ok()) return surplus.error();
    auto response = register_session(registry, project_id, input.client_name, input.pid);
    // Released after the registration, whether or not it succeeds.
    surplus.value().reset();
    if (response.ok() || attempt > 0 || project_present(registry, project_id)) return response;
  }
}

std::optional<std::string> open_project_ahead(DaemonState& registry, std::string_view requested_root) {
  auto canonical = project_root_of(requested_root);
  if (!canonical.ok()) {
    log::warn(kTarget, "the project to open ahead is refused", {{"error", canonical.error().message()}});
    return std::nullopt;
  }
  const fs::path root = std::move(canonical).value();
  const std::string project_id = project_id_for_root(root);
  if (project_present(registry, project_id)) return std::nullopt;
  auto surplus = project_in_registry(registry, root, project_id);
  if (!surplus.ok()) {
    // The session's own open loads it again and reports why it failed.
    log::warn(kTarget, "opening the project ahead failed", {{"error", surplus.error().message()}});
    return std::nullopt;
  }
  return project_id;
}

bool drop_project_without_sessions(DaemonState& registry, const std::string& project_id) {
  std::shared_ptr<DaemonProjectRecord> removed;
  {
    std::unique_lock projects(registry.projects.mu);
    DaemonProjectRecord* record = find_project_record(registry.projects.map, project_id);
    if (record == nullptr || !record->session_ids.empty()) return false;
    removed = remove_project_record(registry.projects.map, project_id);
    stop_project_watcher(*removed);
  }
  log::info(kTarget, "a project opened ahead was never taken by a session; released", {{"project_id", project_id}});
  release_dropped_project(std::move(removed));
  return true;
}

boost::asio::awaitable<void> open_ahead_for_session(SharedDaemonState state, std::string requested_root,
                                                    std::chrono::milliseconds keep_unopened,
                                                    std::function<void()> after_load) {
  runtime::Runtime* rt = runtime::current();
  if (rt == nullptr) {
    if (after_load) after_load();
    co_return;
  }
  auto open = [state, requested_root = std::move(requested_root)] {
    return open_project_ahead(*state, requested_root);
  };
  std::optional<std::string> opened;
  try {
    opened = co_await runtime::spawn_blocking(rt->blocking(), std::move(open));
  } catch (...) {
    log::error(kTarget, "opening the project ahead failed",
               {{"error", exception_message(std::current_exception(), "unknown error")}});
  }
  if (after_load) after_load();
  if (!opened) co_return;
  co_await runtime::sleep_for(keep_unopened);
  auto drop = [state, project_id = std::move(*opened)] { (void)drop_project_without_sessions(*state, project_id); };
  co_await runtime::spawn_blocking(rt->blocking(), std::move(drop));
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
