// Handing freed memory back to the system.
#pragma once

namespace tessarin::platform {

// Returns the allocator's free pages to the system. After a large version
// is dropped its memory stays with the allocator's arenas, counted in the
// process's resident size, until this runs. It walks every arena: call it
// off the request path.
void release_free_memory();

}  // namespace tessarin::platform
