#include "live_index/version/definition_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessarin::live_index {
namespace {

using Paths = std::vector<std::string_view>;
using Model = std::map<std::uint32_t, Paths>;

Paths listed(const DefinitionPaths& p) { return Paths(p.begin(), p.end()); }

// In ascending id order, each value as its paths.
Model contents(const DefinitionMap& m) {
  Model out;
  std::uint32_t last = 0;
  bool first = true;
  m.for_each([&](std::uint32_t id, const DefinitionPaths& v) {
    EXPECT_TRUE(first || id > last) << id;
    first = false;
    last = id;
    EXPECT_FALSE(v.empty()) << id;
    out.emplace(id, listed(v));
  });
  EXPECT_EQ(out.size(), m.size());
  return out;
}

DefinitionMap built_in_shards(const Model& model) {
  std::vector<std::vector<std::pair<std::uint32_t, DefinitionPaths>>> parts(DefinitionMap::kShards);
  for (const auto& [id, paths] : model) parts[DefinitionMap::shard_of(id)].emplace_back(id, DefinitionPaths(paths));
  std::vector<DefinitionMap::Shard> shards;
  for (auto& p : parts) shards.push_back(DefinitionMap::build_shard(std::move(p)));
  return DefinitionMap::join_shards(std::move(shards));
}

// No paths, one held inline and several shared, through copies and moves.
TEST(DefinitionPaths, FormsHoldTheirPaths) {
  const std::string a = "a.rs", b = "b/c.rs", c = "z";
  const std::vector<Paths> cases = {{}, {a}, {a, b}, {a, b, c}};
  for (const Paths& want : cases) {
    SCOPED_TRACE(want.size());
    DefinitionPaths p{want};
    EXPECT_EQ(p.size(), want.size());
    EXPECT_EQ(p.empty(), want.empty());
    EXPECT_EQ(listed(p), want);
    DefinitionPaths copy = p;
    DefinitionPaths moved = std::move(p);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(listed(copy), want);
    EXPECT_EQ(listed(moved), want);
    EXPECT_EQ(copy, moved);
    copy = DefinitionPaths(std::string_view(c));
    EXPECT_EQ(listed(copy), Paths{c});
    EXPECT_EQ(listed(moved), want);
    EXPECT_EQ(copy == moved, want == Paths{c});
  }
}

// Random sets and erases against a plain map, copies kept along the way:
// each copy keeps what it held, the differences between two read as their
// models differ, and the sharded bulk build of a model holds the same.
TEST(DefinitionMap, CopiesKeepTheirContentWhileTheOriginChanges) {
  struct Case {
    const char* name;
    std::uint32_t first_id;  // ids first_id + [0, ids) * stride
    std::uint32_t ids;
    std::uint32_t stride;
    int steps;
    int copy_every;
    int erase_pct;
  };
  const Case cases[] = {
      {"one leaf", 0, 40, 1, 300, 7, 30},
      {"dense ids", 1, 20000, 1, 30000, 997, 25},
      {"sparse ids up to the top", 5, 3000, 1431655, 8000, 401, 30},
      {"mostly erases", 100, 400, 3, 4000, 131, 70},
      {"copy after each change", 4090, 60, 2, 400, 1, 40},
  };
  const std::vector<std::string> names = {"a.rs", "b.rs", "c/d.rs", "e.py"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    DefinitionMap live;
    Model model;
    std::vector<std::pair<DefinitionMap, Model>> copies;
    for (int step = 0; step < c.steps; ++step) {
      const std::uint32_t id = c.first_id + static_cast<std::uint32_t>(rng() % c.ids) * c.stride;
      if (static_cast<int>(rng() % 100) < c.erase_pct) {
        EXPECT_EQ(live.erase(id), model.erase(id) == 1);
      } else {
        Paths paths;  // one path mostly, sometimes more, in byte order
        for (std::size_t n = 0; n < names.size(); ++n) {
          if (rng() % 4 == 0) paths.push_back(names[n]);
        }
        if (paths.empty()) paths.push_back(names[rng() % names.size()]);
        live.set(id, DefinitionPaths(paths));
        model[id] = paths;
      }
      if (step % c.copy_every == 0) copies.emplace_back(live, model);
    }
    EXPECT_EQ(contents(live), model);
    EXPECT_EQ(contents(built_in_shards(model)), model);
    for (const auto& [copy, held] : copies) {
      ASSERT_EQ(contents(copy), held);
      for (const auto& [id, v] : held) ASSERT_EQ(listed(*copy.find(id)), v);
      ASSERT_EQ(copy.find(c.first_id + c.ids * c.stride + 1), nullptr);
    }
    for (std::size_t i = 1; i < copies.size(); i += 1 + copies.size() / 8) {
      const Model& a = copies[i - 1].second;
      const Model& b = i + 1 < copies.size() ? copies[i].second : model;
      const DefinitionMap& bm = i + 1 < copies.size() ? copies[i].first : live;
      std::set<std::uint32_t> want;
      for (const auto& [id, v] : a) {
        auto it = b.find(id);
        if (it == b.end() || it->second != v) want.insert(id);
      }
      for (const auto& [id, v] : b) {
        if (a.count(id) == 0) want.insert(id);
      }
      std::set<std::uint32_t> got;
      auto note = [&](std::uint32_t id, const DefinitionPaths* x, const DefinitionPaths* y) {
        EXPECT_EQ(x != nullptr, a.count(id) == 1) << id;
        EXPECT_EQ(y != nullptr, b.count(id) == 1) << id;
        got.insert(id);
      };
      auto same = [](const DefinitionPaths& x, const DefinitionPaths& y) { return x == y; };
      DefinitionMap::for_each_difference(copies[i - 1].first, bm, same, note);
      EXPECT_EQ(got, want);
      // Against a map of another shape with the same content: nothing.
      got.clear();
      DefinitionMap::for_each_difference(bm, built_in_shards(b), same,
                                         [&](std::uint32_t id, auto*, auto*) { got.insert(id); });
      EXPECT_TRUE(got.empty());
    }
  }
}

// A map changed after its identity was handed out shows another one, even
// to a holder that kept it only weakly (and so let the change run in place).
TEST(DefinitionMap, ChangesAfterAnIdentityShowANewOne) {
  const std::string path = "p.rs";
  DefinitionMap m;
  for (std::uint32_t i = 0; i < 5000; i += 3) m.set(i, DefinitionPaths(std::string_view(path)));
  for (int round = 0; round < 4; ++round) {
    const void* before = m.identity().get();
    std::weak_ptr<const void> kept = m.identity();
    if (round == 2) {
      m.erase(9);
    } else if (round == 3) {
      m.set(1u << 30, DefinitionPaths(std::string_view(path)));  // the root grows
    } else {
      m.set(static_cast<std::uint32_t>(round), DefinitionPaths(std::string_view(path)));
    }
    EXPECT_NE(m.identity().get(), before) << round;
    // A grown root holds the old one, unchanged, as its first kid.
    if (round != 3) EXPECT_TRUE(kept.expired()) << round;
  }
}

}  // namespace
}  // namespace tessarin::live_index
