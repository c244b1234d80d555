/*
 * Keeps a project's coupling store opened, built and current, in the mode the environment names.
 * The load, the lazy request and the watcher's tick each take the root's shared atomic flag before
 * they sync the store, so two syncs of one root do not overlap within the process. Whoever wins
 * the flag must see it cleared: GuardRelease does so where the work runs, and the starter does so
 * when its thread could not be made. A sync that fails is only logged at debug level, so callers
 * learn of it later from the state of the store.
 */
#include "live_index/coupling/lifecycle.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "common/poisonable_mutex.h"
#include "common/text.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "live_index/coupling/sync.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarin::live_index::coupling";
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

std::atomic<int> g_start_failure{0};

bool has_git_repository(const fs::path& root) {
  git::ensure_libgit2();
  const std::string r = root.string();
  // An embedded NUL would cut the path short once it is passed on as a C string, and another
  // folder could be probed instead.
  if (r.find('\0') != std::string::npos) return false;
  bool ok = false;
  git_repository* repo = nullptr;
  if (git::open_repository(&repo, r) == 0) {
    ok = true;
    git_repository_free(repo);
  }
  // A failed open leaves its message in libgit2's error state for this thread; clearing it keeps a
  // later caller from reading it as its own.
  git_error_clear();
  return ok;
}

bool store_file_present(const fs::path& root) {
  std::error_code ec;
  const auto st = fs::status(coupling_db_path(root), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Clears the guard however the preparation ends.
struct GuardRelease {
  CouplingGuard guard;
  ~GuardRelease() {
    if (guard) guard->store(false);
  }
};

// Only the caller that turns false into true gets true back. A loser must leave the flag alone,
// since clearing it would let a second sync start beside the running one.
bool try_claim(const CouplingGuard& guard) {
  bool expected = false;
  return guard->compare_exchange_strong(expected, true);
}

// A detached OS thread with a 2 MiB stack and a name cut to the platform's
// 15 bytes. Answers the errno of a failed start.
int start_named_thread(const char* name, std::function<void()> body) {
  // The injected errno is returned before anything is allocated, so a simulated failure has
  // nothing to release.
  if (const int injected = g_start_failure.load(); injected != 0) return injected;
  // pthread_create passes a single pointer, so the body moves to the heap. A started thread owns
  // it through its unique_ptr; if the start fails, it is deleted below.
  auto* task = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return rc;
  }
  // The 16 zeroed bytes keep a terminator after at most 15 copied ones: "coupling-lazy-prepare"
  // becomes "coupling-lazy-p".
  char short_name[16] = {};
  std::strncpy(short_name, name, 15);
  pthread_setname_np(thread, short_name);
  return 0;
}

// Runs a preparation step; an abnormal end becomes its failure text.
Result<void> guarded(const std::function<Result<void>()>& step) {
  // An exception that left a thread's entry function would end the process, so each one is turned
  // into an ordinary error here.
  try {
    return step();
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

void log_outcome(std::string_view what, const Result<void>& r) {
  if (r) {
    log::debug(kTarget, fmt::format("{}: ok", what));
  } else {
    log::debug(kTarget, fmt::format("{}: failed: {}", what, r.error().message()));
  }
}

}  // namespace

CouplingMode coupling_mode_from_env() {
  // Raw: a value that is not valid Unicode disables, unlike an unset one.
  const char* raw = std::getenv("TESSARIN_COUPLING");
  if (raw == nullptr) return CouplingMode::Lazy;
  if (!text::is_valid_utf8(raw)) return CouplingMode::Disabled;
  // Only ASCII letters are lowered, so "ON" and "on" choose the same mode.
  std::string v(text::trim(raw));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* w : {"1", "on", "yes", "true", "warm", "warm-on-start", "warm_on_start"})
    if (v == w) return CouplingMode::WarmOnStart;
  for (const char* w : {"0", "no", "off", "false", "disable", "disabled"})
    if (v == w) return CouplingMode::Disabled;
  // An empty or unknown word falls back to Lazy; disabling takes one of the listed words.
  return CouplingMode::Lazy;
}

fs::path coupling_db_path(const fs::path& root) { return root / ".tessarin" / "coupling.db"; }

Result<CouplingStoreHandle> open_existing_coupling_store(const fs::path& root) {
  // Opening creates a missing file, so this check is what keeps a lazy load from making a store. A
  // missing one is a success with an empty handle.
  if (!store_file_present(root)) return CouplingStoreHandle{};
  auto store = open_coupling_store(coupling_db_path(root));
  if (!store) return Error(store.error().message());
  return std::move(*store);
}

CouplingGuard coupling_guard_for_root(const fs::path& root) {
  static PoisonableMutex mu;
  static std::map<std::string, CouplingGuard> guards;
  auto lock = mu.lock();
  if (lock.poisoned()) throw std::runtime_error("coupling guard map poisoned");
  // The comparison is purely lexical: "a//b/" normalises to "a/b/" and loses its slash, while "/"
  // stays whole. Links are not resolved, so two link spellings of one folder get different guards.
  std::string key = root.lexically_normal().generic_string();
  while (key.size() > 1 && key.ends_with('/')) key.pop_back();
  // The first lookup inserts a null pointer, which is filled while the lock is still held. Entries
  // stay for the life of the process, so later calls share the same flag.
  auto& guard = guards[key];
  if (!guard) guard = std::make_shared<std::atomic<bool>>(false);
  return guard;
}

CouplingStoreHandle init_coupling_store(const fs::path& root) {
  const CouplingMode mode = coupling_mode_from_env();
  if (mode == CouplingMode::Disabled) return nullptr;
  if (!has_git_repository(root)) return nullptr;
  if (mode == CouplingMode::Lazy) {
    auto existing = open_existing_coupling_store(root);
    if (!existing) {
      log::debug(kTarget, fmt::format("coupling init: existing store open failed: {}", existing.error().message()));
      return nullptr;
    }
    return *existing;
  }
  auto opened = open_coupling_store(coupling_db_path(root));
  if (!opened) {
    log::debug(kTarget, fmt::format("coupling init: open failed: {}", opened.error().message()));
    return nullptr;
  }
  CouplingStoreHandle handle = *opened;
  CouplingGuard guard = coupling_guard_for_root(root);
  // A sync of this root is already running; the open handle is still useful, so it is returned
  // without a second thread.
  if (!try_claim(guard)) return handle;
  // The captures are copies because the detached thread can outlive this call; its copy of the
  // handle keeps the store alive.
  const int rc = start_named_thread("coupling-init", [root, guard, handle] {
    GuardRelease release{guard};
    log::debug(kTarget, "coupling init: starting");
    log_outcome("coupling init", guarded([&] { return sync_coupling_store(*handle, root.string()); }));
  });
  // The body never ran, so no GuardRelease will clear the flag. Left set, it would block every
  // later sync of this root in this process.
  if (rc != 0) {
    guard->store(false);
    log::debug(kTarget, fmt::format("coupling init: spawn failed: {}", std::strerror(rc)));
  }
  return handle;
}

// Opens its own connection instead of borrowing the index's handle, and creates the store when it
// is missing.
Result<void> prepare_coupling_store(const fs::path& db_path, const fs::path& root) {
  auto store = open_coupling_store(db_path);
  if (!store) return Error(store.error().message());
  return sync_coupling_store(**store, root.string());
}

Result<bool> spawn_coupling_lazy_prepare(const fs::path& root) {
  if (!has_git_repository(root)) return Error("not a git repository");
  CouplingGuard guard = coupling_guard_for_root(root);
  if (!try_claim(guard)) return true;
  const int rc = start_named_thread("coupling-lazy-prepare", [root, guard] {
    GuardRelease release{guard};
    log::debug(kTarget, "coupling lazy prepare: starting");
    log_outcome("coupling lazy prepare", guarded([&] { return prepare_coupling_store(coupling_db_path(root), root); }));
  });
  if (rc != 0) {
    guard->store(false);
    return Error(fmt::format("coupling lazy prepare spawn failed: {}", std::strerror(rc)));
  }
  return false;
}

void run_coupling_tick(const fs::path& root, std::uint64_t expected_generation, SharedIndex& shared) {
  const std::uint64_t current = shared.project_generation.load();
  // The generation is compared once, before any work; a change during the sync does not stop it.
  if (current != expected_generation) {
    shared.stale_rejections.fetch_add(1);
    log::trace(kTarget, fmt::format("coupling: pre-flight gen-check rejected; expected={} current={}; not refreshing",
                                    expected_generation, current));
    return;
  }
  const CouplingMode mode = coupling_mode_from_env();
  if (mode == CouplingMode::Disabled) return;
  // In lazy mode the tick refreshes an existing store but never creates the first one.
  if (mode == CouplingMode::Lazy && !store_file_present(root)) return;
  if (!has_git_repository(root)) return;
  CouplingGuard guard = coupling_guard_for_root(root);
  // A tick that finds a sync running is dropped, not queued.
  if (!try_claim(guard)) return;
  GuardRelease release{guard};
  log::debug(kTarget, "coupling tick: starting");
  log_outcome("coupling tick", guarded([&] { return prepare_coupling_store(coupling_db_path(root), root); }));
}

void set_coupling_thread_start_failure_for_testing(int error) { g_start_failure.store(error); }

}  // namespace tessarin::live_index
