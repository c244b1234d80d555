#include "live_index/version/index_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tessarin::live_index {
namespace {

std::vector<std::uint32_t> values_of(const IndexList& l) { return {l.begin(), l.end()}; }

IndexList list_of(const std::vector<std::uint32_t>& v) {
  IndexList l;
  for (std::uint32_t x : v) l.push_back(x);
  return l;
}

// Every way a list is made, kept and changed, for lengths on both sides of
// the inline room, against a plain vector: a list that moved out to the heap
// or back in must keep its values, and a moved-from one must be empty.
TEST(IndexListOps, MatchesAVectorAcrossTheInlineRoom) {
  for (std::size_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i < n; ++i) want.push_back(static_cast<std::uint32_t>(i * 7 + 1));

    IndexList pushed = list_of(want);
    EXPECT_EQ(values_of(pushed), want);
    EXPECT_EQ(pushed.size(), n);
    EXPECT_EQ(pushed.empty(), n == 0);
    EXPECT_GE(pushed.capacity(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(pushed[i], want[i]);

    IndexList copy(pushed);
    EXPECT_EQ(copy, pushed);
    copy.push_back(99);
    EXPECT_EQ(values_of(pushed), want) << "a copy shares no values";
    want.push_back(99);
    EXPECT_EQ(values_of(copy), want);
    want.pop_back();

    IndexList moved(std::move(copy));
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
    EXPECT_EQ(moved.size(), n + 1);
    moved = pushed;
    EXPECT_EQ(values_of(moved), want);
    IndexList assigned{5, 6};
    assigned = std::move(moved);
    EXPECT_EQ(values_of(assigned), want);
    assigned = assigned;  // NOLINT: self-assignment keeps the values
    EXPECT_EQ(values_of(assigned), want);

    IndexList reserved;
    reserved.reserve(n);
    for (std::uint32_t x : want) reserved.push_back(x);
    reserved.reserve(2 * n);
    EXPECT_EQ(values_of(reserved), want);
    reserved.shrink_to_fit();
    EXPECT_EQ(values_of(reserved), want);
    EXPECT_EQ(reserved.capacity(), n > 3 ? n : 3);

    IndexList zeros(n);
    EXPECT_EQ(values_of(zeros), std::vector<std::uint32_t>(n, 0));
    for (std::size_t i = 0; i < n; ++i) zeros[i] = want[i];
    EXPECT_EQ(zeros, pushed);
    if (n > 0) {
      zeros[n - 1] += 1;
      EXPECT_FALSE(zeros == pushed);
    }
  }
  EXPECT_EQ(values_of(IndexList{4}), std::vector<std::uint32_t>{4}) << "braces hold values, not a size";
  EXPECT_EQ(values_of(IndexList{1, 2, 3, 4, 5}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Random pushes, copies, moves and shrinks over a pool of lists.
TEST(IndexListOps, RandomOperationsMatchVectors) {
  std::mt19937 rng(11);
  std::vector<IndexList> lists(6);
  std::vector<std::vector<std::uint32_t>> model(6);
  for (int step = 0; step < 4000; ++step) {
    const std::size_t a = rng() % lists.size(), b = rng() % lists.size();
    switch (rng() % 6) {
      case 0:
      case 1: {
        const auto v = static_cast<std::uint32_t>(rng());
        lists[a].push_back(v);
        model[a].push_back(v);
        break;
      }
      case 2:
        lists[a] = lists[b];
        model[a] = model[b];
        break;
      case 3:
        if (a != b) {
          lists[a] = std::move(lists[b]);
          model[a] = std::move(model[b]);
          model[b].clear();
        }
        break;
      case 4:
        lists[a].shrink_to_fit();
        break;
      case 5:
        if (model[a].size() > 12 || rng() % 4 == 0) {
          lists[a] = IndexList();
          model[a].clear();
        }
        break;
    }
    ASSERT_EQ(values_of(lists[a]), model[a]) << step;
    ASSERT_EQ(values_of(lists[b]), model[b]) << step;
  }
}

}  // namespace
}  // namespace tessarin::live_index
