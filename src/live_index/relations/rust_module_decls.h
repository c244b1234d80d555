// The files a Rust file's `mod name;` declarations load. Without an
// attribute: name.rs or name/mod.rs in the declaring file's folder of
// children (its own folder for lib.rs, main.rs, mod.rs and any file outside
// a src/ folder, such as a test or bench root; else the folder named by its
// stem), below the inline `mod x { }` blocks around the declaration. With
// `#[path = "..."]` (also inside `#[cfg_attr(..., path = "...")]`, one file
// per attribute): that path from the declaring file's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

struct RustModuleDecl {
  std::string name;
  std::uint32_t symbol = 0;  // the declaration's index in the file's symbols
  bool by_attribute = false;
  std::vector<std::string> files;  // candidates, most likely first
};

// Every `mod name;` of the Rust file at `path` (not the inline ones).
std::vector<RustModuleDecl> rust_module_decls(std::string_view path, const IndexedFile& file);

}  // namespace tessarin::live_index
