// Giving back what a project held once it leaves the registry.
//
// Invariant: a dropped record is freed off the request path, and the
// allocator's free pages go back to the system only once the last share of
// the project's index and of its last version is gone (the watcher, the
// history pass and a restore's check may hold them a while after the close)
// and the allocator's count of bytes in use has stopped falling (the last
// owner is still freeing when the count reaches zero); then every pool
// thread trims its own arena as well, since the records went back there.
#pragma once

#include <memory>

#include "daemon/registry.h"

namespace tessarin::daemon {

// Takes the record (none: nothing happens). Without a runtime it frees and
// trims at once, on the caller's thread.
void release_dropped_project(std::shared_ptr<DaemonProjectRecord> record);

}  // namespace tessarin::daemon
