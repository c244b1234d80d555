// The daemon's allocator settings: glibc takes them from GLIBC_TUNABLES as
// the program starts, so they are put there and the program started again
// as the same process. The user's own tunables stay, after ours, so that
// where both name one setting theirs holds.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace tessarin::platform {
namespace {

constexpr const char* kVariable = "GLIBC_TUNABLES";
constexpr const char* kSettings = "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0";
// Present once the settings are in force, or where the user chose a cache.
constexpr const char* kCacheSetting = "glibc.malloc.tcache_count=";

}  // namespace

void restart_with_long_lived_allocator(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const char* before = std::getenv(kVariable);
  const std::string theirs = before != nullptr ? before : "";
  if (theirs.find(kCacheSetting) != std::string::npos) return;
  const std::string value = theirs.empty() ? std::string(kSettings) : std::string(kSettings) + ":" + theirs;
  if (::setenv(kVariable, value.c_str(), 1) != 0) return;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The running image itself, even where its file has since been replaced.
  ::execv("/proc/self/exe", argv.data());
  // Not restarted: run on as started, and leave the environment as found.
  if (before != nullptr) {
    (void)::setenv(kVariable, theirs.c_str(), 1);
  } else {
    (void)::unsetenv(kVariable);
  }
}

}  // namespace tessarin::platform
