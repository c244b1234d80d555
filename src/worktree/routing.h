// Routing an edit's write into the linked git worktree that the caller's
// working directory names, and the policy switch TESSARIN_WORKTREE_AWARE.
#pragma once

#include <chrono>
#include <memory>

#include "common/error.h"
#include "live_index/version/feature_hooks.h"

namespace tessarin::worktree {

// Read on every call: unset, empty and the "on" words allow.
bool worktree_routing_allowed();

// The route of one file's write: the indexed file, or the same relative
// path inside the linked worktree that `working_directory` is the root of.
// An Error's message is the routing error's text.
Result<live_index::WriteRoute> route_to_worktree(const live_index::WriteRouteRequest& request);

// The routing hook; registered once per process.
std::shared_ptr<const live_index::FeatureHook> make_worktree_write_hook();
void register_worktree_write_hook_once();

// How long `git worktree list` may run (tests shorten it).
void set_worktree_list_timeout_for_testing(std::chrono::milliseconds timeout);
// Forgets the listed worktrees.
void clear_worktree_cache_for_testing();

}  // namespace tessarin::worktree
