// The relation answers a version remembers must follow file updates: a new
// version, or a version changed in place, never gets the old answer.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "live_index/build/load.h"
#include "live_index/relations/implementations.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/rust_use_paths.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;

IndexedFile rust_file(const std::string& path, const std::string& content) {
  return build_indexed_file(index_file_content(path, content, LanguageId::Rust, {}), content);
}

std::set<std::string> importer_files(const LiveIndex& index, const std::string& target) {
  std::set<std::string> out;
  for (const auto& h : find_file_importers(index, target)) out.insert(std::string(h.path));
  return out;
}

std::set<std::string> implementors(const LiveIndex& index, std::string_view name) {
  std::set<std::string> out;
  for (const auto& e : find_implementations(index, name, std::nullopt)) out.insert(e.type_name + " " + e.path);
  return out;
}

std::shared_ptr<SharedIndex> relations_crate() {
  auto r = load_project(testkit::fixtures_dir() / "relations" / "rust");
  return r ? *r : nullptr;
}

// Handle is reached through the runtime module's re-export, so only the
// resolved uses find the new file; each version is asked before and after.
TEST(RelationMemo, PublishedUpdatesAreSeen) {
  const auto shared = relations_crate();
  ASSERT_NE(shared, nullptr);
  const auto before = load_live_index(*shared);
  const auto importers_before = importer_files(*before, "src/runtime/handle.rs");
  ASSERT_FALSE(importers_before.empty());
  ASSERT_FALSE(importers_before.contains("src/extra.rs"));
  const auto implementors_before = implementors(*before, "Spawn");

  replace_indexed_file(*shared, "src/extra.rs",
                       rust_file("src/extra.rs",
                                 "use crate::runtime::Handle;\npub trait Spawn {}\npub struct Job;\n"
                                 "impl Spawn for Job {}\npub fn run(h: &Handle) -> Handle { *h }\n"));
  const auto added = load_live_index(*shared);
  EXPECT_TRUE(importer_files(*added, "src/runtime/handle.rs").contains("src/extra.rs"));
  EXPECT_EQ(implementors(*added, "Spawn"), (std::set<std::string>{"Job src/extra.rs"}));
  // The older version still answers for itself.
  EXPECT_EQ(importer_files(*before, "src/runtime/handle.rs"), importers_before);
  EXPECT_EQ(implementors(*before, "Spawn"), implementors_before);

  replace_indexed_file(*shared, "src/extra.rs", rust_file("src/extra.rs", "pub fn run() {}\n"));
  const auto dropped = load_live_index(*shared);
  EXPECT_EQ(importer_files(*dropped, "src/runtime/handle.rs"), importers_before);
  EXPECT_TRUE(implementors(*dropped, "Spawn").empty());
}

// A version changed in place after a query (as a build assembles one).
TEST(RelationMemo, InPlaceChangesAreSeen) {
  const auto shared = relations_crate();
  ASSERT_NE(shared, nullptr);
  LiveIndex index = clone_live_index(*load_live_index(*shared));
  const auto importers_before = importer_files(index, "src/runtime/handle.rs");
  EXPECT_TRUE(implementors(index, "Spawn").empty());

  add_file_derived_entries(index, "src/extra.rs",
                           rust_file("src/extra.rs", "use crate::runtime::Handle;\npub trait Spawn {}\n"
                                                     "pub struct Job;\nimpl Spawn for Job {}\n"));
  EXPECT_TRUE(importer_files(index, "src/runtime/handle.rs").contains("src/extra.rs"));
  EXPECT_EQ(implementors(index, "Spawn"), (std::set<std::string>{"Job src/extra.rs"}));

  remove_path_entries(index, "src/extra.rs");
  EXPECT_EQ(importer_files(index, "src/runtime/handle.rs"), importers_before);
  EXPECT_TRUE(implementors(index, "Spawn").empty());
}

// A version's implementations start from those of the version it was
// updated from. After every add, change and delete of implementors (ties on
// trait and type across files included) they must equal, in order, those of
// an index assembled from nothing over the same files.
TEST(RelationMemo, CarriedImplementationsEqualAFreshBuild) {
  std::mt19937 rng(51);
  const std::vector<std::string> paths = {"src/a.rs", "src/b.rs", "src/m/c.rs", "src/m/d.rs", "x.rs", "y/z.rs"};
  const std::vector<std::string> traits = {"Spawn", "fmt::Debug", "Read<'a>", "io::Read"};
  const std::vector<std::string> types = {"Job", "Task<T>", "m::Job"};
  const std::vector<std::string> asked = {"Spawn", "Debug", "Read", "Job", "Task", "Other"};
  auto source = [&] {
    std::string text;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n)
      text += "impl " + traits[rng() % traits.size()] + " for " + types[rng() % types.size()] + " {}\n";
    if (rng() % 3 == 0) text = "pub fn f() {}\n" + text;  // moves the lines
    return text;
  };
  auto answers = [&](const LiveIndex& index) {
    std::vector<std::string> out;
    for (const auto& name : asked) {
      for (std::optional<std::string_view> d : {std::optional<std::string_view>{}, std::optional<std::string_view>{"type"}}) {
        for (const auto& e : find_implementations(index, name, d))
          out.push_back(name + ": " + e.trait_name + ">" + e.type_name + " " + e.path + ":" + std::to_string(e.line));
      }
    }
    return out;
  };
  LiveIndex index = new_empty_live_index();
  std::size_t listed = 0;
  for (int step = 0; step < 120; ++step) {
    const std::string& path = paths[rng() % paths.size()];
    // Half the steps update a copy, as a published single-file change does.
    LiveIndex next = step % 2 == 0 ? clone_live_index(index) : std::move(index);
    if (rng() % 4 == 0) {
      remove_path_entries(next, path);
    } else {
      add_file_derived_entries(next, path, rust_file(path, source()));
    }
    index = std::move(next);
    LiveIndex fresh = new_empty_live_index();
    fresh.files = index.files;
    assemble_derived_maps(fresh);
    const auto got = answers(index);
    ASSERT_EQ(got, answers(fresh)) << "step " << step;
    listed += got.size();
  }
  EXPECT_GT(listed, 500u);
}

// Every use's chain and every file's through-list, as text.
std::vector<std::string> dump(const LiveIndex& index, const ResolvedRustUses& uses) {
  std::vector<std::string> out;
  index.sorted_paths.for_each([&](std::string_view path) {
    if (const auto* list = uses.uses_of(path_atom(index, std::string(path)))) {
      for (const auto& u : *list) {
        std::string line = std::string(path) + " use " + std::to_string(u.ref) + ":";
        for (std::string_view p : u.chain) line.append(" ").append(p);
        out.push_back(std::move(line));
      }
    }
    if (const auto* via = uses.through(path)) {
      for (const auto& v : *via) out.push_back(std::string(path) + " via " + std::string(v.from) + ":" + std::to_string(v.ref));
    }
  });
  return out;
}

// The same for the resolved Rust uses, through re-exports and globs whose
// module files come, change and go under the files that use them.
TEST(RelationMemo, CarriedRustUsesEqualAFreshBuild) {
  const auto shared = relations_crate();
  ASSERT_NE(shared, nullptr);
  LiveIndex index = clone_live_index(*load_live_index(*shared));
  std::mt19937 rng(52);
  const std::vector<std::string> paths = {"src/a.rs", "src/b.rs", "src/m/mod.rs", "src/m/c.rs",
                                          "src/app.rs", "src/runtime/mod.rs", "src/lib.rs"};
  const std::vector<std::string> lines = {
      "pub use crate::a::Job;\n", "pub use crate::m::c::*;\n", "pub use super::b::Task;\n", "use crate::m::Job;\n",
      "use crate::b::Task;\n",    "use crate::runtime::Handle;\n", "pub use self::c::Job;\n", "pub struct Job;\n",
      "pub struct Task;\n",       "pub mod c;\n",                 "use std::fmt;\n"};
  std::size_t chains = 0;
  for (int step = 0; step < 150; ++step) {
    const std::string& path = paths[rng() % paths.size()];
    LiveIndex next = step % 2 == 0 ? clone_live_index(index) : std::move(index);
    if (rng() % 5 == 0) {
      remove_path_entries(next, path);
    } else {
      std::string text;
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) text += lines[rng() % lines.size()];
      add_file_derived_entries(next, path, rust_file(path, text));
    }
    index = std::move(next);
    const auto got = dump(index, *resolved_rust_uses(index));
    ASSERT_EQ(got, dump(index, ResolvedRustUses(index))) << "step " << step;
    chains += got.size();
  }
  EXPECT_GT(chains, 1000u);
}

}  // namespace
}  // namespace tessarin::live_index
