// Giving back what a project held once it leaves the registry.
//
// Invariant: a dropped record is freed off the request path, and the
// allocator's free pages go back to the system only once the last share of
// the project's index and of its last version is gone (the watcher, the
// history pass and a restore's check may hold them a while after the close)
// and the allocator's count of bytes in use has stopped falling (the last
// owner is still freeing when the count reaches zero); then every pool
// thread hands its place to a fresh one (its thread-local state goes) and
// trims its own arena, since the records went back there, and the
// program's own read-only pages the project's languages touched leave the
// resident set; with no project left, the interned names are parked (still
// valid, out of the resident set). The project's kept untracked listing
// goes at once.
#pragma once

#include <memory>

#include "daemon/registry.h"

namespace tessarin::daemon {

// Takes the record (none: nothing happens). Without a runtime it frees and
// trims at once, on the caller's thread.
void release_dropped_project(std::shared_ptr<DaemonProjectRecord> record);

}  // namespace tessarin::daemon
