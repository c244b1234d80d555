// Process-wide hooks run on every failure that unwinds a task or thread:
// by the runtime's catch sites before they report it, and by the terminate
// handler before the previous one runs. Fatal signals run none. Hooks stay
// for the life of the process and must only touch the file system or
// memory of their own.
#pragma once

#include <functional>

namespace tessarin::runtime {

// The first call also installs the terminate handler (chaining the
// previous one).
void add_failure_hook(std::function<void()> hook);

// Runs every hook in the order they were added; a hook that throws is
// passed over. Any thread.
void run_failure_hooks() noexcept;

}  // namespace tessarin::runtime
