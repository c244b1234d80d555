#include "live_index/relations/rust_use_paths.h"

#include <gtest/gtest.h>

#include "live_index/relations/importers.h"
#include "queries_support.h"

namespace tessarin::live_index {
namespace {

std::shared_ptr<const LiveIndex> relations_crate() { return testing::fixture_index("rust", "relations"); }

TEST(RustUsePaths, ModuleTreeTable) {
  const auto index = relations_crate();
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string from, path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // Through a mod.rs re-export (written inside a macro body).
      {"src/app.rs", "crate::runtime::Handle", "src/runtime/handle.rs"},
      {"src/runtime/builder.rs", "super::Handle", "src/runtime/handle.rs"},
      {"src/runtime/mod.rs", "handle::Handle", "src/runtime/handle.rs"},
      {"src/runtime/runtime.rs", "crate::runtime::blocking", "src/runtime/blocking.rs"},
      // The other Handle, under a module written as io.rs plus io/.
      {"src/io/reader.rs", "super::handle::Handle", "src/io/handle.rs"},
      {"src/other.rs", "crate::io::handle::Handle", "src/io/handle.rs"},
      {"src/io/reader.rs", "super::AsyncRead", "src/io.rs"},
      // A module itself, by its path, "self" or a glob.
      {"src/app.rs", "crate::runtime", "src/runtime/mod.rs"},
      {"src/app.rs", "crate::runtime::self", "src/runtime/mod.rs"},
      {"src/app.rs", "crate::sync::*", "src/sync/mod.rs"},
      {"src/app.rs", "self::permits", "src/app.rs"},
      // An item the module tree does not hold stays with the nearest module.
      {"src/app.rs", "crate::nowhere::X", "src/lib.rs"},
      {"src/lib.rs", "super::x", ""},
      // Other crates and files outside src have no answer.
      {"src/display.rs", "std::fmt", std::nullopt},
      {"src/app.rs", "::std::fmt", std::nullopt},
      {"build.rs", "crate::runtime::Handle", std::nullopt},
      {"src/app.rs", "", std::nullopt},
  };
  RustUsePaths paths(*index);
  for (const auto& c : cases) EXPECT_EQ(paths.resolve(c.from, c.path), c.want) << c.from << " " << c.path;
}

// The dependents of one of two same-named types: its users through the
// module tree, not the users of the other.
TEST(RustUsePaths, ImportersOfOneHandle) {
  const auto index = relations_crate();
  ASSERT_NE(index, nullptr);
  auto files = [&](const std::string& target) {
    std::set<std::string> out;
    for (const auto& h : find_file_importers(*index, target)) out.insert(std::string(h.path));
    return out;
  };
  EXPECT_EQ(files("src/runtime/handle.rs"), (std::set<std::string>{"src/app.rs", "src/runtime/builder.rs",
                                                                   "src/runtime/mod.rs", "src/runtime/runtime.rs"}));
  EXPECT_EQ(files("src/io/handle.rs"), (std::set<std::string>{"src/io/reader.rs", "src/other.rs"}));
  // A re-exporting module is a dependent too, and the users that reach
  // the item through it.
  EXPECT_EQ(files("src/runtime/mod.rs"),
            (std::set<std::string>{"src/app.rs", "src/runtime/builder.rs", "src/runtime/runtime.rs"}));
}

}  // namespace
}  // namespace tessarin::live_index
