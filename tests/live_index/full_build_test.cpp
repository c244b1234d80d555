#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include <fmt/format.h>

#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/index_maps.h"
#include "live_index/version/file_entries.h"
#include "live_index/version/shared_index.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
using testing_maps::dump_maps;
using testing_maps::expect_same_maps;

LiveIndex installed(FullBuild build) {
  LiveIndex idx = new_empty_live_index();
  install_full_build(idx, std::move(build));
  return idx;
}

// The fixture trees of every language, with files that fail to parse, an
// empty one, bytes that are not UTF-8 and names shared across folders.
FileMap loaded_tree(const testkit::TempDir& dir) {
  fs::copy(testkit::fixtures_dir(), dir.path() / "fx", fs::copy_options::recursive);
  dir.write("zz/bad1.json", "{ not json");
  dir.write("zz/bad2.json", "[1, 2");
  dir.write("empty.rs", "");
  dir.write("latin1.py", "s = '\xe9t\xe9'\ndef caf\xe9(): pass\n");
  dir.write("a/mod.rs", "pub struct S;\nimpl S { fn new() -> S { S } }\nimpl Clone for S { fn clone(&self) -> S { S } }\n");
  dir.write("b/mod.rs", "use crate::a::S as T;\nfn f() -> T { T::new() }\n");
  dir.write("j/A.java", "package p.q;\nimport java.util.List;\nclass A { List<B> b; }\n");
  dir.write("j/B.java", "package p.q;\nclass B extends A {}\n");
  auto shared = load_project(dir.path());
  EXPECT_TRUE(shared.ok());
  return shared.ok() ? load_live_index(**shared)->files : FileMap{};
}

// The derived maps come out the same whether one thread builds them, several
// do, or the files go in one at a time through the single-file path.
TEST(FullBuild, SerialParallelAndOneAtATimeAgree) {
  testkit::TempDir dir;
  FileMap files = loaded_tree(dir);
  ASSERT_GT(files.size(), 75u);
  std::size_t failed = 0;
  files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    failed += f->parse_status.state == ParseState::Failed ? 1 : 0;
  });
  ASSERT_GE(failed, 2u);

  IndexingPool serial_pool(1, kDefaultStackBytes, "fb-serial");
  IndexingPool parallel_pool(6, kDefaultStackBytes, "fb-parallel");
  const auto serial = dump_maps(installed(assemble_full_build(files, serial_pool)));
  ASSERT_GT(serial.at("postings").size(), 1000u);
  ASSERT_FALSE(serial.at("namespace_members").empty());
  ASSERT_FALSE(serial.at("impl_blocks_by_type").empty());
  ASSERT_FALSE(serial.at("import_aliases_by_target").empty());
  for (int round = 0; round < 3; ++round) {
    expect_same_maps(serial, dump_maps(installed(assemble_full_build(files, parallel_pool))), "parallel");
  }
  LiveIndex one_at_a_time = new_empty_live_index();
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    add_file_derived_entries(one_at_a_time, path, f);
  });
  one_at_a_time.trigrams.wait_for_background_fold();
  one_at_a_time.trigrams.fold_now();
  expect_same_maps(serial, dump_maps(one_at_a_time), "one at a time");
}

// Every key of every reference map, in the map's own iteration order: it
// decides the order the snapshot writes them in, so two builds of the same
// files must agree on it.
std::vector<std::string> keys_in_order(const LiveIndex& idx) {
  std::vector<std::string> out;
  for (const RefMap* m : {&idx.references_by_name, &idx.references_by_qualified_name, &idx.import_refs_by_segment,
                          &idx.type_definitions_by_name, &idx.impl_blocks_by_type}) {
    m->for_each([&](const std::string& key, const RefList&) { out.push_back(key); });
    out.push_back("--");
  }
  return out;
}

// A large shard's merge is cut across threads; put back together, its keys
// come in the order one thread merging it alone gives. Files that all use a
// few common names make some shards many times the others.
TEST(FullBuild, AMapsKeysComeInOneOrderHoweverManyThreadsMergeIt) {
  testkit::TempDir dir;
  for (int i = 0; i < 120; ++i) {
    std::string body = fmt::format("package p{};\nclass C{} {{\n", i % 7, i);
    for (int k = 0; k < 40; ++k) body += fmt::format("  void m{}() {{ get(); toString(); size(); call{}(); }}\n", k, (i + k) % 90);
    dir.write(fmt::format("j/C{}.java", i), body + "}\n");
  }
  FileMap files = loaded_tree(dir);
  IndexingPool serial_pool(1, kDefaultStackBytes, "fb-serial");
  IndexingPool parallel_pool(6, kDefaultStackBytes, "fb-parallel");
  const std::vector<std::string> serial = keys_in_order(installed(assemble_full_build(files, serial_pool)));
  ASSERT_GT(serial.size(), 800u);
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(serial, keys_in_order(installed(assemble_full_build(files, parallel_pool)))) << "round " << round;
}

// A grouping as its map meets it: every key with its rows, in the map's
// own iteration order, which decides the order the build merges them in.
template <typename Grouped>
std::vector<std::pair<std::string, std::string>> in_order(const Grouped& grouped) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, rows] : grouped) {
    std::string text;
    for (const auto& r : rows) text += ::testing::PrintToString(r) + " ";
    out.emplace_back(std::string(key), text);
  }
  return out;
}

// Each reference map's grouping made alone, row by row, as the one pass
// must give it.
file_entries::GroupedRefs refs_by_name(const IndexedFile& f) {
  file_entries::GroupedRefs out;
  for (std::uint32_t i = 0; i < f.references.size(); ++i) out[f.references[i].name].push_back(i);
  return out;
}

file_entries::GroupedRefs refs_by_qualified_name(const IndexedFile& f) {
  file_entries::GroupedRefs out;
  for (std::uint32_t i = 0; i < f.references.size(); ++i) {
    if (f.references[i].qualified_name) out[*f.references[i].qualified_name].push_back(i);
  }
  return out;
}

file_entries::GroupedRefs import_refs_by_segment(const IndexedFile& f) {
  file_entries::GroupedRefs out;
  for (std::uint32_t i = 0; i < f.references.size(); ++i) {
    for (std::string_view s : file_entries::import_ref_segments(f.references[i])) out[s].push_back(i);
  }
  return out;
}

// The one pass over a file's references gives each map's grouping exactly
// as the grouping made alone does, in every language of the fixtures.
TEST(FullBuild, OnePassOverTheReferencesGivesEveryGrouping) {
  testkit::TempDir dir;
  dir.write("k/C.cs", "namespace N.M { using System.IO; using X = System.Text; class C { void F() { N.M.C.F(); } } }\n");
  // Many names, met again in another order: the map's buckets grow while
  // it fills, and names whose first rows come late sit among early ones.
  std::string calls;
  for (int i = 0; i < 150; ++i) calls += "c" + std::to_string(i) + "(); ";
  for (int i = 150; i-- > 0;) calls += "c" + std::to_string(i * 7 % 150) + "(); ";
  dir.write("k/D.java", "class D { void f() { " + calls + "} }\n");
  FileMap files = loaded_tree(dir);
  std::array<std::size_t, 4> seen{};
  std::set<parsing::LanguageId> with_namespaces;
  files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    const file_entries::ReferenceEntries e = file_entries::reference_entries(*f);
    EXPECT_EQ(in_order(e.by_name), in_order(refs_by_name(*f))) << path;
    EXPECT_EQ(in_order(e.by_qualified_name), in_order(refs_by_qualified_name(*f))) << path;
    EXPECT_EQ(in_order(e.by_import_segment), in_order(import_refs_by_segment(*f))) << path;
    EXPECT_EQ(in_order(e.namespaces), in_order(file_entries::namespace_entries(*f))) << path;
    seen[0] += e.by_name.size();
    seen[1] += e.by_qualified_name.size();
    seen[2] += e.by_import_segment.size();
    seen[3] += e.namespaces.size();
    if (!e.namespaces.empty()) with_namespaces.insert(f->language);
  });
  for (std::size_t n : seen) EXPECT_GT(n, 5u);
  EXPECT_EQ(with_namespaces, (std::set{parsing::LanguageId::Java, parsing::LanguageId::CSharp}));
}

// A build over no files, and one over a file that yields nothing.
TEST(FullBuild, EmptyInputs) {
  IndexingPool pool(3, kDefaultStackBytes, "fb-empty");
  LiveIndex none = installed(assemble_full_build(FileMap{}, pool));
  EXPECT_EQ(none.trigrams.file_count(), 0u);
  EXPECT_EQ(none.trigrams.base, nullptr);
  FileMap one;
  one.set("x", std::make_shared<const IndexedFile>());
  LiveIndex bare = installed(assemble_full_build(one, pool));
  EXPECT_EQ(bare.trigrams.file_count(), 1u);
  EXPECT_EQ(bare.trigrams.next_file_id, 1u);
  EXPECT_TRUE(bare.references_by_name.empty());
  EXPECT_EQ(bare.paths_by_file_name.find("x")->size(), 1u);
}

}  // namespace
}  // namespace tessarin::live_index
