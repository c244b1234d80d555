#include "live_index/trigram_cursor.h"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace tessarin::live_index
