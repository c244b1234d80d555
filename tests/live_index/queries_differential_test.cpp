// The map-based queries against full scans of the file map, over generated
// projects that the real extractors index, through random updates; and
// readers of one held version while updates publish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "live_index/build/load.h"
#include "live_index/relations/implementations.h"
#include "live_index/relations/reference_groups.h"
#include "live_index/relations/references.h"
#include "live_index/version/shared_index.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;

// "String" is a builtin type name in some languages, "T" in all.
const std::vector<std::string> kNames = {"load", "Store", "parse", "Item", "run",   "np",
                                         "Base", "Shape", "conv",  "String", "T"};

// The standard fixes the output of mt19937, so with a plain modulo a seed gives the same names on
// every platform, which the standard distributions do not promise.
std::string pick(std::mt19937& rng) { return kNames[rng() % kNames.size()]; }

// One small source file of `language` that uses the shared names in every
// way the queries tell apart: plain and qualified calls, aliased imports,
// implementations.
std::string generate_source(LanguageId language, std::mt19937& rng) {
  std::string s;
  const int lines = 2 + static_cast<int>(rng() % 6);
  for (int i = 0; i < lines; ++i) {
    // The three names are drawn independently and can be equal, so "use crate::m::load as load"
    // occurs too. All three are drawn even where a branch uses fewer; another number of draws
    // changes everything generated after it for the same seed.
    const std::string a = pick(rng), b = pick(rng), c = pick(rng);
    switch (language) {
      case LanguageId::Rust:
        switch (rng() % 5) {
          case 0: s += "use crate::m::" + a + " as " + b + ";\n"; break;
          case 1: s += "fn f" + std::to_string(i) + "() { " + a + "::" + b + "(); " + c + "(); x." + a + "(); }\n"; break;
          case 2: s += "impl " + a + " for " + b + " {}\n"; break;
          case 3: s += "struct " + a + " { v: " + b + " }\n"; break;
          default: s += "fn g" + std::to_string(i) + "() { crate::" + a + "::" + b + "(); }\n"; break;
        }
        break;
      case LanguageId::Python:
        switch (rng() % 4) {
          case 0: s += "from pkg import " + a + " as " + b + "\n"; break;
          case 1: s += "import " + a + " as " + b + "\n"; break;
          case 2: s += "class C" + std::to_string(i) + "(" + a + "):\n    pass\n"; break;
          default: s += "def h" + std::to_string(i) + "():\n    " + a + "(" + b + ".x)\n"; break;
        }
        break;
      default:  // Java
        switch (rng() % 3) {
          case 0: s += "import java.util." + a + ";\n"; break;
          case 1: s += "class " + a + " extends " + b + " implements " + c + " { void m() { " + b + "(); } }\n"; break;
          default: s += "interface " + a + " { }\n"; break;
        }
        break;
    }
  }
  return s;
}

IndexedFile index_source(const std::string& path, LanguageId language, const std::string& content) {
  return build_indexed_file(index_file_content(path, content, language, {}), content);
}

using Found = std::multiset<std::pair<std::string, ReferencePointer>>;

// A multiset leaves the order of the hits out of the comparison but still counts a hit that is
// returned twice.
Found as_set(const LiveIndex& idx, const std::vector<ReferenceHit>& hits) {
  Found out;
  for (const auto& h : hits) {
    // Compares addresses, not text: a hit's path has to view the index's own atom. EXPECT is used
    // because ASSERT works only in functions that return void.
    EXPECT_EQ(h.path.data(), path_atom(idx, std::string(h.path)).data());
    out.emplace(std::string(h.path), h.reference);
  }
  return out;
}

// The queries as plain scans over every file.
Found scan_references(const LiveIndex& idx, const std::string& name, ReferenceKindFilter filter) {
  Found out;
  // Applies to qualified, plain and alias matches alike. An empty filter lets every kind through,
  // and whether a name is builtin depends on the language of the file that holds the reference, so
  // the same name can pass in one file and not in another.
  auto passes = [&](const IndexedFile& f, const parsing::ReferenceRecord& r) {
    return (!filter || r.kind == *filter) && !is_primitive_type_name(r.name, f.language);
  };
  auto by_plain = [&](const std::string& n) {
    idx.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
      for (std::size_t i = 0; i < f->references.size(); ++i) {
        const auto r = f->references[i];
        if (r.name == n && passes(*f, r)) out.emplace(path, f->references.pointer(i));
      }
    });
  };
  // A name with "::" or "." is compared with the whole qualified name only, and aliases are not
  // followed. A reference without a qualified name never matches here, since an empty optional is
  // unequal to any string.
  if (name.find("::") != std::string::npos || name.find('.') != std::string::npos) {
    idx.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
      for (std::size_t i = 0; i < f->references.size(); ++i) {
        const auto r = f->references[i];
        if (r.qualified_name == name && passes(*f, r)) out.emplace(path, f->references.pointer(i));
      }
    });
    return out;
  }
  by_plain(name);
  // Aliases count across files: if one file imports load as fetch, a query for load also takes
  // fetch in every other file. They are followed one step only. The set keeps an alias that
  // several files declare from being scanned, and its hits inserted, more than once.
  std::set<std::string> aliases;
  idx.files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    for (const auto& [alias, target] : f->import_aliases) {
      // An alias equal to the name itself is left out because the scan for the plain name has
      // already taken those references.
      if (target == name && alias != name) aliases.insert(alias);
    }
  });
  for (const auto& a : aliases) by_plain(a);
  return out;
}

std::multiset<std::string> scan_implementations(const LiveIndex& idx, const std::string& name,
                                                std::optional<std::string_view> direction) {
  std::multiset<std::string> out;
  idx.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    for (const auto& r : f->references) {
      // In these records the name is the trait and the qualified name is the implementing type, so
      // a record without the latter has no type to report.
      if (r.kind != parsing::ReferenceKind::Implements || !r.qualified_name) continue;
      // Compared by base names (their own table test covers them).
      const std::string base = implemented_base_name(name);
      const bool by_trait = implemented_base_name(r.name) == base;
      const bool by_type = implemented_base_name(*r.qualified_name) == base;
      // Without a direction either side may match; a record where both do is still inserted once.
      const bool take = direction == "trait" ? by_trait : direction == "type" ? by_type : (by_trait || by_type);
      // Builds the same key as check_against_scans does from the real entries. Stored lines start
      // at 0 and reported ones at 1, hence the + 1.
      if (take) out.insert(r.name + ">" + *r.qualified_name + "@" + path + ":" + std::to_string(r.line_start + 1));
    }
  });
  return out;
}

// The fixed names are asked even when no file uses them, so empty answers are compared too. The
// qualified names come from the files the index holds at the moment, and the set drops repeats.
std::vector<std::string> queries_of(const LiveIndex& idx) {
  std::set<std::string> out(kNames.begin(), kNames.end());
  idx.files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    for (const auto& r : f->references) {
      if (r.qualified_name) out.insert(*r.qualified_name);
    }
  });
  return {out.begin(), out.end()};
}

// How much each kind of answer was exercised, so the generator cannot go dull.
struct Exercised {
  std::size_t qualified = 0, aliased = 0, implementations = 0;
};

// A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well. The counters add up over all calls.
void check_against_scans(const LiveIndex& idx, Exercised& seen) {
  for (const std::string& q : queries_of(idx)) {
    for (ReferenceKindFilter filter : {ReferenceKindFilter{}, ReferenceKindFilter{parsing::ReferenceKind::Call}}) {
      const auto hits = find_references_by_name(idx, q, filter);
      ASSERT_EQ(as_set(idx, hits), scan_references(idx, q, filter)) << q;
      // The head is the same hits' first ones, in order, with their count.
      for (std::size_t limit : {0u, 1u, 3u, 10u, 1000u}) {
        // The total must be the full count whatever the limit: limit 0 gives no hits but still the
        // total, and a limit above the count gives all of them.
        const ReferenceHitsHead head = find_references_by_name_head(idx, q, filter, limit);
        ASSERT_EQ(head.total, hits.size()) << q << " limit " << limit;
        ASSERT_EQ(head.hits, std::vector<ReferenceHit>(hits.begin(), hits.begin() + std::min(limit, hits.size())))
            << q << " limit " << limit;
      }
      for (const auto& h : hits) {
        // A hit whose own name differs from the query came by another way. The query
        // crate::m::load finds a reference named load and counts as qualified; the query load
        // finds one named fetch and counts as aliased.
        if (h.reference->name != q) ++(q.find(':') != std::string::npos || q.find('.') != std::string::npos
                                           ? seen.qualified
                                           : seen.aliased);
      }
    }
    for (std::optional<std::string_view> d :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"trait"},
          std::optional<std::string_view>{"type"}}) {
      std::multiset<std::string> got;
      for (const auto& e : find_implementations(idx, q, d))
        got.insert(e.trait_name + ">" + e.type_name + "@" + e.path + ":" + std::to_string(e.line));
      ASSERT_EQ(got, scan_implementations(idx, q, d)) << q << " " << d.value_or("-");
      seen.implementations += got.size();
    }
  }
}

TEST(QueriesDifferential, MapsEqualScansThroughRandomUpdates) {
  std::mt19937 rng(777);
  // With 8 paths and 60 steps a round, most additions meet a path that is already present. The old
  // file's entries then have to leave the maps, or the queries would find more than the scans do.
  const std::vector<std::pair<std::string, LanguageId>> slots = {
      {"src/a.rs", LanguageId::Rust},      {"src/m/b.rs", LanguageId::Rust}, {"src/lib.rs", LanguageId::Rust},
      {"pkg/x.py", LanguageId::Python},    {"pkg/__init__.py", LanguageId::Python},
      {"app/A.java", LanguageId::Java},    {"app/B.java", LanguageId::Java}, {"c.rs", LanguageId::Rust}};
  Exercised seen;
  for (int round = 0; round < 4; ++round) {
    LiveIndex idx = new_empty_live_index();
    std::vector<LiveIndex> kept;
    for (int step = 0; step < 60; ++step) {
      const auto& [path, language] = slots[rng() % slots.size()];
      // About a quarter of the steps remove, and the path may well be absent, which must change
      // nothing.
      if (rng() % 4 == 0) {
        remove_path_entries(idx, path);
      } else {
        add_file_derived_entries(idx, path, index_source(path, language, generate_source(language, rng)));
      }
      // Taken at steps 0, 15, 30 and 45. Each copy is checked again after the round, when its maps
      // must still agree with its own files despite the updates made since.
      if (step % 15 == 0) kept.push_back(clone_live_index(idx));
      ASSERT_NO_FATAL_FAILURE(check_against_scans(idx, seen)) << "round " << round << " step " << step;
    }
    for (const auto& old : kept) ASSERT_NO_FATAL_FAILURE(check_against_scans(old, seen));
    // Takes over only the files and derives all maps in one go, so the bulk path is held to the
    // same scans as the step-by-step one.
    LiveIndex bulk = new_empty_live_index();
    bulk.files = idx.files;
    assemble_derived_maps(bulk);
    ASSERT_NO_FATAL_FAILURE(check_against_scans(bulk, seen));
  }
  // Equal but empty answers would pass every comparison above; these floors fail the test if the
  // generated sources stop producing such hits.
  EXPECT_GT(seen.qualified, 100u);
  EXPECT_GT(seen.aliased, 100u);
  EXPECT_GT(seen.implementations, 100u);
}

// Every list of the new maps views the version's own atoms after a rebuild,
// and keeps doing so through single-file changes.
void expect_own_atoms(const LiveIndex& idx) {
  // Equal text is not enough: the view has to point into this version's own atom.
  auto own = [&](std::string_view p) { return path_atom(idx, std::string(p)).data() == p.data(); };
  for (const RefMap* m : {&idx.references_by_name, &idx.references_by_qualified_name}) {
    m->for_each([&](const std::string&, const RefList& l) {
      l.for_each([&](const RefEntry& e) { EXPECT_TRUE(own(e.path)) << e.path; });
    });
  }
  idx.import_aliases_by_target.for_each([&](const std::string&, const AliasList& l) {
    l.for_each([&](std::string_view p, const std::vector<std::string>&) { EXPECT_TRUE(own(p)) << p; });
  });
}

TEST(QueriesRebuild, NewMapsViewTheRebuiltAtoms) {
  testkit::TempDir dir;
  dir.write("src/store.rs", "pub fn load() {}\npub struct Store;\nimpl Run for Store {}\n");
  dir.write("src/main.rs", "use crate::store::load as fetch;\nfn main() { crate::store::load(); fetch(); }\n");
  auto shared = new_shared_index(new_empty_live_index());
  // The first round fills an empty index, the second rebuilds one that already has entries; counts
  // that doubled in the second would show up here.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
    const auto idx = load_live_index(*shared);
    expect_own_atoms(*idx);
    EXPECT_EQ(find_references_by_name(*idx, "crate::store::load", std::nullopt).size(), 1u);
    std::vector<std::string> names;
    for (const auto& h : find_references_by_name(*idx, "load", std::nullopt)) names.push_back(h.reference->name);
    EXPECT_EQ(names, (std::vector<std::string>{"load", "fetch"}));  // the qualified call, then the alias
    EXPECT_EQ(find_implementations(*idx, "Store", "type").size(), 1u);
  }
  // The new text drops the import, so the alias fetch has to go with it and only the qualified
  // call is left for load. Removing store.rs takes away the only implementation.
  replace_indexed_file(*shared, "src/main.rs",
                       index_source("src/main.rs", LanguageId::Rust, "fn main() { crate::store::load(); }\n"));
  remove_indexed_file(*shared, "src/store.rs");
  // A version that was loaded earlier does not follow updates, so the result has to be loaded
  // anew.
  const auto after = load_live_index(*shared);
  expect_own_atoms(*after);
  EXPECT_EQ(find_references_by_name(*after, "load", std::nullopt).size(), 1u);
  EXPECT_TRUE(find_implementations(*after, "Store", std::nullopt).empty());
  // The key must go too once its last alias is gone, not stay behind with an empty list.
  EXPECT_TRUE(after->import_aliases_by_target.empty());
}

TEST(QueriesConcurrency, ReadersOfHeldVersionsWhileUpdatesPublish) {
  std::mt19937 rng(99);
  LiveIndex start = new_empty_live_index();
  for (int i = 0; i < 20; ++i) {
    const std::string path = "src/f" + std::to_string(i) + ".rs";
    add_file_derived_entries(start, path, index_source(path, LanguageId::Rust, generate_source(LanguageId::Rust, rng)));
  }
  auto shared = new_shared_index(std::move(start));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> checked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads start.
    // The rest is captured by reference and outlives the readers, which are joined before the test
    // ends.
    readers.emplace_back([&, t] {
      std::size_t q = static_cast<std::size_t>(t);
      while (!stop.load()) {
        // The paths in the hits are views into this version, so it has to be held until the pass
        // is over, however many updates are published meanwhile.
        const auto held = load_live_index(*shared);
        const std::string& name = kNames[q++ % kNames.size()];
        const auto hits = find_references_by_name(*held, name, std::nullopt);
        for (const auto& h : hits) {
          const IndexedFile* f = held->file(std::string(h.path));
          ASSERT_NE(f, nullptr);
          // The reference has to belong to the file as this version knows it, not to a newer one
          // under the same path. A failed ASSERT here ends only this reader; the test is still
          // marked as failed.
          ASSERT_TRUE(f->references.holds(h.reference));
        }
        // The total has to count all hits, whatever the limit of 50 leaves out of the groups.
        const auto grouped = group_references_by_file(*held, hits, 50);
        ASSERT_EQ(grouped.total_references, hits.size());
        (void)find_implementations(*held, name, std::nullopt);
        (void)find_references_by_name(*held, "crate::m::" + name, std::nullopt);
        checked.fetch_add(1);
      }
    });
  }
  std::mt19937 writer_rng(5);
  for (int i = 0; i < 200; ++i) {
    // Numbers up to 24 go beyond the 20 files of the start, so updates also add new paths and
    // remove absent ones.
    const std::string path = "src/f" + std::to_string(writer_rng() % 25) + ".rs";
    if (writer_rng() % 5 == 0) {
      remove_indexed_file(*shared, path);
    } else {
      replace_indexed_file(*shared, path,
                           index_source(path, LanguageId::Rust, generate_source(LanguageId::Rust, writer_rng)));
    }
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  // Without a single completed pass the readers would have checked nothing.
  EXPECT_GT(checked.load(), 0u);
}

}  // namespace
}  // namespace tessarin::live_index
