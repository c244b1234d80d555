/*
 * Checks the file index against answers worked out a second, simpler way: by hand for small cases
 * and by plain loops over standard containers for random ones. One group builds single file
 * records, a second adds, replaces and removes paths in a LiveIndex, and a third fills a file map
 * through the circuit breaker or assembles the derived maps in bulk. The random index test keeps a
 * path-to-content model beside the index and hands both to check_invariants after each step.
 * Clones taken on the way are checked again at the end, so a change that leaks into an older
 * version shows up.
 */
#include "live_index/version/store.h"

#include "common/text.h"
#include "live_index/relations/import_rules.h"

#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include <map>
#include <random>
#include <set>

namespace tessarin::live_index {
namespace {

using parsing::ReferenceRecord;
using parsing::SymbolRecord;

SymbolRecord sym(std::string name, std::uint32_t ls, std::uint32_t le, std::uint32_t bs = 0, std::uint32_t be = 0) {
  SymbolRecord s;
  s.name = std::move(name);
  s.kind = parsing::SymbolKind::Function;
  s.line_start = ls;
  s.line_end = le;
  s.byte_start = bs;
  s.byte_end = be;
  return s;
}

// The default byte range 1000 to 1001 lies outside the symbol ranges that tests with default
// references use, so such a reference is not dropped as a symbol's own name.
ReferenceRecord ref(std::string name, std::uint32_t line, std::uint32_t bs = 1000, std::uint32_t be = 1001) {
  ReferenceRecord r;
  r.name = std::move(name);
  r.line_start = r.line_end = line;
  r.byte_start = bs;
  r.byte_end = be;
  return r;
}

// A name "a::b" gives a reference named b with that qualified name; an
// alias "x=y" an import alias x of y.
IndexedFile make_file(const std::string& path, std::string content, std::vector<std::string> ref_names = {},
                      std::vector<std::string> aliases = {}) {
  // The record has no symbols, so no reference is dropped or given an enclosing symbol here; tests
  // that need symbols push them on afterwards.
  FileIndexResult r;
  r.relative_path = path;
  r.size = content.size();
  for (const std::string& name : ref_names) {
    // Splits at the last "::", so "a::b::c" would give the name c and keep the whole text as the
    // qualified name. A name without "::" leaves the qualified name unset.
    const std::size_t sep = name.rfind("::");
    r.references.push_back(ref(sep == std::string::npos ? name : name.substr(sep + 2), 0));
    if (sep != std::string::npos) r.references.back().qualified_name = name;
  }
  // Aliases are keyed by their left side, so a repeated alias keeps its last target. Text with no
  // '=' would become an alias of itself, since npos + 1 wraps to 0.
  for (const std::string& a : aliases) r.import_aliases[a.substr(0, a.find('='))] = a.substr(a.find('=') + 1);
  return build_indexed_file(std::move(r), std::move(content));
}

TEST(BuildIndexedFile, ReferenceFilteringAndEnclosingSymbols) {
  FileIndexResult r;
  r.relative_path = "a.rs";
  r.symbols = {sym("outer", 0, 20, 0, 100), sym("inner", 5, 10, 40, 60), sym("same_line", 5, 8, 41, 50)};
  r.references = {ref("outer", 0, 0, 100),  // equals a symbol's range: dropped
                  ref("x", 6, 0, 101),      // one byte off: kept, innermost is "inner"
                  ref("y", 2),              // only "outer"
                  ref("z", 30)};            // outside every symbol
  r.references[3].enclosing_symbol = 7;     // already set: kept
  r.references.push_back(ref("w", 40));
  IndexedFile f = build_indexed_file(std::move(r), "content");
  // Five references went in and one was dropped, so the later ones move down by one: z, set at
  // index 3 above, is read back at index 2.
  ASSERT_EQ(f.references.size(), 4u);
  EXPECT_EQ(f.references[0].name, "x");
  EXPECT_EQ(f.references[0].enclosing_symbol, 1u);  // "same_line" starts on the same line: earlier one wins
  EXPECT_EQ(f.references[1].enclosing_symbol, 0u);
  EXPECT_EQ(f.references[2].enclosing_symbol, 7u);
  EXPECT_FALSE(f.references[3].enclosing_symbol.has_value());
  EXPECT_EQ(f.content, "content");
  EXPECT_EQ(f.mtime, 0u);
}

// Random nested, overlapping and same-line symbols: every reference gets
// the symbol a plain pass over all symbols picks (latest start, first
// listed among equal starts), and only exact symbol ranges drop a reference.
TEST(BuildIndexedFile, EnclosingSymbolsAgreeWithAPlainPass) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    FileIndexResult r;
    const std::uint32_t lines = 1 + rng() % 60;
    // Starts, ends and byte ranges come from small intervals so that shared start lines and exact
    // byte matches turn up often; wide intervals would leave the tie and drop rules untested.
    for (std::uint32_t i = rng() % 25; i > 0; --i) {
      const std::uint32_t start = rng() % lines;
      const std::uint32_t bytes = rng() % 200;
      r.symbols.push_back(sym("s", start, start + rng() % 8, bytes, bytes + rng() % 3));
    }
    for (std::uint32_t i = rng() % 40; i > 0; --i) {
      const std::uint32_t bytes = rng() % 200;
      r.references.push_back(ref("r", rng() % (lines + 5), bytes, bytes + rng() % 3));
    }
    // The expected answers must be worked out before r is moved into build_indexed_file. A dropped
    // reference adds no entry, which keeps expected in step with the surviving references.
    std::vector<std::optional<std::uint32_t>> expected;
    for (const ReferenceRecord& x : r.references) {
      bool dropped = false;
      std::optional<std::uint32_t> best;
      for (std::uint32_t i = 0; i < r.symbols.size(); ++i) {
        const SymbolRecord& s = r.symbols[i];
        dropped = dropped || (s.byte_start == x.byte_start && s.byte_end == x.byte_end);
        if (s.line_start <= x.line_start && s.line_end >= x.line_start &&
            (!best || s.line_start > r.symbols[*best].line_start))
          best = i;
      }
      if (!dropped) expected.push_back(best);
    }
    IndexedFile f = build_indexed_file(std::move(r), "");
    ASSERT_EQ(f.references.size(), expected.size()) << round;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& got = f.references[i].enclosing_symbol;
      EXPECT_EQ(got.has_value(), expected[i].has_value()) << round << " " << i;
      if (got && expected[i]) EXPECT_EQ(*got, *expected[i]) << round << " " << i;
    }
  }
}

TEST(BuildIndexedFile, NoSymbolsKeepsAllReferences) {
  FileIndexResult r;
  r.references = {ref("a", 0), ref("b", 1)};
  IndexedFile f = build_indexed_file(std::move(r), "");
  ASSERT_EQ(f.references.size(), 2u);
  EXPECT_FALSE(f.references[0].enclosing_symbol);
}

// A missing key gives an empty list, so callers cannot tell it from a key that is present with no
// paths.
std::vector<std::string> path_list(const PathMap& m, const std::string& key) {
  std::vector<std::string> out;
  if (const PathList* l = m.find(key)) l->for_each([&](std::string_view p) { out.emplace_back(p); });
  return out;
}

TEST(LiveIndexOps, NameMaps) {
  LiveIndex idx = new_empty_live_index();
  EXPECT_TRUE(idx.is_empty);
  EXPECT_EQ(idx.load_source, IndexLoadSource::EmptyBootstrap);
  add_file_derived_entries(idx, "README.md", make_file("README.md", "hi"));
  // The record is built under the name "x" but added under another path. The relative_path check
  // below shows that the path given to add_file_derived_entries wins.
  add_file_derived_entries(idx, "src/a/SRC/b.rs", make_file("x", "fn b() {}"));
  add_file_derived_entries(idx, "Src/Main.rs", make_file("Src/Main.rs", ""));
  add_file_derived_entries(idx, "src/main.rs", make_file("src/main.rs", ""));
  EXPECT_FALSE(idx.is_empty);
  EXPECT_EQ(path_list(idx.paths_by_file_name, "readme.md"), (std::vector<std::string>{"README.md"}));
  // Keys are lower-cased while the paths keep their case. Both spellings therefore share one key,
  // ordered by bytes: 'S' (0x53) comes before 's' (0x73).
  EXPECT_EQ(path_list(idx.paths_by_file_name, "main.rs"), (std::vector<std::string>{"Src/Main.rs", "src/main.rs"}));
  // src/a/SRC/b.rs has the component twice once case is folded, yet it is listed once. The order
  // is by path, not by insertion, as that file was added before the other two.
  EXPECT_EQ(path_list(idx.paths_by_dir_component, "src"),
            (std::vector<std::string>{"Src/Main.rs", "src/a/SRC/b.rs", "src/main.rs"}));
  EXPECT_EQ(path_list(idx.paths_by_dir_component, "a"), (std::vector<std::string>{"src/a/SRC/b.rs"}));
  EXPECT_EQ(idx.file("src/a/SRC/b.rs")->relative_path, "src/a/SRC/b.rs");
  // Both slash kinds separate, the empty part in "//" is skipped, A folds into the a already seen,
  // and the last part is the file name and so left out.
  EXPECT_EQ(dir_components("a\\b//c/A/x.rs"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(dir_components("x.rs").empty());
}

// Random sets and erases over a few paths, against a plain map: the inline
// one-path form and the per-path map answer alike through every change, and
// a copy or move taken in either form keeps its own entries.
TEST(RefListOps, SetsAndErasesMatchAPlainMap) {
  // The model's keys are views into these strings, so the vector has to outlive the models and
  // stay unchanged.
  const std::vector<std::string> paths{"a.rs", "b.rs", "c.rs"};
  using Model = std::map<std::string_view, RefList::Indices>;
  auto check = [&](const RefList& list, const Model& model) {
    std::size_t count = 0;
    // Multisets, because an index list may hold the same number twice, as in {4, 4}, and both must
    // be reported. The order in which to_vector lists the entries is left open.
    std::multiset<std::pair<std::string_view, std::uint32_t>> want, got;
    for (const auto& [mp, ix] : model) {
      count += ix.size();
      for (std::uint32_t i : ix) want.emplace(mp, i);
      // A path set to an empty index list is still found. After set("a.rs", {}) alone, find gives
      // an empty list rather than null, while size is 0 and empty is true, since both count
      // indices and not paths.
      ASSERT_NE(list.find(mp), nullptr) << mp;
      EXPECT_EQ(*list.find(mp), ix) << mp;
    }
    for (const auto& q : paths) {
      if (!model.count(q)) {
        EXPECT_EQ(list.find(q), nullptr) << q;
      }
    }
    for (const RefEntry& e : list.to_vector()) got.emplace(e.path, e.index);
    ASSERT_EQ(list.size(), count);
    ASSERT_EQ(list.empty(), count == 0);
    ASSERT_EQ(got, want);
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    RefList list;
    Model model;
    // About a third of the rounds start from from_entries, with anything from no path to all
    // three, so lists built in bulk go through the same later changes as lists grown by set.
    if (rng() % 3 == 0) {
      std::vector<std::pair<std::string_view, RefList::Indices>> entries;
      for (const auto& p : paths) {
        if (rng() % 2 == 0) entries.emplace_back(p, RefList::Indices{static_cast<std::uint32_t>(rng() % 9)});
      }
      for (const auto& [p, ix] : entries) model[p] = ix;
      list = RefList::from_entries(entries);
    }
    std::vector<std::pair<RefList, Model>> kept;
    for (int step = 0; step < 12; ++step) {
      const std::string_view p = paths[rng() % paths.size()];
      if (rng() % 3 == 0) {
        list.erase(p);
        model.erase(p);
      } else {
        // The size is 0, 1 or 2, so empty lists are stored too, and the numbers are neither sorted
        // nor unique; the list must hand them back just as given.
        RefList::Indices ix(rng() % 3);
        for (auto& i : ix) i = static_cast<std::uint32_t>(rng() % 9);
        list.set(p, ix);
        model[p] = ix;
      }
      switch (rng() % 6) {
        case 0: kept.emplace_back(list, model); break;
        case 1: {
          // Covers the move constructor and then a move assignment into the emptied source, which
          // has to be usable again as a target.
          RefList moved(std::move(list));
          list = std::move(moved);
          break;
        }
        case 2:
          if (!kept.empty()) {
            list = kept.back().first;  // over whichever form it held
            model = kept.back().second;
          }
          break;
        default: break;
      }
      check(list, model);
    }
    // The copies are checked after all steps are done. A copy that shared changeable storage with
    // the live list would by now show the later sets and erases.
    for (const auto& [copy, copy_model] : kept) check(copy, copy_model);
  }
}

TEST(LiveIndexOps, FileIdsAndRemoval) {
  LiveIndex idx = new_empty_live_index();
  add_file_derived_entries(idx, "a.rs", make_file("a.rs", "abcd"));
  add_file_derived_entries(idx, "b.rs", make_file("b.rs", "xy"));  // too short: an id, no postings
  EXPECT_EQ(idx.trigrams.id_of("a.rs"), 0u);
  EXPECT_EQ(idx.trigrams.id_of("b.rs"), 1u);
  // Adding a path that is present replaces its entries under the same id. The content is
  // lower-cased for trigrams, so "ABCE" gives abc and bce, and bcd from the old "abcd" has to go.
  add_file_derived_entries(idx, "a.rs", make_file("a.rs", "ABCE"));
  EXPECT_EQ(idx.trigrams.id_of("a.rs"), 0u);
  EXPECT_EQ(idx.trigrams.posting_list(Trigram{'a', 'b', 'c'}), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(idx.trigrams.posting_list(Trigram{'b', 'c', 'd'}).empty());
  remove_path_entries(idx, "a.rs");
  add_file_derived_entries(idx, "a.rs", make_file("a.rs", "abc"));
  // Removing a path gives up its id for good: a.rs had 0, b.rs holds 1, so the returning a.rs gets
  // 2 and next_file_id moves to 3.
  EXPECT_EQ(idx.trigrams.id_of("a.rs"), 2u);
  EXPECT_EQ(idx.trigrams.next_file_id, 3u);

  // Removing an unknown path must be a complete no-op that leaves even the update time alone.
  const auto before = idx.updated_at;
  remove_path_entries(idx, "missing.rs");
  EXPECT_EQ(idx.updated_at, before);

  remove_path_entries(idx, "a.rs");
  remove_path_entries(idx, "b.rs");
  EXPECT_TRUE(idx.files.empty());
  EXPECT_TRUE(idx.paths_by_file_name.empty());
  EXPECT_TRUE(idx.references_by_name.empty());
  // Counts the posting lists themselves rather than their ids, so a trigram left behind with an
  // empty list would fail here too.
  std::size_t lists = 0;
  idx.trigrams.for_each_posting([&](Trigram, const std::vector<std::uint64_t>&) { ++lists; });
  EXPECT_EQ(lists, 0u);
  // is_empty does not follow the file count: it turns false on the first add and stays false after
  // the last file is removed.
  EXPECT_FALSE(idx.is_empty);
}

TEST(LiveIndexOps, NonAsciiUpperCaseIsNotFolded) {
  LiveIndex idx = new_empty_live_index();
  // Three bytes make exactly one trigram, so each file has a single posting list. If É (c3 89)
  // were folded to é (c3 a9), both ids would land in the second list and the first would be empty.
  add_file_derived_entries(idx, "u.txt", make_file("u.txt", "\xc3\x89t"));  // "Ét"
  add_file_derived_entries(idx, "l.txt", make_file("l.txt", "\xc3\xa9t"));  // "ét"
  EXPECT_EQ(idx.trigrams.posting_list(Trigram{0xc3, 0x89, 't'}), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(idx.trigrams.posting_list(Trigram{0xc3, 0xa9, 't'}), (std::vector<std::uint64_t>{1}));
}

// Recomputes every derived map from the file map and compares.
void check_invariants(const LiveIndex& idx, const std::map<std::string, std::string>& model) {
  // The model vouches for paths and contents. References, aliases and symbols are read from the
  // stored records, so what is tested is that the derived maps agree with those records. A fatal
  // assertion leaves just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(idx.files.size(), model.size());
  ASSERT_EQ(idx.trigrams.path_to_id.size(), model.size());
  ASSERT_EQ(idx.trigrams.id_to_path.size(), model.size());
  std::map<std::uint32_t, std::set<std::uint64_t>> want_postings;
  std::map<std::string, std::set<std::pair<std::string, std::uint32_t>>> want_refs, want_qualified;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> want_aliases;
  std::map<std::string, std::vector<std::string>> want_names, want_dirs;
  for (const auto& [path, content] : model) {
    const IndexedFile* f = idx.file(path);
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(f->content, content);
    auto id = idx.trigrams.id_of(path);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(*idx.trigrams.path_of(*id), path);
    // Trigrams come from the content with ASCII letters lowered, the same folding the index has to
    // use; symbol names, checked at the end, are lowered by the full Unicode rules instead.
    const TrigramSet set = extract_trigrams(ascii_lower_copy(content));
    for (std::uint32_t k : set.keys()) want_postings[k].insert(*id);
    for (std::uint32_t i = 0; i < f->references.size(); ++i) {
      want_refs[f->references[i].name].insert({path, i});
      if (f->references[i].qualified_name) want_qualified[*f->references[i].qualified_name].insert({path, i});
    }
    for (const auto& [alias, target] : f->import_aliases) want_aliases[target][path].push_back(alias);
    if (auto n = lower_file_name(path)) want_names[*n].push_back(path);
    for (const auto& d : dir_components(path)) want_dirs[d].push_back(path);
  }
  std::map<std::uint32_t, std::set<std::uint64_t>> got_postings;
  idx.trigrams.for_each_posting([&](Trigram t, const std::vector<std::uint64_t>& ids) {
    ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    got_postings[pack_trigram(t)] = std::set<std::uint64_t>(ids.begin(), ids.end());
    // Turning the ids into a set would hide a repeated id, so the sizes are compared as well. An
    // empty posting list also fails the comparison below, since the expected map has no key
    // without ids.
    ASSERT_EQ(got_postings[pack_trigram(t)].size(), ids.size());
  });
  ASSERT_EQ(got_postings, want_postings);
  // Every path a list holds views the version's own atom.
  auto own_atom = [&](std::string_view p) { return path_atom(idx, std::string(p)).data() == p.data(); };
  auto collect_refs = [&](const RefMap& m) {
    std::map<std::string, std::set<std::pair<std::string, std::uint32_t>>> got;
    m.for_each([&](const std::string& name, const RefList& l) {
      EXPECT_FALSE(l.empty());
      l.for_each([&](const RefEntry& e) {
        EXPECT_TRUE(own_atom(e.path)) << e.path;
        got[name].insert({std::string(e.path), e.index});
      });
    });
    return got;
  };
  ASSERT_EQ(collect_refs(idx.references_by_name), want_refs);
  ASSERT_EQ(collect_refs(idx.references_by_qualified_name), want_qualified);
  // The expected aliases are sorted but the index's are taken as they come, so the index must
  // store them in byte order. With f=foo and Foo=foo in one file, the list for foo is {"Foo",
  // "f"}.
  for (auto& [_, per_path] : want_aliases) {
    for (auto& [__, aliases] : per_path) std::sort(aliases.begin(), aliases.end());
  }
  std::map<std::string, std::map<std::string, std::vector<std::string>>> got_aliases;
  idx.import_aliases_by_target.for_each([&](const std::string& target, const AliasList& l) {
    EXPECT_FALSE(l.empty());
    l.for_each([&](std::string_view p, const std::vector<std::string>& aliases) {
      EXPECT_TRUE(own_atom(p)) << p;
      got_aliases[target][std::string(p)] = aliases;
    });
  });
  ASSERT_EQ(got_aliases, want_aliases);
  // Keeps the paths in the order the lists give them, so the comparisons further down test byte
  // order as well as membership.
  auto collect = [](const PathMap& m) {
    std::map<std::string, std::vector<std::string>> out;
    m.for_each([&](const std::string& k, const PathList& l) {
      l.for_each([&](std::string_view p) { out[k].emplace_back(p); });
    });
    return out;
  };
  for (auto* w : {&want_names, &want_dirs}) {
    for (auto& [k, v] : *w) std::sort(v.begin(), v.end());
  }
  // The import, namespace, type and impl maps, from a scan written here.
  std::map<std::string, std::set<std::pair<std::string, std::uint32_t>>> want_segments, want_types, want_impls;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> want_members;
  auto segments_of = [](std::string_view text) {
    std::set<std::string> out;
    std::string cur;
    // The added "/" flushes the last segment. "a::foo" gives a and foo; the empty piece between
    // the two colons is skipped.
    for (char c : std::string(text) + "/") {
      if (c == '/' || c == '.' || c == ':') {
        if (!cur.empty()) out.insert(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    return out;
  };
  for (const auto& [path, _] : model) {
    const IndexedFile& f = *idx.file(path);
    for (std::uint32_t i = 0; i < f.references.size(); ++i) {
      const auto& r = f.references[i];
      if (r.kind != parsing::ReferenceKind::Import) continue;
      auto segs = segments_of(r.name);
      // Merging into a set means a segment found in both the name and the qualified name gives one
      // entry. An import of a::foo, stored with the name foo, is listed once under a and once
      // under foo.
      if (r.qualified_name) segs.merge(segments_of(*r.qualified_name));
      for (const auto& seg : segs) want_segments[seg].insert({path, i});
      if (f.language == parsing::LanguageId::Java && r.qualified_name) {
        // The subscript alone creates an entry with an empty string list. Namespace members use
        // the alias list type just as a set of paths, so the strings must be empty while the path
        // is present. A Java file is a member both of the package it declares and of the packages
        // it imports from.
        if (auto pkg = imported_package_of(*r.qualified_name)) want_members[namespace_key(f.language, *pkg)][path];
      }
    }
    if (auto ns = declared_namespace_of_file(f)) want_members[namespace_key(f.language, *ns)][path];
    for (std::uint32_t i = 0; i < f.symbols.size(); ++i) {
      const auto& sy = f.symbols[i];
      // Structs below the top level stay out of the type map; impl blocks, handled next, are taken
      // at any depth.
      if (sy.depth == 0 && sy.kind == parsing::SymbolKind::Struct) want_types[sy.name].insert({path, i});
      if (sy.kind != parsing::SymbolKind::Impl) continue;
      // One impl name can give several keys. "impl Scan for Foo" is filed under "Scan for Foo",
      // the text after "impl ", and under "Foo", the text after " for " found at position 9.
      if (sy.name.starts_with("impl ")) want_impls[sy.name.substr(5)].insert({path, i});
      for (std::size_t at = sy.name.find(" for "); at != std::string::npos; at = sy.name.find(" for ", at + 1))
        want_impls[sy.name.substr(at + 5)].insert({path, i});
    }
  }
  ASSERT_EQ(collect_refs(idx.import_refs_by_segment), want_segments);
  ASSERT_EQ(collect_refs(idx.type_definitions_by_name), want_types);
  ASSERT_EQ(collect_refs(idx.impl_blocks_by_type), want_impls);
  std::map<std::string, std::map<std::string, std::vector<std::string>>> got_members;
  idx.namespace_members.for_each([&](const std::string& key, const AliasList& l) {
    EXPECT_FALSE(l.empty());
    l.for_each([&](std::string_view p, const std::vector<std::string>& v) {
      EXPECT_TRUE(own_atom(p)) << p;
      got_members[key][std::string(p)] = v;
    });
  });
  ASSERT_EQ(got_members, want_members);
  ASSERT_EQ(collect(idx.paths_by_file_name), want_names);
  ASSERT_EQ(collect(idx.paths_by_dir_component), want_dirs);
  // The sorted path list holds every path once, in byte order, as atoms.
  std::vector<std::string> want_sorted;
  for (const auto& [path, _] : model) want_sorted.push_back(path);
  std::vector<std::string> got_sorted;
  idx.sorted_paths.for_each([&](std::string_view p) {
    EXPECT_TRUE(own_atom(p)) << p;
    got_sorted.emplace_back(p);
  });
  ASSERT_EQ(got_sorted, want_sorted);
  // Each symbol name's defining files, in byte order, as atoms.
  std::map<std::string, std::vector<std::string>> want_defined;
  for (const auto& [path, _] : model) {
    for (const auto& sy : idx.file(path)->symbols) {
      if (sy.name.empty()) continue;
      auto& v = want_defined[sy.name.str()];
      // Looking at the last path is enough to drop repeats because the walk finishes one file
      // before the next: a file that defines Foo twice adds its path once.
      if (v.empty() || v.back() != path) v.push_back(path);
    }
  }
  // The equal count together with the lookup of each expected name proves that no extra name is
  // left in the map.
  ASSERT_EQ(idx.definitions_by_name.size(), want_defined.size());
  for (const auto& [name, want] : want_defined) {
    const DefinitionPaths* got = definition_paths(idx.definitions_by_name, name);
    ASSERT_NE(got, nullptr) << name;
    for (std::string_view p : *got) EXPECT_TRUE(own_atom(p)) << p;
    ASSERT_EQ(std::vector<std::string>(got->begin(), got->end()), want) << name;
  }
  // Every record carries its names lower-cased the full Unicode way.
  for (const auto& [path, _] : model) {
    const IndexedFile& f = *idx.file(path);
    // Symbols are pushed onto a record after build_indexed_file has run, so their lowered names
    // have to be made when the file is added; coverage is checked before any of them is read.
    ASSERT_TRUE(f.lowered_names.covers(f.symbols.size())) << path;
    for (std::size_t i = 0; i < f.symbols.size(); ++i) {
      ASSERT_EQ(f.lowered_names.name(i), text::to_lower(f.symbols[i].name)) << path;
    }
  }
}

// A name's defining paths through single-file changes, the one-path form
// turning into the shared list and back; every older version keeps its own.
TEST(LiveIndexOps, DefinitionPathsFollowSingleFileChanges) {
  using Paths = std::vector<std::string>;
  struct Step {
    const char* path;
    std::vector<std::string> defines;
    bool remove;  // the file goes
    Paths foo, bar;  // after the step
  };
  // The second step defines Foo twice in one file but expects one path. The sixth leaves a.rs in
  // place with no symbols, so Foo loses its last path without a file being removed.
  const std::vector<Step> steps = {
      {"b.rs", {"Foo"}, false, {"b.rs"}, {}},
      {"a.rs", {"Foo", "Bar", "Foo"}, false, {"a.rs", "b.rs"}, {"a.rs"}},
      {"c.rs", {"Foo"}, false, {"a.rs", "b.rs", "c.rs"}, {"a.rs"}},
      {"b.rs", {"Bar"}, false, {"a.rs", "c.rs"}, {"a.rs", "b.rs"}},
      {"c.rs", {}, true, {"a.rs"}, {"a.rs", "b.rs"}},
      {"a.rs", {}, false, {}, {"b.rs"}},
      {"a.rs", {"Foo"}, false, {"a.rs"}, {"b.rs"}},
      {"b.rs", {}, true, {"a.rs"}, {}},
  };
  auto paths_of = [](const LiveIndex& idx, std::string_view name) {
    const DefinitionPaths* got = definition_paths(idx.definitions_by_name, name);
    // A name whose last defining file is gone must vanish from the map; being found with no paths
    // is a failure.
    if (got != nullptr) EXPECT_FALSE(got->empty()) << name;
    return got != nullptr ? Paths(got->begin(), got->end()) : Paths{};
  };
  LiveIndex idx = new_empty_live_index();
  std::vector<LiveIndex> kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    if (st.remove) {
      remove_path_entries(idx, st.path);
    } else {
      IndexedFile f = make_file(st.path, "x");
      for (const std::string& n : st.defines) f.symbols.push_back(sym(n, 0, 0));
      add_file_derived_entries(idx, st.path, std::move(f));
    }
    EXPECT_EQ(paths_of(idx, "Foo"), st.foo);
    EXPECT_EQ(paths_of(idx, "Bar"), st.bar);
    EXPECT_EQ(idx.definitions_by_name.size(), (st.foo.empty() ? 0u : 1u) + (st.bar.empty() ? 0u : 1u));
    // The clone is taken after the step, so kept[i] must go on matching steps[i] through all later
    // changes.
    kept.push_back(clone_live_index(idx));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(paths_of(kept[i], "Foo"), steps[i].foo) << i;
    EXPECT_EQ(paths_of(kept[i], "Bar"), steps[i].bar) << i;
  }
}

TEST(LiveIndexOps, RandomSequencesKeepInvariants) {
  // The bound is set by a free function and outlasts this test, so the old value is saved here and
  // put back at the end.
  const std::size_t saved_bound = trigram_fold_bound();
  set_trigram_fold_bound(6);  // exercise background folds and their installation
  std::mt19937 rng(12345);
  // The paths differ in case, use both slash kinds, repeat file names in different directories and
  // include one with neither directory nor extension. Twelve paths over 150 steps make replacing
  // and re-adding common.
  const std::vector<std::string> paths = {"a.rs", "src/b.rs", "src/x/C.rs", "Src/b.rs", "lib\\d.py", "x/y/z/w.go",
                                          "README.md", "src/a.rs", "t/src/a.rs", "q", "app/A.java", "B.java"};
  const std::vector<std::string> names = {"foo", "bar", "Foo", "baz", "new", "a::foo", "b::foo", "a::new"};
  const std::vector<std::string> aliases = {"f=foo", "g=foo", "Foo=foo", "b=bar", "n=new"};
  for (int round = 0; round < 6; ++round) {
    LiveIndex idx = new_empty_live_index();
    std::map<std::string, std::string> model;
    std::vector<std::pair<LiveIndex, std::map<std::string, std::string>>> kept;  // older versions
    for (int step = 0; step < 150; ++step) {
      const std::string& path = paths[rng() % paths.size()];
      const int op = static_cast<int>(rng() % 10);
      if (op < 3) {
        remove_path_entries(idx, path);
        model.erase(path);
      } else {
        std::string content;
        const int len = static_cast<int>(rng() % 24);
        // The literal has 12 characters and index 12 reads its closing null, so contents may hold
        // null bytes as well as a lone 0xc3, which is not valid UTF-8. Lengths below 3 give files
        // without trigrams.
        for (int i = 0; i < len; ++i) content.push_back("abcABC xyz\n\xc3"[rng() % 13]);
        std::vector<std::string> refs;
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) refs.push_back(names[rng() % names.size()]);
        std::vector<std::string> as;
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) as.push_back(aliases[rng() % aliases.size()]);
        if (path.ends_with(".java") && rng() % 2 == 0) content = "package " + names[rng() % names.size()] + ";\n" + content;
        IndexedFile f = make_file(path, content, refs, as);
        // make_file sets no language, so it is set here, before the file is added; the package and
        // import entries are derived during the add.
        if (path.ends_with(".java")) f.language = parsing::LanguageId::Java;
        testkit::edit_references(f, [&](auto& rows) {
          for (auto& r : rows) {
            if (rng() % 2 == 0) r.kind = parsing::ReferenceKind::Import;
          }
        });
        const std::vector<std::string> symbol_names = {"Foo", "impl Foo", "impl Scan for Foo", "Bar", "impl Bar",
                                                       "GRÖßE_İ"};
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
          const std::string& n = symbol_names[rng() % symbol_names.size()];
          f.symbols.push_back(sym(n, 0, 0));
          f.symbols.back().kind = n.starts_with("impl") ? parsing::SymbolKind::Impl : parsing::SymbolKind::Struct;
          // About a third of the symbols are nested, which must keep the structs among them out of
          // the type map but not the impl blocks out of theirs.
          f.symbols.back().depth = rng() % 3 == 0 ? 1 : 0;
        }
        add_file_derived_entries(idx, path, std::move(f));
        model[path] = content;
      }
      if (step % 37 == 0) idx.trigrams.fold_now();
      if (step % 23 == 0) kept.emplace_back(clone_live_index(idx), model);
      // Waits on just every fifth step, so on the others the check may run while a background fold
      // is still under way. The answers must be the same before and after a fold is installed.
      if (step % 5 == 0) idx.trigrams.wait_for_background_fold();
      ASSERT_NO_FATAL_FAILURE(check_invariants(idx, model)) << "round " << round << " step " << step;
      // Ids are never reused.
      std::set<std::uint64_t> ids;
      // The highest live id must lie below the next one to be handed out, or a new file could take
      // an id already in use. With no files left there is nothing to compare.
      idx.trigrams.id_to_path.for_each([&](std::uint64_t id, const std::string&) { ids.insert(id); });
      if (!ids.empty()) {
        ASSERT_LT(*ids.rbegin(), idx.trigrams.next_file_id);
      }
    }
    // Older versions are unaffected by later changes.
    for (auto& [old, old_model] : kept) ASSERT_NO_FATAL_FAILURE(check_invariants(old, old_model));
    // The bulk assembly of the same file map gives the same maps.
    LiveIndex bulk = new_empty_live_index();
    // Just the file map is carried over, so the other maps come from the assembly alone. The
    // trigram ids may differ from those in idx, which is fine because check_invariants reads them
    // from the index it is given.
    bulk.files = idx.files;
    assemble_derived_maps(bulk);
    ASSERT_NO_FATAL_FAILURE(check_invariants(bulk, model));
  }
  set_trigram_fold_bound(saved_bound);
}

TEST(LoadAssembly, BreakerWalk) {
  auto results = [](std::vector<bool> fails) {
    std::vector<std::pair<std::string, IndexedFile>> out;
    for (std::size_t i = 0; i < fails.size(); ++i) {
      IndexedFile f;
      f.parse_status = fails[i] ? ParseStatus::failed("bad " + std::to_string(i)) : ParseStatus::parsed();
      out.emplace_back("f" + std::to_string(i) + ".rs", std::move(f));
    }
    return out;
  };
  {
    CircuitBreaker b(0.2);
    FileMap files;
    // Four failures out of four are far over 20%, yet the breaker holds, because a share of so few
    // failures is not acted on.
    fill_file_map_with_breaker(results({true, true, true, true}), b, files);
    EXPECT_FALSE(b.tripped);
    EXPECT_EQ(files.size(), 4u);
  }
  {
    // Two bad files of nine: the walk goes on and keeps them as failed.
    CircuitBreaker b(0.2);
    FileMap files;
    fill_file_map_with_breaker(results({true, true, false, false, false, false, false, false, false}), b, files);
    EXPECT_FALSE(b.tripped);
    EXPECT_EQ(files.size(), 9u);
    ASSERT_TRUE(files.contains("f1.rs"));
    EXPECT_EQ((*files.find("f1.rs"))->parse_status.state, ParseState::Failed);
    EXPECT_EQ(b.failed.load(), 2u);
  }
  {
    CircuitBreaker b(0.2);
    std::vector<bool> fails(10, true);
    fails.resize(15, false);
    FileMap files;
    fill_file_map_with_breaker(results(fails), b, files);
    EXPECT_TRUE(b.tripped);
    // The tenth failure trips the breaker and that file is still stored; the walk then stops, so
    // the five good files after it are neither stored nor counted in the total.
    EXPECT_EQ(files.size(), 10u);
    EXPECT_TRUE(files.contains("f9.rs"));
    EXPECT_FALSE(files.contains("f10.rs"));
    EXPECT_EQ(b.total.load(), 10u);
    // The percentage is worked out over the files walked, 10 of 10, not over the 15 handed in, and
    // the first three failures are listed in walk order.
    EXPECT_EQ(circuit_breaker_summary(b),
              "circuit breaker tripped: 10/10 files failed (100% > 20%)\nTop failures:\n"
              "  - f0.rs: bad 0\n  - f1.rs: bad 1\n  - f2.rs: bad 2");
  }
}

// A fresh map is filled in one bulk build: it must hold what setting the
// files one by one holds, in the same order (the file map's order gives the
// trigram ids), whether the breaker trips or not, and a map that holds
// files already keeps them.
TEST(LoadAssembly, FillingAFreshMapMatchesSettingEachFile) {
  struct Case {
    std::size_t files;
    std::size_t good;  // the first ones parse, the rest fail
    // How many files end up in the map, counting the one that trips the breaker. With 40 good
    // files the tenth failure makes 10 of 50, exactly a fifth and so not over it; the eleventh
    // makes 11 of 51, which trips. With 8 good ones the share is over a fifth early on, but the
    // walk lasts until the tenth failure, at 18.
    std::size_t kept;
  };
  // The breaker trips at ten failures or more once they are over a fifth.
  const Case cases[] = {{0, 0, 0},     {1, 1, 1},      {8, 8, 8},    {9, 9, 9},
                        {300, 300, 300}, {300, 40, 51}, {30, 8, 18}, {20, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.files << " files, " << c.good << " parsed");
    // A function rather than a value, because each fill moves the files out and needs a fresh set.
    auto results = [&] {
      std::vector<std::pair<std::string, IndexedFile>> out;
      for (std::size_t i = 0; i < c.files; ++i) {
        IndexedFile f;
        f.parse_status = i < c.good ? ParseStatus::parsed() : ParseStatus::failed("bad");
        out.emplace_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".rs", std::move(f));
      }
      return out;
    };
    FileMap one_by_one;
    for (auto& [path, file] : results()) {
      if (one_by_one.size() == c.kept) break;
      one_by_one.set(path, std::make_shared<const IndexedFile>(std::move(file)));
    }
    CircuitBreaker breaker(0.2);
    FileMap filled;
    fill_file_map_with_breaker(results(), breaker, filled);
    EXPECT_EQ(breaker.tripped, c.kept < c.files);
    auto order = [](const FileMap& m) {
      std::vector<std::string> paths;
      m.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>&) { paths.push_back(p); });
      return paths;
    };
    EXPECT_EQ(filled.size(), c.kept);
    // Equal contents are not enough: trigram ids are given in the map's iteration order, so a bulk
    // build with another order would number the files differently.
    EXPECT_EQ(order(filled), order(one_by_one));
    for (std::size_t i = 0; i < c.kept; ++i) {
      const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".rs";
      ASSERT_TRUE(filled.contains(path)) << path;
      // The generated records leave relative_path unset, so the fill has to copy it from the key.
      EXPECT_EQ((*filled.find(path))->relative_path, path);
    }

    // A breaker keeps its counts and its tripped state, so this second fill needs a new one. The
    // file already in the map is not walked or counted, hence exactly one more than before.
    CircuitBreaker again(0.2);
    FileMap held;
    held.set("kept.rs", std::make_shared<const IndexedFile>());
    fill_file_map_with_breaker(results(), again, held);
    EXPECT_EQ(held.size(), c.kept + 1);
    EXPECT_TRUE(held.contains("kept.rs"));
  }
}

TEST(LoadAssembly, BulkMaps) {
  FileMap files;
  // z is set before a, so the expected list for src shows that the bulk build sorts the paths
  // itself.
  files.set("src/z.rs", std::make_shared<const IndexedFile>(make_file("src/z.rs", "zz", {"foo", "foo"})));
  files.set("src/a.rs", std::make_shared<const IndexedFile>(make_file("src/a.rs", "ab", {"foo"})));
  const PathAtoms atoms = build_path_atoms(files);
  auto [by_name, by_dir] = build_path_name_maps(files, atoms);
  EXPECT_EQ(path_list(by_dir, "src"), (std::vector<std::string>{"src/a.rs", "src/z.rs"}));
  RefMap refs = build_references_by_name(files, atoms);
  ASSERT_NE(refs.find("foo"), nullptr);
  // The size counts references, not files: two in z.rs and one in a.rs.
  EXPECT_EQ(refs.find("foo")->size(), 3u);
  LiveIndex idx;
  idx.files = files;
  assemble_derived_maps(idx);
  EXPECT_EQ(idx.trigrams.file_count(), 2u);  // short contents still get ids
}

}  // namespace
}  // namespace tessarin::live_index
