#include "live_index/trigram/trigram_cursor.h"

#include <gtest/gtest.h>

#include <random>

#include "live_index/build/indexing_pool.h"

namespace tessarin::live_index {
namespace {

TEST(PostingCursor, AgreesWithTheCopiedListsOverBaseAndDelta) {
  std::mt19937 rng(99);
  auto text = [&] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += static_cast<char>('a' + rng() % 4);
    return s;
  };
  TrigramIndex idx = new_derived_maps();
  for (int f = 0; f < 300; ++f) add_file_trigrams(idx, "f" + std::to_string(f), text());
  finish_bulk_trigrams(idx);
  // A delta: changed, removed and new files.
  for (int f = 0; f < 300; f += 7) update_file_trigrams(idx, "f" + std::to_string(f), text());
  for (int f = 3; f < 300; f += 11) remove_file_postings(idx, "f" + std::to_string(f));
  for (int f = 300; f < 320; ++f) update_file_trigrams(idx, "f" + std::to_string(f), text());
  ASSERT_GT(idx.delta_size(), 0u);

  std::vector<std::uint32_t> keys;
  for (char a = 'a'; a <= 'd'; ++a) {
    for (char b = 'a'; b <= 'd'; ++b) keys.push_back(pack_trigram({std::uint8_t(a), std::uint8_t(b), std::uint8_t('a')}));
  }
  keys.push_back(pack_trigram({'x', 'y', 'z'}));
  for (std::uint32_t key : keys) {
    const auto expected = idx.posting_list_key(key);
    std::vector<std::uint64_t> walked;
    for (PostingCursor c(idx, key); !c.done(); c.next()) walked.push_back(c.id());
    EXPECT_EQ(walked, expected);
    for (int probe = 0; probe < 50; ++probe) {
      const std::uint64_t target = rng() % 330;
      PostingCursor c(idx, key);
      c.seek(target / 2);
      c.seek(target);
      auto it = std::lower_bound(expected.begin(), expected.end(), target);
      if (it == expected.end()) {
        EXPECT_TRUE(c.done());
      } else {
        EXPECT_EQ(c.id(), *it);
      }
    }
  }
  for (std::size_t k = 0; k + 2 < keys.size(); ++k) {
    auto a = idx.posting_list_key(keys[k]);
    auto b = idx.posting_list_key(keys[k + 1]);
    auto c = idx.posting_list_key(keys[k + 2]);
    std::vector<std::uint64_t> ab, abc;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(ab));
    std::set_intersection(ab.begin(), ab.end(), c.begin(), c.end(), std::back_inserter(abc));
    EXPECT_EQ(intersect_postings({PostingCursor(idx, keys[k]), PostingCursor(idx, keys[k + 1]),
                                  PostingCursor(idx, keys[k + 2])}),
              abc);
  }
}

// The merged build files every key as adding the files one by one does,
// both where a leading byte has few (file, key) pairs and where it has many.
TEST(TrigramBuild, AgreesWithAddingFilesInOrder) {
  std::mt19937 rng(5);
  std::vector<std::string> paths, texts;
  for (int f = 0; f < 400; ++f) {
    std::string s;
    // Dense: 'a'..'h' lead most trigrams; sparse: a rare tail of other bytes.
    for (int i = 0; i < 300; ++i) s += static_cast<char>('a' + rng() % 8);
    if (f % 9 == 0) s += "QzX" + std::to_string(f) + "\x01\xff";
    paths.push_back("f" + std::to_string(f));
    texts.push_back(std::move(s));
  }
  TrigramIndex one_by_one = new_derived_maps();
  for (std::size_t f = 0; f < paths.size(); ++f) add_file_trigrams(one_by_one, paths[f], texts[f]);
  finish_bulk_trigrams(one_by_one);
  std::vector<std::string_view> views(paths.begin(), paths.end());
  std::vector<std::vector<std::uint32_t>> keys;
  for (const std::string& t : texts) keys.push_back(extract_trigrams(ascii_lower_copy(t)).take_keys());
  IndexingPool pool(4, kDefaultStackBytes, "trigram-test");
  const TrigramIndex merged = build_trigram_index(views, std::move(keys), pool);
  std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> want, got;
  one_by_one.for_each_posting([&](Trigram t, const std::vector<std::uint64_t>& ids) { want.emplace_back(pack_trigram(t), ids); });
  merged.for_each_posting([&](Trigram t, const std::vector<std::uint64_t>& ids) { got.emplace_back(pack_trigram(t), ids); });
  ASSERT_GT(want.size(), 500u);
  EXPECT_EQ(got, want);
  for (std::size_t f = 0; f < paths.size(); ++f) EXPECT_EQ(merged.id_of(paths[f]), one_by_one.id_of(paths[f]));
}

// The compact lists read back as written: gaps on every varint width, the
// largest id, lengths around the block size; a seek lands on the first id at
// or after its target from any position.
TEST(PostingsCodec, ListsReadBackAndSeek) {
  std::vector<std::vector<std::uint32_t>> lists = {
      {0}, {5}, {0, 1, 2}, {127, 255, 16638, 16639, 2113662, 270549119, 0xFFFFFFFFu}, {3, 0xFFFFFFFEu, 0xFFFFFFFFu}};
  for (std::uint32_t n : {63u, 64u, 65u, 128u, 129u, 1000u}) {
    std::vector<std::uint32_t> l;
    for (std::uint32_t i = 0, id = 0; i < n; ++i, id += 1 + (i % 3 == 0 ? 200u : i % 5)) l.push_back(id);
    lists.push_back(l);
  }
  PostingsBase base;
  PostingsWriter writer(base);
  writer.begin_key(7);  // no ids: left out
  writer.end_key();
  for (std::size_t k = 0; k < lists.size(); ++k) {
    writer.begin_key(static_cast<std::uint32_t>(10 + k));
    for (std::uint32_t id : lists[k]) writer.add(id);
    writer.end_key();
  }
  ASSERT_EQ(base.keys.size(), lists.size());
  EXPECT_EQ(base.find(7), base.keys.size());
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const auto& want = lists[k];
    ASSERT_EQ(base.find(static_cast<std::uint32_t>(10 + k)), k);
    std::vector<std::uint32_t> got;
    for (PostingsReader r(base, k); !r.done(); r.next()) got.push_back(r.id());
    ASSERT_EQ(got, want) << "list " << k;
    std::vector<std::uint64_t> targets = {0, 1, std::uint64_t{0xFFFFFFFFu} + 1};
    for (std::uint32_t id : want) {
      targets.push_back(id);
      targets.push_back(std::uint64_t{id} + 1);
    }
    for (std::size_t from = 0; from < want.size(); from += 1 + want.size() / 7) {
      for (std::uint64_t target : targets) {
        PostingsReader r(base, k);
        for (std::size_t i = 0; i < from; ++i) r.next();
        r.seek(target);
        auto it = std::lower_bound(want.begin() + static_cast<std::ptrdiff_t>(from), want.end(), target,
                                   [](std::uint32_t a, std::uint64_t t) { return a < t; });
        if (it == want.end()) {
          EXPECT_TRUE(r.done()) << "list " << k << " from " << from << " to " << target;
        } else {
          ASSERT_FALSE(r.done()) << "list " << k << " from " << from << " to " << target;
          EXPECT_EQ(r.id(), *it) << "list " << k << " from " << from << " to " << target;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index
