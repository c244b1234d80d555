#include "live_index/persist/name_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace tessarin::live_index::persist {
namespace {

// Far more names than the cache holds, so that slots are shared and
// replaced: every look-up, first or repeated, in any order, gives the
// table's own name for the text, never a neighbour's.
TEST(NameCache, EveryLookUpGivesTheTablesNameForItsText) {
  auto cache = std::make_unique<NameCache>();
  std::vector<std::string> texts = {"", "a", "ab", "a\0b", "helper", "Helper", "x::y"};
  texts[3] = std::string("a\0b", 3);
  for (int i = 0; i < 20000; ++i) texts.push_back(fmt::format("name_{}", i));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::string& t = texts[round == 1 ? texts.size() - 1 - k : (k * 7919) % texts.size()];
      const parsing::Name got = cache->get(t);
      ASSERT_EQ(got, parsing::Name(t)) << t;
      ASSERT_EQ(got.view(), t);
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index::persist
