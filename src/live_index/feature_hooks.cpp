/*
 * Keeps one process-wide list of hooks behind a reader-writer lock; hooks() returns a copy, so
 * callers go through it with no lock held.
 */
#include "live_index/feature_hooks.h"

#include <mutex>

namespace tessarin::live_index {

void FeatureHookRegistry::add(std::shared_ptr<const FeatureHook> hook) {
  std::unique_lock lock(mu_);
  hooks_.push_back(std::move(hook));
}

std::vector<std::shared_ptr<const FeatureHook>> FeatureHookRegistry::hooks() const {
  std::shared_lock lock(mu_);
  return hooks_;
}

FeatureHookRegistry& feature_hook_registry() {
  // Never deleted, so it outlasts static destruction.
  static FeatureHookRegistry* registry = new FeatureHookRegistry();
  return *registry;
}

void register_feature_hook(std::shared_ptr<const FeatureHook> hook) { feature_hook_registry().add(std::move(hook)); }

}  // namespace tessarin::live_index
