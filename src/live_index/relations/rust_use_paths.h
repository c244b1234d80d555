// Which indexed file a Rust use path names, read through the crate's module
// tree: "crate::a::b::X" is X in src/a/b.rs or src/a/b/mod.rs, or in the
// file that module re-exports it from; a path that ends at a module names
// that module's file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

// One resolver per query: it remembers what it has resolved.
class RustUsePaths {
 public:
  explicit RustUsePaths(const LiveIndex& index) : index_(index) {}

  // nullopt when the path does not start inside the crate of `from` (another
  // crate, or a file outside any src folder); otherwise the path of the file
  // that holds the named item, empty when the module tree leads to no
  // indexed file. Re-exports are followed two deep.
  std::optional<std::string> resolve(std::string_view from, std::string_view use_path);

  // The same with every file on the way: the module file the path lands in,
  // then the file of each re-export followed, the holder of the item last.
  std::optional<std::vector<std::string>> resolve_chain(std::string_view from, std::string_view use_path);

 private:
  std::optional<std::vector<std::string>> resolve_from(std::string_view from, std::string_view use_path, int hops);
  std::vector<std::string> resolve_in(const std::string& root, std::vector<std::string> segments, int hops);
  const IndexedFile* module_file(const std::string& root, const std::vector<std::string>& segments,
                                 std::string* path) const;

  const LiveIndex& index_;
  std::map<std::string, std::vector<std::string>, std::less<>> cache_;
};

}  // namespace tessarin::live_index
