// Feature hooks: process-wide, in registration order, consulted by the edit
// engine around every file write. One hook answers where a write goes; every
// hook hears what was written.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessarin::live_index {

// One file's write, as an edit asks about it.
struct WriteRouteRequest {
  std::string path;                  // as the agent named it; the index key
  std::filesystem::path absolute_path;  // resolved inside the repository
  std::filesystem::path repo_root;
  std::optional<std::string> working_directory;
};

struct WriteRoute {
  std::filesystem::path wrote_to;      // where the content goes
  std::filesystem::path indexed_path;  // the indexed checkout's file it stands for
  bool rerouted = false;
};

// Writes go to the resolved path; the working directory is ignored.
WriteRoute identity_write_route(const WriteRouteRequest& request);

class FeatureHook {
 public:
  virtual ~FeatureHook() = default;
  // Whether this hook decides routes. Only the last registered hook that does
  // answers, so a later non-routing hook cannot silently switch routing off.
  virtual bool routes() const { return false; }
  // An Error's message is the text the edit reports.
  virtual Result<WriteRoute> route_write(const WriteRouteRequest& request) const {
    return identity_write_route(request);
  }
  virtual void after_write(const WriteRouteRequest& request, const std::filesystem::path& written_path) const;
};

// Identity route, nothing after the write: the hook a fresh registry holds.
std::shared_ptr<const FeatureHook> make_default_write_hook();
// Identity route; records the edited file, by the path the agent named, as
// worked on in its project's frecency store.
std::shared_ptr<const FeatureHook> make_frecency_write_hook();

class FeatureHookRegistry {
 public:
  FeatureHookRegistry();  // holds one DefaultWriteHook
  void add(std::shared_ptr<const FeatureHook> hook);
  std::vector<std::shared_ptr<const FeatureHook>> hooks() const;
  // The last routing hook's answer, the identity route when none routes.
  Result<WriteRoute> route(const WriteRouteRequest& request) const;
  // Every hook's after_write, in registration order.
  void notify(const WriteRouteRequest& request, const std::filesystem::path& written_path) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const FeatureHook>> hooks_;
};

FeatureHookRegistry& feature_hook_registry();
void register_feature_hook(std::shared_ptr<const FeatureHook> hook);

}  // namespace tessarin::live_index
