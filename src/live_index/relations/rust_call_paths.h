// Where a qualified Rust path written at a call or use site leads: read
// through the calling file's own uses (`use tokio::fs;` then `fs::f()`),
// its crate's module tree (`crate::`, `self::`, `super::`, child modules)
// and, for a path that starts with a crate's name, that crate's tree from
// its root, re-exports followed as the use resolver follows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "live_index/relations/rust_crates.h"
#include "live_index/relations/rust_use_paths.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

class RustCallPaths {
 public:
  enum class Reach : std::uint8_t { Yes, No, Unknown };

  // `target`: the path of the file holding the definition.
  RustCallPaths(const LiveIndex& index, std::string_view target);

  // Yes when `qualified` (as written in the file at `from`, its last
  // segment the item) leads through the target's file; No when it leads
  // elsewhere or names a type, the standard library or a crate that is not
  // the target's; Unknown when no file or crate explains its first segment.
  Reach reaches(std::string_view from, const IndexedFile& file, std::string_view qualified);

 private:
  Reach resolve(std::string_view from, const IndexedFile& file, const std::string& path, int depth);
  bool may_use(std::string_view from);

  const LiveIndex& index_;
  RustUsePaths paths_;
  std::string target_;
  RustFolderCrates crates_;
  std::optional<RustCrate> crate_;
};

}  // namespace tessarin::live_index
