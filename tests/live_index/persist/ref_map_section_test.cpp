// The reference maps through a snapshot: a restore of a real project's
// snapshot holds the maps a cold build of it makes, and a section that its
// records do not give, entry for entry, is refused.
#include "live_index/persist/ref_map_section.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/reference_edits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hash/sha256.h"
#include "live_index/build/load.h"
#include "live_index/persist/codec.h"
#include "live_index/persist/restore.h"
#include "live_index/version/file_entries.h"
#include "live_index/version/shared_index.h"
#include "support/support.h"

#include "live_index/persist/persist_support.h"

namespace tessarin::live_index::persist {
namespace {

using testing_support::bytes_of;

using Flat = std::vector<std::tuple<std::string, std::string, std::vector<std::uint32_t>>>;

Flat flat(const RefMap& map) {
  Flat out;
  map.for_each([&](const std::string& key, const RefList& list) {
    list.for_each_path_while([&](std::string_view path, const RefList::Indices& ix) {
      out.emplace_back(key, std::string(path), std::vector<std::uint32_t>(ix.begin(), ix.end()));
      return true;
    });
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Flat> flat_all(const DerivedMaps& maps) {
  return {flat(maps.references_by_name), flat(maps.references_by_qualified_name), flat(maps.import_refs_by_segment),
          flat(maps.type_definitions_by_name), flat(maps.impl_blocks_by_type)};
}

// The four path maps (IndexPathMaps) as sorted rows of key, path and values.
using FlatPaths = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;

FlatPaths flat_aliases(const AliasMap& map) {
  FlatPaths out;
  map.for_each([&](const std::string& key, const AliasList& list) {
    list.for_each([&](std::string_view path, const std::vector<std::string>& aliases) {
      out.emplace_back(key, std::string(path), aliases);
    });
  });
  std::sort(out.begin(), out.end());
  return out;
}

FlatPaths flat_paths(const PathMap& map) {
  FlatPaths out;
  map.for_each([&](const std::string& key, const PathList& list) {
    for (std::string_view path : list.to_vector()) out.emplace_back(key, std::string(path), std::vector<std::string>{});
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FlatPaths> flat_path_maps(const DerivedMaps& maps) {
  return {flat_aliases(maps.namespace_members), flat_aliases(maps.import_aliases_by_target),
          flat_paths(maps.paths_by_file_name), flat_paths(maps.paths_by_dir_component)};
}

// Every map gets entries: qualified calls, imports with segments, types at
// the top and below it, impl blocks with and without "for".
TEST(RefMapSection, ARestoreHoldsTheMapsOfAColdBuild) {
  testkit::TempDir dir;
  dir.write("src/lib.rs",
            "use std::io::Read;\nuse crate::a::b as c;\npub struct S;\nmod m { pub struct Inner; }\n"
            "pub trait T { fn t(&self); }\nimpl T for S { fn t(&self) { helper(); std::mem::drop(1); } }\n"
            "impl S { fn new() -> S { S } }\nfn helper() { S::new(); }\n");
  dir.write("src/App.java",
            "package com.x;\nimport java.util.List;\nimport com.y.*;\npublic class App { List<String> l; "
            "void run() { helper(); App.make(); } static App make() { return new App(); } }\n");
  dir.write("src/main.py", "import os.path\nfrom a.b import c as d\nclass K:\n    def f(self):\n        os.path.join(d)\n");
  dir.write("web/app.ts", "import { x as y } from './lib/x';\nexport class W { m() { y(); this.m(); } }\n");
  auto loaded = load_project(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  auto version = load_live_index(**loaded);
  const std::vector<Flat> cold = flat_all(*version);
  for (std::size_t m = 0; m < cold.size(); ++m) EXPECT_FALSE(cold[m].empty()) << "map " << m;

  const IndexRefMaps maps = ref_maps_of(*version);
  const std::string bytes = encode_index_snapshot(version->files, kSnapshotVersion, &version->trigrams, &maps);
  auto decoded = decode_index_snapshot(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_TRUE(decoded->ref_maps.has_value());
  RestoredIndex restored = restore_live_index(std::move(*decoded), dir.path());
  ASSERT_EQ(restored.set_aside, 0u);
  EXPECT_EQ(flat_all(restored.index), cold);
  // The lists view the restored version's own path atoms.
  restored.index.references_by_name.for_each([&](const std::string&, const RefList& list) {
    list.for_each_path_while([&](std::string_view path, const RefList::Indices&) {
      EXPECT_EQ(path.data(), path_atom(restored.index, std::string(path)).data()) << path;
      return true;
    });
  });
  // Written again from the restored version, the same bytes.
  const IndexRefMaps again = ref_maps_of(restored.index);
  EXPECT_EQ(encode_index_snapshot(restored.index.files, kSnapshotVersion, &restored.index.trigrams, &again), bytes);

  // With a record left out as stale, the maps are made from the records.
  dir.write("src/main.py", "import os\n");
  auto stale = decode_index_snapshot(bytes);
  ASSERT_TRUE(stale.ok());
  RestoredIndex partial = restore_live_index(std::move(*stale), dir.path());
  EXPECT_EQ(partial.set_aside, 1u);
  EXPECT_EQ(partial.index.file("src/main.py"), nullptr);
  for (const auto& [key, path, ix] : flat(partial.index.references_by_name)) EXPECT_NE(path, "src/main.py") << key;
}

// A restore asked to leave the stored maps for later publishes none of
// them, nor the path maps; made later they are those of the cold build, the
// section's fault comes from that call, and a reader of the maps that
// arrives before them waits for them while symbol readers take the version
// as it is.
TEST(RefMapSection, MapsLeftForAfterPublishingAreTheColdBuildsAndAreWaitedFor) {
  testkit::TempDir dir;
  dir.write("src/lib.rs", "pub struct S;\nimpl S { fn new() -> S { S } }\nfn helper() { S::new(); }\n");
  dir.write("src/App.java",
            "package com.x;\nimport java.util.List;\npublic class App { void run() { App.make(); } "
            "static App make() { return new App(); } }\n");
  dir.write("lib/tool/main.py", "from a.b import c as d\nimport os.path as p\n");
  auto loaded = load_project(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  auto version = load_live_index(**loaded);
  const std::vector<Flat> cold = flat_all(*version);
  const std::vector<FlatPaths> cold_paths = flat_path_maps(*version);
  for (const FlatPaths& m : cold_paths) ASSERT_FALSE(m.empty());
  const IndexRefMaps maps = ref_maps_of(*version);
  const std::string bytes = encode_index_snapshot(version->files, kSnapshotVersion, &version->trigrams, &maps);
  const std::vector<Flat> none(cold.size());
  const std::vector<FlatPaths> no_paths(cold_paths.size());

  // Read by the decode, or left by it as the section's bytes.
  for (const bool section_later : {false, true}) {
    SCOPED_TRACE(section_later ? "section left by the decode" : "section read by the decode");
    auto decoded = decode_index_snapshot(bytes, nullptr, {}, section_later);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    RestoredIndex restored = restore_live_index(std::move(*decoded), dir.path(), nullptr, true);
    ASSERT_TRUE(restored.ref_maps_later);
    EXPECT_EQ(flat_all(restored.index), none);
    EXPECT_EQ(flat_path_maps(restored.index), no_paths);
    EXPECT_EQ(restored.index.files.size(), version->files.size());

    auto shared = new_shared_index(new_empty_live_index());
    std::shared_ptr<const LiveIndex> published;
    {
      std::lock_guard lock(shared->writer_lock);
      published = publish_index_before_ref_maps(*shared, std::move(restored.index));
    }
    const std::uint64_t generation = load_index_status_view(*shared)->generation;
    EXPECT_EQ(load_live_index_before_ref_maps(*shared), published);
    std::atomic<bool> answered{false};
    std::shared_ptr<const LiveIndex> seen;
    std::thread reader([&] {
      seen = load_live_index(*shared);
      answered = true;
    });
    // A writer (the first time) holds the writer lock while it waits for
    // the maps: they go in without it.
    std::thread writer;
    if (!section_later) {
      writer = std::thread([&] {
        IndexedFile same = *version->file("src/lib.rs");
        replace_indexed_file(*shared, "src/lib.rs", std::move(same));
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered.load());
    complete_ref_maps(*shared, published, restored.ref_maps_later());
    reader.join();
    if (writer.joinable()) writer.join();
    ASSERT_NE(seen, published);
    EXPECT_EQ(flat_all(*seen), cold);
    EXPECT_EQ(flat_path_maps(*seen), cold_paths);
    EXPECT_EQ(flat_all(*load_live_index(*shared)), cold);
    EXPECT_EQ(flat_path_maps(*load_live_index(*shared)), cold_paths);
    EXPECT_EQ(seen->files.size(), published->files.size());
    // The lists view the published version's own atoms.
    seen->references_by_name.for_each([&](const std::string&, const RefList& list) {
      list.for_each_path_while([&](std::string_view path, const RefList::Indices&) {
        EXPECT_EQ(path.data(), path_atom(*published, std::string(path)).data()) << path;
        return true;
      });
    });
    // The maps came in under the published version's generation.
    if (section_later) EXPECT_EQ(load_index_status_view(*shared)->generation, generation);
  }

  // A new index published before the maps come (a rebuild) stays: the
  // maps go nowhere, and the readers go on.
  {
    auto decoded = decode_index_snapshot(bytes, nullptr, {}, true);
    ASSERT_TRUE(decoded.ok());
    RestoredIndex restored = restore_live_index(std::move(*decoded), dir.path(), nullptr, true);
    auto shared = new_shared_index(new_empty_live_index());
    std::shared_ptr<const LiveIndex> published;
    {
      std::lock_guard lock(shared->writer_lock);
      published = publish_index_before_ref_maps(*shared, std::move(restored.index));
      publish_index(*shared, clone_live_index(*version));
    }
    const auto rebuilt = load_live_index_before_ref_maps(*shared);
    complete_ref_maps(*shared, published, restored.ref_maps_later());
    EXPECT_EQ(load_live_index(*shared), rebuilt);
  }

  // A faulty section is refused by the later call, not by the restore.
  {
    auto decoded = decode_index_snapshot(bytes, nullptr, {}, true);
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->ref_map_section.has_value());
    decoded->ref_map_section->back() ^= 0x55;
    RestoredIndex restored = restore_live_index(std::move(*decoded), dir.path(), nullptr, true);
    ASSERT_TRUE(restored.ref_maps_later);
    EXPECT_THROW((void)restored.ref_maps_later(), wire::WireFault);
    // Made from the records instead, they are the cold build's.
    take_ref_maps(restored.index, ref_maps_from_records(restored.index));
    EXPECT_EQ(flat_all(restored.index), cold);
    EXPECT_EQ(flat_path_maps(restored.index), cold_paths);
  }

  // Without the asking, the restore makes them itself.
  auto decoded = decode_index_snapshot(bytes, nullptr, {}, true);
  ASSERT_TRUE(decoded.ok());
  RestoredIndex restored = restore_live_index(std::move(*decoded), dir.path());
  EXPECT_FALSE(restored.ref_maps_later);
  EXPECT_EQ(flat_all(restored.index), cold);
  EXPECT_EQ(flat_path_maps(restored.index), cold_paths);
}

// The golden-style record the bad sections are checked against: two
// references to "b" (one qualified "x.b"), one to "c", a function "a".
IndexedFile record() {
  IndexedFile f;
  f.relative_path = "a.py";
  f.language = parsing::LanguageId::Python;
  f.content = "def a(): b(); b(); c()";
  f.size = f.content.size();
  parsing::SymbolRecord s;
  s.name = "a";
  s.kind = parsing::SymbolKind::Function;
  s.byte_end = 8;
  f.symbols.push_back(s);
  for (const char* name : {"b", "b", "c"}) {
    parsing::ReferenceRecord r;
    r.name = name;
    r.kind = parsing::ReferenceKind::Call;
    testkit::append_reference(f, r);
  }
  testkit::edit_references(f, [](auto& rows) { rows[1].qualified_name = "x.b"; });
  return f;
}

std::string varint(std::uint64_t v) {
  std::string out;
  wire::WireWriter(out).varint(v);
  return out;
}

std::size_t shard_of(std::string_view key) { return RefMap::shard_of(std::hash<std::string_view>{}(key)); }

// A key's bytes: its text, then per file its place and its indices as gaps.
std::string key_bytes(std::string_view key, const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>& files) {
  std::string out = varint(key.size()) + std::string(key) + varint(files.size());
  for (const auto& [place, gaps] : files) {
    out += varint(place) + varint(gaps.size());
    for (std::uint64_t g : gaps) out += varint(g);
  }
  return out;
}

// A section from the keys of each (map, shard); every other shard empty.
using Shards = std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>>;
std::string section_of(const Shards& shards) {
  std::string out;
  for (std::size_t m = 0; m < kStoredRefMaps; ++m) {
    for (std::size_t s = 0; s < RefMap::kShards; ++s) {
      std::string body;
      const auto it = shards.find({m, s});
      const std::size_t n = it == shards.end() ? 0 : it->second.size();
      body = varint(n);
      if (n != 0)
        for (const std::string& k : it->second) body += k;
      out += varint(body.size()) + body;
    }
  }
  return out;
}

// What a build of record() gives: by name "b" [0, 1] and "c" [2]; by
// qualified name "x.b" [1].
Shards good_shards() {
  Shards s;
  s[{0, shard_of("b")}].push_back(key_bytes("b", {{0, {0, 1}}}));
  s[{0, shard_of("c")}].push_back(key_bytes("c", {{0, {2}}}));
  s[{1, shard_of("x.b")}].push_back(key_bytes("x.b", {{0, {1}}}));
  return s;
}

TEST(RefMapSection, SectionsItsRecordsDoNotGiveAreRefused) {
  const IndexedFile f = record();
  const std::vector<const IndexedFile*> records = {&f};
  auto with = [](std::pair<std::size_t, std::size_t> at, std::vector<std::string> keys) {
    Shards s = good_shards();
    s[at] = std::move(keys);
    return section_of(s);
  };
  const std::pair<std::size_t, std::size_t> b_at{0, shard_of("b")};
  const std::string good = section_of(good_shards());
  // A map the writer stores for this record reads back as it was.
  {
    FileMap files;
    files.set("a.py", std::make_shared<const IndexedFile>(f));
    FullBuild built = assemble_full_build(files);
    std::string written;
    for (std::size_t i = 0; i < kRefMapPieces; ++i)
      write_ref_map_piece(ref_maps_of(built), i, [](std::string_view) { return 0u; }, written);
    EXPECT_EQ(written, good);
  }
  Shards twice = good_shards();
  twice[b_at].push_back(key_bytes("b", {{0, {0, 1}}}));
  Shards moved = good_shards();
  moved.erase(b_at);
  moved[{0, (shard_of("b") + 1) % RefMap::kShards}].push_back(key_bytes("b", {{0, {0, 1}}}));
  Shards no_qualified = good_shards();
  no_qualified.erase({1, shard_of("x.b")});
  Shards as_type = good_shards();
  as_type[{3, shard_of("a")}].push_back(key_bytes("a", {{0, {0}}}));
  Shards as_impl = good_shards();
  as_impl[{4, shard_of("a")}].push_back(key_bytes("a", {{0, {0}}}));
  struct Row {
    const char* name;
    std::string bytes;
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {"a key the record does not give", with(b_at, {key_bytes("q", {{0, {0, 1}}})}), kRefMapText},
      {"an index under another name", with(b_at, {key_bytes("b", {{0, {0, 2}}})}), kRefMapText},
      {"an index past the references", with(b_at, {key_bytes("b", {{0, {0, 3}}})}), kRefMapText},
      {"indices not ascending", with(b_at, {key_bytes("b", {{0, {1, 0}}})}), kRefMapText},
      {"an index missing", with(b_at, {key_bytes("b", {{0, {0}}})}), kRefMapText},
      {"no indices", with(b_at, {key_bytes("b", {{0, {}}})}), kRefMapText},
      {"no files", with(b_at, {key_bytes("b", {})}), kRefMapText},
      {"a file named twice", with(b_at, {key_bytes("b", {{0, {0}}, {0, {1}}})}), kRefMapText},
      {"a place past the records", with(b_at, {key_bytes("b", {{1, {0, 1}}})}), kRefMapText},
      {"a key twice", section_of(twice), kRefMapText},
      // Its entries split between the two: only the repeat gives it away.
      {"a key twice, its entries split", with(b_at, {key_bytes("b", {{0, {0}}}), key_bytes("b", {{0, {1}}})}), kRefMapText},
      {"a key in another shard", section_of(moved), kRefMapText},
      {"a map without its entries", section_of(no_qualified), kRefMapText},
      {"a function as a type", section_of(as_type), kRefMapText},
      {"a function as an impl block", section_of(as_impl), kRefMapText},
      {"bytes after a shard's keys", with(b_at, {key_bytes("b", {{0, {0, 1}}}) + bytes_of({0x00})}), kRefMapText},
      {"a shard without its key", with(b_at, {}), kRefMapText},
      {"the section cut short", good.substr(0, good.size() - 1), kEndOfBufferText},
      {"an index varint past 32 bits", with(b_at, {key_bytes("b", {{0, {0x1FFFFFFFF}}})}), kRefMapText},
      {"a key's text past its shard", with(b_at, {varint(90) + "b"}), kRefMapText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    wire::WireReader r(row.bytes);
    try {
      (void)read_ref_map_section(r, records);
      ADD_FAILURE() << "accepted";
    } catch (const wire::WireFault& fault) {
      EXPECT_EQ(fault.text, row.text);
    }
  }
  wire::WireReader r(good);
  StoredRefMaps stored = read_ref_map_section(r, records);
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(stored[0][shard_of("b")].size(), 1u);
}

// The restore's check asks whether a key is one of an import's segments
// and how many they are without making the list: both agree with the list
// the maps are built from, over names that repeat segments, run separators
// together, start or end with one, and keys that are parts of a segment or
// span two.
TEST(RefMapSection, ImportSegmentChecksAgreeWithTheSegmentList) {
  std::mt19937 rng(81);
  const std::string pieces[] = {"a", "b", "ab", "ba", "java", "util", ".", "::", "/", ":"};
  auto text = [&] {
    std::string t;
    for (std::size_t n = rng() % 7; n > 0; --n) t += pieces[rng() % std::size(pieces)];
    return t;
  };
  const std::vector<std::string> keys = {"a", "b", "ab", "ba", "java", "util", "jav", "a.b", "a:b", "", ".", "aa"};
  for (int round = 0; round < 3000; ++round) {
    parsing::ReferenceRecord r;
    r.kind = round % 7 == 0 ? parsing::ReferenceKind::Call : parsing::ReferenceKind::Import;
    const std::string name = text();
    r.name = parsing::Name(name);
    std::string qualified;
    if (rng() % 2 != 0) {
      qualified = text();
      r.qualified_name = parsing::Name(qualified);
    }
    SCOPED_TRACE(fmt::format("name '{}' qualified '{}' kind {}", name, qualified, static_cast<int>(r.kind)));
    const std::vector<std::string_view> list = file_entries::import_ref_segments(r);
    EXPECT_EQ(file_entries::import_ref_segment_count(r), list.size());
    for (const std::string& key : keys)
      EXPECT_EQ(file_entries::is_import_ref_segment(r, key), std::find(list.begin(), list.end(), key) != list.end())
          << key;
    for (std::string_view segment : list) EXPECT_TRUE(file_entries::is_import_ref_segment(r, segment)) << segment;
  }
  // Names of more segments than the count holds at hand, distinct or not.
  std::string many, repeated;
  for (int i = 0; i < 40; ++i) {
    many += fmt::format("s{}.", i);
    repeated += "same::";
  }
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::size_t>> long_names = {
      {many, std::nullopt, 40}, {"s3", many, 40}, {"t", many + "t/u", 42}, {repeated, repeated, 1}};
  for (const auto& [name, qualified, keys] : long_names) {
    parsing::ReferenceRecord r;
    r.kind = parsing::ReferenceKind::Import;
    r.name = parsing::Name(name);
    if (qualified) r.qualified_name = parsing::Name(*qualified);
    EXPECT_EQ(file_entries::import_ref_segments(r).size(), keys) << name;
    EXPECT_EQ(file_entries::import_ref_segment_count(r), keys) << name;
  }
}

// Through the whole decoder: a bad section refuses the snapshot; one beside
// a repeated key is dropped, as its places no longer name one record each.
TEST(RefMapSection, TheDecoderRefusesABadSectionAndDropsOneBesideARepeatedKey) {
  FileMap files;
  files.set("a.py", std::make_shared<const IndexedFile>(record()));
  const std::string plain = encode_index_snapshot(files);
  ASSERT_EQ(plain.back(), '\0');  // no maps given
  const std::string body = plain.substr(kStreamedHeadBytes);
  auto sealed = [](const std::string& b) {
    std::string digests;
    for (std::size_t at = 0; at < b.size(); at += kSnapshotBlockBytes) {
      const hash::Sha256Digest d = hash::sha256_digest(b.substr(at, kSnapshotBlockBytes));
      digests.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const hash::Sha256Digest all = hash::sha256_digest(digests);
    std::string head = varint(kSnapshotVersion);
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((b.size() >> (8 * i)) & 0xFF));
    head.append(reinterpret_cast<const char*>(all.data()), all.size());
    head.append(16, '\0');  // the stamp, empty
    return head + b;
  };
  const std::string without_tag = body.substr(0, body.size() - 1);
  auto good = decode_index_snapshot(sealed(without_tag + bytes_of({0x01}) + section_of(good_shards())));
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_TRUE(good->ref_maps.has_value());
  Shards bad = good_shards();
  bad[{0, shard_of("c")}] = {key_bytes("c", {{0, {1}}})};
  auto refused = decode_index_snapshot(sealed(without_tag + bytes_of({0x01}) + section_of(bad)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kRefMapText);

  // The same entry twice: the count, then the entry's length and bytes twice.
  const std::size_t count_bytes = 1;
  const std::string entries = without_tag.substr(count_bytes, without_tag.size() - count_bytes - 1);
  const std::string repeated = bytes_of({0x02}) + entries + entries + bytes_of({0x00});
  auto dropped = decode_index_snapshot(sealed(repeated + bytes_of({0x01}) + section_of(good_shards())));
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(dropped->files.size(), 1u);
  EXPECT_FALSE(dropped->ref_maps.has_value());
}

}  // namespace
}  // namespace tessarin::live_index::persist
