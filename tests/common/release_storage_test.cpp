/*
 * Checks that release_storage leaves a container both empty and without its large allocation, for
 * vectors, a nested vector, a string and a hash map.
 */
#include "common/release_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tessarin::common {
namespace {

// The fault it mends: `= {}` empties a container but keeps its storage.
TEST(ReleaseStorage, GivesBackWhatEmptyBracesKeep) {
  std::vector<int> kept(1000);
  kept = {};
  ASSERT_GE(kept.capacity(), 1000u) << "the standard library changed; the helper may be moot";

  std::vector<int> ints(1000);
  release_storage(ints);
  EXPECT_TRUE(ints.empty());
  EXPECT_EQ(ints.capacity(), 0u);

  std::vector<std::vector<int>> nested(3, std::vector<int>(100));
  // Only the middle vector is released; its neighbour must keep its 100 elements.
  release_storage(nested[1]);
  EXPECT_EQ(nested[1].capacity(), 0u);
  EXPECT_EQ(nested[0].size(), 100u);

  std::string text(1000, 'x');
  release_storage(text);
  EXPECT_TRUE(text.empty());
  // A string may keep a small inline buffer, so its capacity need not reach zero as the vector's
  // does.
  EXPECT_LT(text.capacity(), 1000u);

  std::unordered_map<int, int> map;
  for (int i = 0; i < 1000; ++i) map[i] = i;
  release_storage(map);
  EXPECT_TRUE(map.empty());
  // At the default load factor of 1, 1000 entries need at least 1000 buckets, so a smaller count
  // shows that the table was given up.
  EXPECT_LT(map.bucket_count(), 1000u);
}

}  // namespace
}  // namespace tessarin::common
