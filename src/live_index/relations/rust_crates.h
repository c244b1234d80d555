// The Cargo package a Rust file belongs to, read from the nearest indexed
// Cargo.toml above it that names a package: the name its users write in
// paths (the [lib] name, else the package's, "-" read as "_"), the folder
// holding its module tree, and the crates it depends on (normal, dev and
// build dependencies, by the names its code uses).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

struct RustCrate {
  std::string manifest;  // the Cargo.toml's path
  std::string name;     // as code names it
  std::string package;  // the package's name, "-" read as "_"
  std::string source_root;  // "<dir>src/": where crate_root() of its files points
  std::vector<std::string> dependencies;  // sorted

  bool depends_on(std::string_view crate) const;
  // Whether code of `user` may name this crate: its own, or one depending on it.
  bool usable_from(const RustCrate& user) const;
};

// nullopt when no indexed Cargo.toml with a package lies above `path`.
std::optional<RustCrate> rust_crate_of(const LiveIndex& index, std::string_view path);

// The crate of each folder's files, read once a folder: every file of a
// folder has the same nearest manifest.
class RustFolderCrates {
 public:
  explicit RustFolderCrates(const LiveIndex& index) : index_(index) {}
  const std::optional<RustCrate>& of(std::string_view path);

 private:
  const LiveIndex& index_;
  std::unordered_map<std::string, std::optional<RustCrate>> by_folder_;
};

// The same read from one manifest's text (exposed for tests).
std::optional<RustCrate> read_cargo_manifest(std::string_view manifest_path, std::string_view text);

}  // namespace tessarin::live_index
