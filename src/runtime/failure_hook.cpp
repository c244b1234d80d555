#include "runtime/failure_hook.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace tessarin::runtime {

namespace {

using HookList = std::vector<std::shared_ptr<const std::function<void()>>>;

// Recursive: a terminate raised on the thread that is adding a hook must
// still run the hooks added before.
std::recursive_mutex g_mu;
HookList g_hooks;  // under g_mu
bool g_installed = false;
std::terminate_handler g_previous = nullptr;  // set once, before the handler can run

[[noreturn]] void on_terminate() {
  run_failure_hooks();
  if (g_previous != nullptr) g_previous();
  std::abort();
}

}  // namespace

void add_failure_hook(std::function<void()> hook) {
  std::lock_guard lock(g_mu);
  if (!g_installed) {
    g_installed = true;
    g_previous = std::set_terminate(on_terminate);
  }
  g_hooks.push_back(std::make_shared<const std::function<void()>>(std::move(hook)));
}

void run_failure_hooks() noexcept {
  HookList hooks;
  {
    std::lock_guard lock(g_mu);
    hooks = g_hooks;
  }
  for (const auto& hook : hooks) {
    try {
      (*hook)();
    } catch (...) {
    }
  }
}

}  // namespace tessarin::runtime
