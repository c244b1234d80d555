// Thread placement: how many cores the process may use, and background
// priority for work that must not slow the answers.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessarin::platform {

// The cores this process may run on (its affinity), at least 1.
std::size_t usable_cpus();

// Lets the calling thread give way to the process's other threads: ten
// steps more niceness (at most 19) and the batch policy. Best effort: the
// thread runs on unchanged when either is refused.
void lower_thread_priority();

// The batch policy alone, at the thread's niceness: its wake-ups no longer
// preempt a running thread (the thread that woke it runs on until it
// sleeps or its slice ends), and its share of the CPU is unchanged. Best
// effort, as above.
void yield_on_wakeup();

// `fn` on a thread of its own, which the caller's steps run beside; it
// joins when the handle goes. Run here when no thread can start.
template <typename F>
std::jthread run_beside(F&& fn) {
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error&) {
    fn();
    return {};
  }
}

// `work` on `threads` threads at once, the calling one among them: fewer
// when the system refuses to start more. Returns once every one has ended.
template <typename F>
void run_together(std::size_t threads, const F& work) {
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the others do the rest
    }
  }
  work();
}

// The normal policy for the calling thread while the scope lives, then the
// policy it had: for a long job that hands its steps to other threads and
// waits on them, where each wake-up would otherwise wait for a busy core's
// slice to end. The niceness is left as it is. Best effort, as above.
class NormalPolicyScope {
 public:
  NormalPolicyScope();
  ~NormalPolicyScope();
  NormalPolicyScope(const NormalPolicyScope&) = delete;
  NormalPolicyScope& operator=(const NormalPolicyScope&) = delete;

 private:
  int previous_;  // the policy to go back to; -1 when nothing was changed
};

}  // namespace tessarin::platform
