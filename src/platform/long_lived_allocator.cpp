// The daemon's allocator settings: glibc takes them from GLIBC_TUNABLES as
// the program starts, so they are put there and the program started again
// as the same process. The user's own tunables stay, after ours, so that
// where both name one setting theirs holds.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

constexpr const char* kVariable = "GLIBC_TUNABLES";
// The caches and fast bins hold freed small blocks back from the free lists.
// No padding at the end of an arena and no threshold for giving it back: a
// thread arena's free end is handed back at each large free instead of
// 128 KiB of it staying resident in every arena for good (there are one or
// two per core). A stack is unmapped when its thread is joined instead of
// being kept, partly resident, for a thread that may never come.
constexpr const char* kSettings =
    "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0:glibc.malloc.top_pad=0:glibc.malloc.trim_threshold=0:"
    "glibc.pthread.stack_cache_size=0";
// Present once the settings are in force, or where the user chose a cache.
constexpr const char* kCacheSetting = "glibc.malloc.tcache_count=";

// The kernel names a process after the file its exec named, here
// "/proc/self/exe": the name is put back to the program's own.
void name_after_the_program() {
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::string(name) != "exe") return;
  char target[4096];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return;
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const std::string own = path.substr(path.rfind('/') + 1).substr(0, 15);
  if (!own.empty()) (void)::prctl(PR_SET_NAME, own.c_str());
}

// The variable's value with our settings before the user's; none where
// `theirs` names the per-thread cache (ours are in force, or the user chose).
std::optional<std::string> with_our_settings(const std::string& theirs) {
  if (theirs.find(kCacheSetting) != std::string::npos) return std::nullopt;
  return theirs.empty() ? std::string(kSettings) : std::string(kSettings) + ":" + theirs;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> long_lived_allocator_environment() {
  const char* now = std::getenv(kVariable);
  auto value = with_our_settings(now != nullptr ? now : "");
  if (!value) return std::nullopt;
  return std::make_pair(std::string(kVariable), std::move(*value));
}

void restart_with_long_lived_allocator(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const char* before = std::getenv(kVariable);
  const bool had = before != nullptr;
  const std::string theirs = had ? before : "";
  const std::optional<std::string> value = with_our_settings(theirs);
  if (!value) {
    name_after_the_program();
    return;
  }
  if (::setenv(kVariable, value->c_str(), 1) != 0) return;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Nothing written so far may be lost with the old image's buffers.
  (void)std::fflush(nullptr);
  // The running image itself, even where its file has since been replaced.
  ::execv("/proc/self/exe", argv.data());
  // Not restarted: run on as started, and leave the environment as found.
  if (had) {
    (void)::setenv(kVariable, theirs.c_str(), 1);
  } else {
    (void)::unsetenv(kVariable);
  }
}

}  // namespace tessarin::platform
