// The daemon's shared state: built once at start-up, held behind one
// shared handle by the router and every handler, alive until the process
// ends. `identity` and `auth_token` never change (read without locks); the
// registry maps sit behind two reader-writer locks, always taken projects
// first, held only for short sections and never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "sidecar/governor.h"

namespace tessarin::daemon {

// What the daemon reports about itself and clients compare with their own.
struct BuildIdentity {
  std::string daemon_version;   // the build version
  std::string executable_path;  // "/" separators; "unknown" when not known
};

// The registry's records (their fields and operations are the registry's).
struct DaemonProjectRecord;
struct DaemonSessionRecord;

template <typename Map>
struct LockedMap {
  mutable std::shared_mutex mu;
  Map map;
};

using ProjectMap = std::unordered_map<std::string, std::shared_ptr<DaemonProjectRecord>>;
using SessionMap = std::unordered_map<std::string, std::shared_ptr<DaemonSessionRecord>>;

// The project loads under way, by project id, each ready once its record is
// inserted or its load has failed. An open of a project that is loading
// waits for that load instead of building a second full index beside it.
// Its lock is taken alone, never with the registry's.
struct ProjectLoads {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_future<void>> loading;
};

struct DaemonState {
  BuildIdentity identity;
  std::string auth_token;  // always set; never logged
  sidecar::Governor governor;  // 16 permits, 15 s per wait, 30 s per sidecar run
  std::atomic<std::uint64_t> next_session_number{1};
  LockedMap<ProjectMap> projects;  // lock first
  LockedMap<SessionMap> sessions;  // lock second
  ProjectLoads loads;
};

using SharedDaemonState = std::shared_ptr<DaemonState>;

// The state with `token` moved in, the governor at its defaults, no records.
SharedDaemonState new_daemon_state(BuildIdentity identity, std::string token);

}  // namespace tessarin::daemon
