#include "tools/core/project_id.h"

#include "hash/sha256.h"
#include "platform/platform.h"

namespace tessarin::tools {

std::string project_id_for_root(const std::filesystem::path& canonical_root) {
  // The exact bytes: on a case-sensitive file system /p/Foo and /p/foo are
  // two folders and must not share one index.
  return "project-" + hash::sha256_hex(platform::case_fold_for_key(canonical_root.native()));
}

}  // namespace tessarin::tools
