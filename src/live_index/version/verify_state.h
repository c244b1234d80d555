// The state of the background check of a restored index snapshot, as the
// index versions and their status views carry it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessarin::live_index {

struct SnapshotVerifyReport {
  std::uint64_t mismatch_count = 0;
  std::vector<std::string> mismatched_paths;  // at most 10, ascending
  bool operator==(const SnapshotVerifyReport&) const = default;
};

struct VerifyNotNeeded {
  bool operator==(const VerifyNotNeeded&) const = default;
};
struct VerifyPending {
  bool operator==(const VerifyPending&) const = default;
};
struct VerifyRunning {
  bool operator==(const VerifyRunning&) const = default;
};
struct VerifyCompleted {
  SnapshotVerifyReport report;
  bool operator==(const VerifyCompleted&) const = default;
};

using SnapshotVerifyState = std::variant<VerifyNotNeeded, VerifyPending, VerifyRunning, VerifyCompleted>;

inline SnapshotVerifyState clone_snapshot_verify_state(const SnapshotVerifyState& state) { return state; }

// How far the check of a restored index has come, for the health report.
// It counts only while `running` and `generation` is still the project's:
// a build that replaced the project ends it.
struct VerifyProgress {
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> total{0};
};

}  // namespace tessarin::live_index
