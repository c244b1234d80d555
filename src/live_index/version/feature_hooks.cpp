/*
 * Picks where a file write goes and tells the hooks about it afterwards. The registry starts with
 * a hook that does nothing and grows through add; no hook is ever taken out. route and notify both
 * call into hooks while holding the shared lock, so one hook may run on several threads at once.
 */
#include "live_index/version/feature_hooks.h"

#include <exception>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "live_index/ranking/frecency.h"
#include "observability/log.h"

namespace tessarin::live_index {

namespace {

constexpr std::string_view kTarget = "tessarin::live_index::feature_hooks";

class DefaultWriteHook final : public FeatureHook {};

class FrecencyWriteHook final : public FeatureHook {
 public:
  void after_write(const WriteRouteRequest& request, const std::filesystem::path&) const override {
    // The edit has succeeded whatever happens here.
    try {
      // Keyed by the path in the request, so a rerouted write still counts for the file the agent
      // named.
      const std::string paths[] = {request.path};
      bump_frecency(request.repo_root, std::span<const std::string>(paths));
    } catch (...) {
      // Stopping the exception here also lets notify go on to the hooks after this one.
      log::warn(kTarget, fmt::format("frecency bump after write of {} failed: {}", request.path,
                                     exception_message(std::current_exception())));
    }
  }
};

}  // namespace

WriteRoute identity_write_route(const WriteRouteRequest& request) {
  return WriteRoute{request.absolute_path, request.absolute_path, false};
}

void FeatureHook::after_write(const WriteRouteRequest&, const std::filesystem::path&) const {}

std::shared_ptr<const FeatureHook> make_default_write_hook() { return std::make_shared<DefaultWriteHook>(); }
std::shared_ptr<const FeatureHook> make_frecency_write_hook() { return std::make_shared<FrecencyWriteHook>(); }

// Needs no lock: no other thread can reach the registry yet.
FeatureHookRegistry::FeatureHookRegistry() { hooks_.push_back(make_default_write_hook()); }

void FeatureHookRegistry::add(std::shared_ptr<const FeatureHook> hook) {
  std::unique_lock lock(mu_);
  hooks_.push_back(std::move(hook));
}

std::vector<std::shared_ptr<const FeatureHook>> FeatureHookRegistry::hooks() const {
  std::shared_lock lock(mu_);
  return hooks_;
}

Result<WriteRoute> FeatureHookRegistry::route(const WriteRouteRequest& request) const {
  std::shared_lock lock(mu_);
  // With hooks {default, A, frecency} where only A routes, the walk skips frecency and asks A. An
  // error from A is returned as it is, with no fallback to the identity route.
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if ((*it)->routes()) return (*it)->route_write(request);
  }
  return identity_write_route(request);
}

void FeatureHookRegistry::notify(const WriteRouteRequest& request, const std::filesystem::path& written_path) const {
  // The lock is held across the calls, so an after_write must not call add on this registry: add
  // waits for the exclusive lock.
  std::shared_lock lock(mu_);
  for (const auto& hook : hooks_) hook->after_write(request, written_path);
}

FeatureHookRegistry& feature_hook_registry() {
  // Never deleted, so hooks can still be reached while other statics are destroyed at exit.
  static FeatureHookRegistry* registry = new FeatureHookRegistry();
  return *registry;
}

void register_feature_hook(std::shared_ptr<const FeatureHook> hook) { feature_hook_registry().add(std::move(hook)); }

}  // namespace tessarin::live_index
