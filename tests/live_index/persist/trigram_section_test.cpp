// The trigram index through a snapshot: what comes back answers every
// trigram as the writer's did and holds the same postings, skips included;
// a section no index could hold is refused.
#include "live_index/persist/trigram_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "live_index/persist/codec.h"
#include "live_index/persist/restore.h"
#include "support/support.h"

namespace tessarin::live_index::persist {
namespace {

using wire::WireWriter;

FileMap files_of(const std::vector<std::pair<std::string, std::string>>& contents) {
  FileMap files;
  for (const auto& [path, content] : contents) {
    IndexedFile f;
    f.relative_path = path;
    f.content = content;
    f.size = content.size();
    files.set(path, std::make_shared<const IndexedFile>(std::move(f)));
  }
  return files;
}

// 300 files sharing "abc" (lists past several skip blocks), others with
// trigrams of their own.
std::vector<std::pair<std::string, std::string>> contents() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 300; ++i) {
    std::string body = "abc shared " + std::to_string(i * 7919) + (i % 3 == 0 ? " Fizz" : "") + "\n";
    out.emplace_back("src/f" + std::to_string(i) + ".rs", body);
  }
  return out;
}

void expect_same_index(const TrigramIndex& got, const TrigramIndex& want) {
  EXPECT_EQ(got.next_file_id, want.next_file_id);
  EXPECT_EQ(got.file_count(), want.file_count());
  want.id_to_path.for_each([&](const std::uint64_t& id, const std::string& path) {
    ASSERT_NE(got.path_of(id), nullptr) << id;
    EXPECT_EQ(*got.path_of(id), path);
    EXPECT_EQ(got.id_of(path), std::optional<std::uint64_t>(id));
  });
  EXPECT_EQ(got.path_to_id.size(), want.path_to_id.size());
  std::size_t keys = 0;
  want.for_each_posting([&](Trigram t, const std::vector<std::uint64_t>& ids) {
    ++keys;
    EXPECT_EQ(got.posting_list(t), ids);
  });
  std::size_t got_keys = 0;
  got.for_each_posting([&](Trigram, const std::vector<std::uint64_t>&) { ++got_keys; });
  EXPECT_EQ(got_keys, keys);
  ASSERT_EQ(got.base != nullptr, want.base != nullptr);
  if (want.base) {
    // The skips are made again on reading: they must be the writer's.
    EXPECT_EQ(got.base->keys, want.base->keys);
    EXPECT_EQ(got.base->counts, want.base->counts);
    EXPECT_EQ(got.base->starts, want.base->starts);
    EXPECT_EQ(got.base->skip_starts, want.base->skip_starts);
    ASSERT_EQ(got.base->skips.size(), want.base->skips.size());
    for (std::size_t i = 0; i < want.base->skips.size(); ++i) {
      EXPECT_EQ(got.base->skips[i].before, want.base->skips[i].before) << i;
      EXPECT_EQ(got.base->skips[i].at, want.base->skips[i].at) << i;
    }
    EXPECT_EQ(got.base->bytes, want.base->bytes);
  }
  const std::size_t want_delta = want.delta_size();
  ASSERT_EQ(got.delta_size(), want_delta);
  for (std::size_t i = 0; i < want_delta; ++i) {
    EXPECT_EQ((*got.delta)[i].id, (*want.delta)[i].id);
    ASSERT_EQ((*got.delta)[i].trigrams != nullptr, (*want.delta)[i].trigrams != nullptr);
    if ((*want.delta)[i].trigrams) EXPECT_EQ((*got.delta)[i].trigrams->keys(), (*want.delta)[i].trigrams->keys());
  }
}

TEST(TrigramSection, ComesBackAsTheWriterHeldIt) {
  const auto all = contents();
  const FileMap files = files_of(all);
  TrigramIndex built;
  for (const auto& [path, content] : all) add_file_trigrams(built, path, content);
  finish_bulk_trigrams(built);
  // A version after edits: a changed file, a removed one and a new one in
  // the delta, over the base.
  TrigramIndex edited = built;
  set_trigram_fold_bound(1000000);
  update_file_trigrams(edited, "src/f7.rs", "entirely new words here");
  // Removed as a version removes a path: postings voided, id maps gone.
  remove_file_postings(edited, "src/f9.rs");
  edited.id_to_path.erase(*edited.id_of("src/f9.rs"));
  edited.path_to_id.erase("src/f9.rs");
  update_file_trigrams(edited, "src/new.rs", "abc newcomer");
  set_trigram_fold_bound(256);
  ASSERT_GT(edited.delta_size(), 0u);
  // Both forms of list are in the base.
  const PostingsBase& b = *built.base;
  EXPECT_TRUE(b.is_bitmap(b.find(pack_trigram({'a', 'b', 'c'}))));
  EXPECT_FALSE(b.is_bitmap(b.find(pack_trigram({'7', '9', '1'}))));
  for (const TrigramIndex* index : {&built, &edited}) {
    SCOPED_TRACE(index == &built ? "built" : "edited");
    auto decoded = decode_index_snapshot(encode_index_snapshot(files, kSnapshotVersion, index));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_TRUE(decoded->trigrams.has_value());
    expect_same_index(*decoded->trigrams, *index);
  }
  // Without one, or in an older version, there is none to take.
  auto none = decode_index_snapshot(encode_index_snapshot(files));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->trigrams.has_value());
}

// A restore takes the stored index when every record is served, and makes
// one from the contents when a record was left out; both answer as a build
// of what is served.
TEST(TrigramSection, ARestoreUsesItOnlyWhenNoRecordIsLeftOut) {
  testkit::TempDir root;
  std::vector<std::pair<std::string, std::string>> all;
  for (int i = 0; i < 80; ++i) all.emplace_back("m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "(): abc\n");
  FileMap files;
  for (const auto& [path, content] : all) {
    root.write(path, content);
    IndexedFile f;
    f.relative_path = path;
    f.content = content;
    f.size = content.size();
    struct stat st {};
    ASSERT_EQ(::lstat((root.path() / path).c_str(), &st), 0);
    f.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    files.set(path, std::make_shared<const IndexedFile>(std::move(f)));
  }
  // Ids in reverse order: a build from the records would number them otherwise.
  TrigramIndex stored;
  for (auto it = all.rbegin(); it != all.rend(); ++it) add_file_trigrams(stored, it->first, it->second);
  finish_bulk_trigrams(stored);
  const std::string bytes = encode_index_snapshot(files, kSnapshotVersion, &stored);

  auto restored = restore_live_index(std::move(*decode_index_snapshot(bytes)), root.path());
  EXPECT_EQ(restored.set_aside, 0u);
  expect_same_index(restored.index.trigrams, stored);
  EXPECT_EQ(restored.index.trigrams.id_of("m0.py"), std::optional<std::uint64_t>(79));

  std::filesystem::remove(root.path() / "m3.py");
  auto partial = restore_live_index(std::move(*decode_index_snapshot(bytes)), root.path());
  EXPECT_EQ(partial.set_aside, 1u);
  EXPECT_FALSE(partial.index.trigrams.id_of("m3.py").has_value());
  EXPECT_EQ(partial.index.trigrams.file_count(), 79u);
  EXPECT_EQ(partial.index.trigrams.posting_list(Trigram{'a', 'b', 'c'}).size(), 79u);
}

// A section built by hand around the pieces of one row.
struct Section {
  std::uint64_t next_id = 2;
  std::vector<std::pair<std::uint64_t, std::string>> ids = {{0, "a"}, {1, "b"}};
  std::vector<std::uint64_t> key_gaps = {5};
  std::vector<std::string> lists = {std::string("\x00\x01", 2)};
  std::vector<std::uint64_t> bitmaps;  // indices of the lists that are bitmaps
  std::vector<std::pair<std::uint64_t, bool>> delta;
  std::uint32_t version = kSnapshotVersion;
};

// A bitmap list: the first word's index, then the words.
std::string bitmap_of(std::uint64_t word_base, const std::vector<std::uint64_t>& words) {
  std::string out;
  WireWriter w(out);
  w.varint(word_base);
  for (std::uint64_t v : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string sealed_with(const Section& s) {
  std::string body;
  WireWriter w(body);
  w.varint(0);  // no entries
  w.boolean(true);
  w.varint(s.next_id);
  w.varint(s.ids.size());
  for (const auto& [id, path] : s.ids) {
    w.varint(id);
    w.text(path);
  }
  w.boolean(true);
  w.varint(s.key_gaps.size());
  for (std::uint64_t g : s.key_gaps) w.varint(g);
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    // Before the bitmaps a length was only a length.
    const bool bitmap = std::find(s.bitmaps.begin(), s.bitmaps.end(), i) != s.bitmaps.end();
    w.varint(s.version < kFirstBitmapPostingsVersion ? s.lists[i].size() : s.lists[i].size() * 2 + (bitmap ? 1 : 0));
  }
  for (const std::string& l : s.lists) body += l;
  w.varint(s.delta.size());
  for (const auto& [id, has] : s.delta) {
    w.varint(id);
    w.boolean(has);
    if (has) {
      w.varint(1);
      w.varint(9);
    }
  }
  w.boolean(false);  // no reference maps
  std::string head;
  WireWriter h(head);
  h.varint(s.version);
  h.fixed64(body.size());
  const hash::Sha256Digest block = hash::sha256_digest(body);
  const hash::Sha256Digest d =
      hash::sha256_digest(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
  head.append(reinterpret_cast<const char*>(d.data()), d.size());
  if (s.version >= kFirstStampedVersion) head.append(kSnapshotStampBytes, '\0');  // unstamped
  return head + body;
}

TEST(TrigramSection, SectionsNoIndexCouldHoldAreRefused) {
  ASSERT_TRUE(decode_index_snapshot(sealed_with(Section{})).ok());
  // Ids without a path are what a removal leaves: taken.
  Section removed;
  removed.ids = {{0, "a"}};
  removed.delta = {{1, false}};
  ASSERT_TRUE(decode_index_snapshot(sealed_with(removed)).ok());
  // A bitmap: ids 0..19 and 63, then 64..127 of the next word, under next id 128.
  Section bitmap;
  bitmap.next_id = 128;
  bitmap.ids = {{0, "a"}, {127, "b"}};
  bitmap.lists = {bitmap_of(0, {0xFFFFFu | (1ull << 63), ~0ull})};
  bitmap.bitmaps = {0};
  {
    auto r = decode_index_snapshot(sealed_with(bitmap));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < 20; ++i) want.push_back(i);
    for (std::uint64_t i = 63; i < 128; ++i) want.push_back(i);
    EXPECT_EQ(r->trigrams->posting_list_key(5), want);
    EXPECT_TRUE(r->trigrams->base->is_bitmap(0));
    EXPECT_EQ(r->trigrams->base->counts[0], want.size());
  }
  std::string long_list;  // 130 ids: 0, 1, 2, ...
  long_list.push_back('\0');
  for (int i = 1; i < 130; ++i) long_list.push_back('\1');
  struct Row {
    const char* name;
    std::function<void(Section&)> spoil;
    std::string_view text = kTrigramText;
  };
  const auto as_bitmap = [](std::string list) {
    return [list](Section& s) {
      s.next_id = 1u << 20;
      s.lists = {list};
      s.bitmaps = {0};
    };
  };
  const std::vector<Row> rows = {
      {"an id at the next id", [](Section& s) { s.ids[1].first = 2; }},
      {"ids out of order", [](Section& s) { std::swap(s.ids[0], s.ids[1]); }},
      {"a path twice", [](Section& s) { s.ids[1].second = "a"; }},
      {"a key twice", [](Section& s) { s.key_gaps = {5, 0}, s.lists.push_back(std::string("\x00", 1)); }},
      {"a key past 32 bits", [](Section& s) { s.key_gaps = {0xFFFFFFFFu, 1}, s.lists.push_back(std::string("\x00", 1)); }},
      {"a list naming the next id", [](Section& s) { s.lists = {std::string("\x00\x02", 2)}; }},
      {"a list repeating an id", [](Section& s) { s.lists = {std::string("\x01\x00", 2)}; }},
      {"a list ending inside a number", [](Section& s) { s.lists = {std::string("\x00\x81", 2)}; }},
      {"a list of no ids", [](Section& s) { s.lists = {std::string()}; }},
      {"an id of more than 32 bits", [](Section& s) { s.lists = {std::string("\x80\x80\x80\x80\x10", 5)}; }},
      {"a long list reaching the next id late",
       [&](Section& s) {
         s.next_id = 129;
         s.lists = {long_list};
       }},
      {"a bitmap of no words", as_bitmap(bitmap_of(0, {}))},
      {"a bitmap with a part of a word", as_bitmap(bitmap_of(0, {~0ull, ~0ull}) + "\xff")},
      {"a bitmap starting with an empty word", as_bitmap(bitmap_of(0, {0, ~0ull, ~0ull}))},
      {"a bitmap ending with an empty word", as_bitmap(bitmap_of(0, {~0ull, ~0ull, 0}))},
      {"a bitmap no shorter than its ids", as_bitmap(bitmap_of(0, {0xFFull}))},
      {"a bitmap naming the next id", [&](Section& s) {
         as_bitmap(bitmap_of(0, {~0ull, ~0ull}))(s);
         s.next_id = 127;
       }},
      {"a bitmap past 32 bits", as_bitmap(bitmap_of(std::uint64_t{1} << 26, {~0ull, ~0ull}))},
      {"a bitmap whose first word's index ends inside a number", as_bitmap(std::string("\x80", 1))},
      {"a bitmap whose first word's index runs past five bytes",
       as_bitmap(std::string("\x80\x80\x80\x80\x80\x00", 6) + bitmap_of(0, {~0ull, ~0ull}).substr(1))},
      {"gaps read as a bitmap", [](Section& s) { s.bitmaps = {0}; }},
      {"a bitmap read as gaps", [](Section& s) {
         s.next_id = 128;
         s.lists = {bitmap_of(0, {~0ull, ~0ull})};
       }},
      {"a delta id at the next id", [](Section& s) { s.delta = {{2, true}}; }},
      {"delta ids out of order", [](Section& s) { s.delta = {{1, true}, {0, false}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Section s;
    row.spoil(s);
    auto r = decode_index_snapshot(sealed_with(s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.text);
  }
}

// A version before the bitmaps holds its lengths without a form: its
// trigram section is left unread rather than misread (here it would be
// refused), and the version is given so that the snapshot is rebuilt.
TEST(TrigramSection, AnOlderVersionIsNotRead) {
  Section old;
  old.version = kFirstBitmapPostingsVersion - 1;
  old.next_id = 3;
  old.ids = {{0, "a"}, {1, "b"}, {2, "c"}};
  old.lists = {std::string("\x00\x01\x01", 3)};
  auto r = decode_index_snapshot(sealed_with(old));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, kFirstBitmapPostingsVersion - 1);
  EXPECT_FALSE(r->trigrams.has_value());
  EXPECT_FALSE(r->ref_maps.has_value());
  // The same bytes under today's version.
  std::string bytes = sealed_with(old);
  bytes[0] = static_cast<char>(kSnapshotVersion);
  EXPECT_FALSE(decode_index_snapshot(bytes).ok());
}

}  // namespace
}  // namespace tessarin::live_index::persist
