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
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tessarin::daemon {

// What the daemon reports about itself and clients compare with their own.
struct BuildIdentity {
  std::string daemon_version;   // the build version
  std::string executable_path;  // "/" separators; "unknown" when not known
};

// The governor's shared primitives. The daemon only builds them; admission
// (who takes how many permits, the gate's sides, the bounds) is the
// governor's own and lives with the routes that admit through it.
struct GovernorPermits {
  explicit GovernorPermits(std::size_t n) : available(n) {}
  std::mutex mu;
  std::size_t available;
};
struct GovernorWriteGate {
  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
};
struct GovernorCounters {
  std::atomic<std::uint64_t> values[5] = {0, 0, 0, 0, 0};
};
struct InFlightTable {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::string> entries;
};

struct Governor {
  std::size_t max_permits = 16;
  std::shared_ptr<GovernorPermits> permits = std::make_shared<GovernorPermits>(16);
  std::shared_ptr<GovernorWriteGate> write_gate = std::make_shared<GovernorWriteGate>();
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<InFlightTable> in_flight = std::make_shared<InFlightTable>();
  std::shared_ptr<GovernorCounters> counters = std::make_shared<GovernorCounters>();
  std::chrono::seconds execution_timeout{30};
  std::chrono::seconds queue_timeout{15};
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

struct DaemonState {
  BuildIdentity identity;
  std::string auth_token;  // always set; never logged
  Governor governor;
  std::atomic<std::uint64_t> next_session_number{1};
  LockedMap<ProjectMap> projects;  // lock first
  LockedMap<SessionMap> sessions;  // lock second
};

using SharedDaemonState = std::shared_ptr<DaemonState>;

// The state with `token` moved in, the governor at its defaults, no records.
SharedDaemonState new_daemon_state(BuildIdentity identity, std::string token);

}  // namespace tessarin::daemon
