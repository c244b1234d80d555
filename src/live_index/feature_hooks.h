// Feature hooks: process-wide, in registration order, consulted by the edit
// engine around every file write.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tessarin::live_index {

struct RoutedWrite {
  std::string path;   // where to write
  std::string bytes;  // what to write
};

class FeatureHook {
 public:
  virtual ~FeatureHook() = default;
  virtual RoutedWrite route_write(const std::string& path, const std::string& new_content) const = 0;
  virtual void after_write(const std::string& path) const = 0;
};

class FeatureHookRegistry {
 public:
  void add(std::shared_ptr<const FeatureHook> hook);
  std::vector<std::shared_ptr<const FeatureHook>> hooks() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const FeatureHook>> hooks_;
};

FeatureHookRegistry& feature_hook_registry();
void register_feature_hook(std::shared_ptr<const FeatureHook> hook);

}  // namespace tessarin::live_index
