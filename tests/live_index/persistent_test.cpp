#include "live_index/version/persistent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessarin::live_index {
namespace {

using Map = PersistentMap<std::string, std::vector<int>>;
using Model = std::map<std::string, std::vector<int>>;

Model contents(const Map& m) {
  Model out;
  m.for_each([&](const std::string& k, const std::vector<int>& v) { out.emplace(k, v); });
  EXPECT_EQ(out.size(), m.size());
  return out;
}

// Random sets and erases on one map, copies kept along the way: every copy
// keeps what it held when it was taken, however the map changes after (a
// change may write the nodes a version owns alone in place, never shared
// ones), and the differences between any two read as their models differ.
TEST(PersistentMap, CopiesKeepTheirContentWhileTheOriginChanges) {
  struct Case {
    const char* name;
    int keys;        // key space
    int steps;       // operations
    int copy_every;  // a copy after this many
    int erase_pct;
  };
  const Case cases[] = {
      {"one leaf", 6, 300, 7, 30},
      {"deep tries", 5000, 20000, 997, 25},
      {"mostly erases", 400, 4000, 131, 70},
      {"copy after each change", 60, 400, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    Map live;
    Model model;
    std::vector<std::pair<Map, Model>> copies;
    for (int step = 0; step < c.steps; ++step) {
      const std::string key = "k" + std::to_string(rng() % static_cast<unsigned>(c.keys));
      if (static_cast<int>(rng() % 100) < c.erase_pct) {
        EXPECT_EQ(live.erase(key), model.erase(key) == 1);
      } else {
        live.set(key, {step});
        model[key] = {step};
      }
      if (step % c.copy_every == 0) copies.emplace_back(live, model);
    }
    EXPECT_EQ(contents(live), model);
    for (const auto& [copy, held] : copies) {
      ASSERT_EQ(contents(copy), held);
      for (const auto& [k, v] : held) ASSERT_EQ(*copy.find(k), v);
    }
    for (std::size_t i = 1; i < copies.size(); i += 1 + copies.size() / 8) {
      const Model& a = copies[i - 1].second;
      const Model& b = copies[i].second;
      std::set<std::string> want;
      for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || it->second != v) want.insert(k);
      }
      for (const auto& [k, v] : b) {
        if (a.count(k) == 0) want.insert(k);
      }
      std::set<std::string> got;
      Map::for_each_difference(
          copies[i - 1].first, copies[i].first, [](const auto& x, const auto& y) { return x == y; },
          [&](const std::string& k, const std::vector<int>*, const std::vector<int>*) { got.insert(k); });
      EXPECT_EQ(got, want);
    }
  }
}

// Every key in, then every key out in another order, through each size of
// branch: leaves that split, branches that gain and lose slots one by one,
// down to an empty map that fills again. Versions taken on the way keep
// what they held, and the same entries built at once iterate in the same
// Built a shard a task, on threads and in no fixed order, the map is the
// one the serial bulk build gives: the same entries in the same order.
TEST(PersistentMap, ShardsBuiltOnThreadsGiveTheSerialBulkMap) {
  const auto reversed_on_threads = [](std::size_t count, const auto& fn) {
    std::vector<std::thread> threads;
    for (std::size_t s = count; s-- > 0;) threads.emplace_back([&fn, s] { fn(s); });
    for (std::thread& t : threads) t.join();
  };
  const auto seen = [](const Map& m) {
    std::vector<std::pair<std::string, std::vector<int>>> out;
    m.for_each([&](const std::string& k, const std::vector<int>& v) { out.emplace_back(k, v); });
    return out;
  };
  for (int n : {0, 5, 300, 4000}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<std::string, std::vector<int>>> entries;
    for (int i = 0; i < n; ++i) entries.push_back({"dir/" + std::to_string(i * 7919 % 100003) + ".java", {i, -i}});
    const Map serial = Map::from_entries(entries);
    const Map on_threads = Map::from_entries_on(entries, reversed_on_threads);
    EXPECT_EQ(on_threads.size(), serial.size());
    EXPECT_EQ(seen(on_threads), seen(serial));
    if (n > 0) {
      EXPECT_EQ(*on_threads.find(entries.back().first), entries.back().second);
    }
  }
}

// order as the map built one by one.
TEST(PersistentMap, GrowsAndShrinksBackThroughEveryBranchSize) {
  const int sizes[] = {1, 8, 9, 33, 300, 4000};
  for (int n : sizes) {
    SCOPED_TRACE(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("key/" + std::to_string(rng()));
    Map live;
    Model model;
    std::vector<std::pair<Map, Model>> copies;
    std::vector<std::pair<std::string, std::vector<int>>> entries;
    const int every = std::max(1, n / 30);  // versions kept along the way
    for (int i = 0; i < n; ++i) {
      live.set(keys[i], {i});
      model[keys[i]] = {i};
      entries.push_back({keys[i], {i}});
      if (i % every == 0) copies.emplace_back(live, model);
    }
    auto order = [](const Map& m) {
      std::vector<std::string> out;
      m.for_each([&](const std::string& k, const std::vector<int>&) { out.push_back(k); });
      return out;
    };
    EXPECT_EQ(order(Map::from_entries(entries)), order(live));
    // A shard's keys, and only those, in the order the whole map gives them.
    std::size_t seen = 0;
    for (std::size_t s = 0; s < Map::kShards; ++s) {
      std::vector<std::string> want, got;
      for (const std::string& k : order(live))
        if (Map::shard_of(std::hash<std::string>{}(k)) == s) want.push_back(k);
      live.for_each_in_shard(s, [&](const std::string& k, const std::vector<int>&) { got.push_back(k); });
      EXPECT_EQ(got, want) << s;
      seen += got.size();
    }
    EXPECT_EQ(seen, live.size());
    const Map full = live;
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(live.erase(keys[i]));
      EXPECT_FALSE(live.erase(keys[i]));
      model.erase(keys[i]);
      if (i % every == 0) copies.emplace_back(live, model);
    }
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(contents(live), Model{});
    EXPECT_EQ(live.find(keys[0]), nullptr);
    std::set<std::string> gone;
    Map::for_each_difference(
        full, live, [](const auto& x, const auto& y) { return x == y; },
        [&](const std::string& k, const std::vector<int>* a, const std::vector<int>* b) {
          EXPECT_TRUE(a != nullptr && b == nullptr);
          gone.insert(k);
        });
    EXPECT_EQ(gone.size(), static_cast<std::size_t>(n));
    live.set(keys[0], {-1});
    EXPECT_EQ(contents(live), (Model{{keys[0], {-1}}}));
    EXPECT_EQ(contents(full).size(), static_cast<std::size_t>(n));
    for (const auto& [copy, held] : copies) ASSERT_EQ(contents(copy), held);
  }
}

// A map changed after its identity was handed out shows another one, even
// to a holder that kept it only weakly (and so let the change run in place).
TEST(PersistentMap, ChangesAfterAnIdentityShowANewOne) {
  Map m;
  for (int i = 0; i < 200; ++i) m.set("k" + std::to_string(i), {i});
  for (int round = 0; round < 3; ++round) {
    const void* before = m.identity().get();
    std::weak_ptr<const void> kept = m.identity();
    if (round == 2) {
      m.erase("k7");
    } else {
      m.set("k" + std::to_string(round), {-1});
    }
    EXPECT_NE(m.identity().get(), before) << round;
    EXPECT_TRUE(kept.expired()) << round;
  }
}

// Keys whose hashes are all equal (or share every slot) end in one leaf at
// the deepest level, which grows past the usual leaf size: adds and erases
// there, in place and on copies, keep every version's entries and the order
// they came in.
TEST(PersistentMap, KeysWithOneHashShareADeepLeaf) {
  struct OneHash {
    std::size_t operator()(const std::string& k) const { return k.size() % 2 == 0 ? 0 : 5; }
  };
  using Colliding = PersistentMap<std::string, std::vector<int>, OneHash>;
  std::mt19937 rng(3);
  Colliding live;
  std::vector<std::pair<std::string, std::vector<int>>> model;  // in the order they came in
  std::vector<std::pair<Colliding, decltype(model)>> copies;
  auto entries_of = [](const Colliding& m) {
    decltype(model) out;
    m.for_each([&](const std::string& k, const std::vector<int>& v) { out.emplace_back(k, v); });
    return out;
  };
  auto in_order = [](decltype(model) m) {
    std::stable_sort(m.begin(), m.end(),
                     [](const auto& a, const auto& b) { return a.first.size() % 2 < b.first.size() % 2; });
    return m;
  };
  for (int step = 0; step < 600; ++step) {
    const std::string key = std::string(1 + rng() % 4, 'k') + std::to_string(rng() % 20);
    auto at = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
    if (rng() % 3 == 0) {
      EXPECT_EQ(live.erase(key), at != model.end());
      if (at != model.end()) model.erase(at);
    } else {
      live.set(key, {step, step});
      if (at != model.end()) {
        at->second = {step, step};
      } else {
        model.emplace_back(key, std::vector<int>{step, step});
      }
    }
    ASSERT_EQ(live.size(), model.size());
    if (step % 17 == 0) copies.emplace_back(live, model);
  }
  // Even lengths hash to 0 and iterate first; each hash's leaf keeps its order.
  EXPECT_EQ(entries_of(live), in_order(model));
  // A bulk build without kept hashes splits them down to the same deep leaves.
  using CollidingPlain = PersistentMap<std::string, std::vector<int>, OneHash, false>;
  std::vector<std::pair<std::string, std::vector<int>>> bulk;
  live.for_each([&](const std::string& k, const std::vector<int>& v) { bulk.emplace_back(k, v); });
  std::vector<std::pair<std::string, std::vector<int>>> plain_entries;
  CollidingPlain::from_entries(bulk).for_each(
      [&](const std::string& k, const std::vector<int>& v) { plain_entries.emplace_back(k, v); });
  EXPECT_EQ(plain_entries, in_order(model));
  for (const auto& [copy, held] : copies) {
    ASSERT_EQ(entries_of(copy), in_order(held));
    for (const auto& [k, v] : held) ASSERT_EQ(*copy.find(k), v);
  }
}

// A bulk build given its keys' hashes builds the map that hashing them
// itself builds, from no entries to deep tries, with keys whose hashes
// collide wholly or in every slot but the top one; each key is found.
template <typename Hash>
void expect_given_hashes_build_the_same_map() {
  using Plain = PersistentMap<std::string_view, std::vector<int>, Hash, false>;
  using Entries = std::vector<std::pair<std::string_view, std::vector<int>>>;
  const auto seen = [](const Plain& m) {
    std::vector<std::pair<std::string, std::vector<int>>> out;
    m.for_each([&](std::string_view k, const std::vector<int>& v) { out.emplace_back(k, v); });
    return out;
  };
  std::vector<std::string> pool;
  for (int i = 0; i < 3000; ++i) pool.push_back("src/p" + std::to_string(i * 7919 % 3001) + "/F.java");
  for (std::size_t n : {0, 1, 8, 9, 40, 3000}) {
    SCOPED_TRACE(n);
    Entries entries;
    std::vector<std::size_t> hashes;
    for (std::size_t i = 0; i < n; ++i) {
      entries.emplace_back(pool[i], std::vector<int>{static_cast<int>(i)});
      hashes.push_back(Hash{}(pool[i]));
    }
    const Plain given = Plain::from_entries(entries, hashes);
    const Plain worked_out = Plain::from_entries(entries);
    EXPECT_EQ(seen(given), seen(worked_out));
    EXPECT_EQ(seen(Plain::from_entries(entries, {})), seen(worked_out));
    ASSERT_EQ(given.size(), n);
    for (const auto& [k, v] : entries) {
      const std::vector<int>* at = given.find(k);
      ASSERT_NE(at, nullptr) << k;
      EXPECT_EQ(*at, v);
    }
  }
}

TEST(PersistentMap, ABulkBuildGivenItsHashesBuildsTheSameMap) {
  struct OneHash {
    std::size_t operator()(std::string_view k) const { return k.size() % 2 == 0 ? 0 : 5; }
  };
  struct TopSlotOnly {
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k) & 31; }
  };
  expect_given_hashes_build_the_same_map<std::hash<std::string_view>>();
  expect_given_hashes_build_the_same_map<OneHash>();
  expect_given_hashes_build_the_same_map<TopSlotOnly>();
}

// The same for the sorted chunk lists, across chunk splits and merges.
// A map that keeps no hashes in its entries stands in for one that does:
// fed the same sets and erases, it holds the same entries in the same order
// (the order callers see when they stop early), every version kept on the
// way included, and reads the same differences, shards and bulk builds.
TEST(PersistentMap, AMapWithoutHashesHoldsAndOrdersAsOneWithThem) {
  using Hashed = PersistentMap<std::string_view, std::vector<int>>;
  using Plain = PersistentMap<std::string_view, std::vector<int>, std::hash<std::string_view>, false>;
  using Seen = std::vector<std::pair<std::string, std::vector<int>>>;
  const auto seen = [](const auto& m) {
    Seen out;
    m.for_each([&](std::string_view k, const std::vector<int>& v) { out.emplace_back(k, v); });
    return out;
  };
  const auto differences = [](const auto& a, const auto& b) {
    std::vector<std::string> out;
    std::decay_t<decltype(a)>::for_each_difference(
        a, b, [](const auto& x, const auto& y) { return x == y; },
        [&](std::string_view k, const std::vector<int>*, const std::vector<int>*) { out.emplace_back(k); });
    return out;
  };
  struct Case {
    const char* name;
    int keys;
    int steps;
    int erase_pct;
  };
  const Case cases[] = {{"one leaf", 6, 200, 30}, {"a few leaves", 40, 600, 35}, {"deep tries", 3000, 9000, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pool;  // the keys view these
    for (int i = 0; i < c.keys; ++i) pool.push_back("src/main/java/p" + std::to_string(i * 7919) + "/File.java");
    std::mt19937 rng(5);
    Hashed hashed;
    Plain plain;
    std::vector<std::pair<Hashed, Plain>> copies;
    for (int step = 0; step < c.steps; ++step) {
      const std::string_view key = pool[rng() % pool.size()];
      if (static_cast<int>(rng() % 100) < c.erase_pct) {
        ASSERT_EQ(plain.erase(key), hashed.erase(key));
      } else {
        hashed.set(key, {step});
        plain.set(key, {step});
      }
      ASSERT_EQ(plain.size(), hashed.size());
      if (step % 97 == 0) copies.emplace_back(hashed, plain);
    }
    EXPECT_EQ(seen(plain), seen(hashed));
    for (const std::string& k : pool) {
      const auto* a = hashed.find(k);
      const auto* b = plain.find(k);
      ASSERT_EQ(a == nullptr, b == nullptr) << k;
      if (a != nullptr) EXPECT_EQ(*a, *b);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
      ASSERT_EQ(seen(copies[i].second), seen(copies[i].first));
      if (i > 0) {
        EXPECT_EQ(differences(copies[i - 1].second, copies[i].second),
                  differences(copies[i - 1].first, copies[i].first));
      }
    }
    for (std::size_t s = 0; s < Plain::kShards; ++s) {
      Seen a, b;
      hashed.for_each_in_shard(s, [&](std::string_view k, const std::vector<int>& v) { a.emplace_back(k, v); });
      plain.for_each_in_shard(s, [&](std::string_view k, const std::vector<int>& v) { b.emplace_back(k, v); });
      ASSERT_EQ(b, a) << s;
    }
    std::vector<std::pair<std::string_view, std::vector<int>>> entries;
    hashed.for_each([&](std::string_view k, const std::vector<int>& v) { entries.emplace_back(k, v); });
    EXPECT_EQ(seen(Plain::from_entries(entries)), seen(Hashed::from_entries(entries)));
    EXPECT_EQ(seen(Plain::from_entries(entries)), seen(plain));
    // Shard by shard, as the builds on many threads make them (a few
    // entries then share the root leaf in shard order, not in the order
    // they came).
    std::vector<std::vector<std::pair<std::string_view, std::vector<int>>>> parts(Plain::kShards);
    for (const auto& e : entries) parts[Plain::shard_of(std::hash<std::string_view>{}(e.first))].push_back(e);
    std::vector<Plain::Shard> shards;
    std::vector<Hashed::Shard> hashed_shards;
    for (auto& part : parts) {
      hashed_shards.push_back(Hashed::build_shard(part));
      shards.push_back(Plain::build_shard(std::move(part)));
    }
    const Seen joined = seen(Plain::join_shards(std::move(shards)));
    EXPECT_EQ(joined, seen(Hashed::join_shards(std::move(hashed_shards))));
    if (entries.size() > 8) EXPECT_EQ(joined, seen(hashed));
  }
}

TEST(SortedChunkList, CopiesKeepTheirContentWhileTheOriginChanges) {
  std::mt19937 rng(5);
  SortedChunkList<int> live;
  std::set<int> model;
  std::vector<std::pair<SortedChunkList<int>, std::set<int>>> copies;
  for (int step = 0; step < 6000; ++step) {
    const int v = static_cast<int>(rng() % 900);
    if (rng() % 3 == 0) {
      EXPECT_EQ(live.erase(v), model.erase(v) == 1);
    } else {
      EXPECT_EQ(live.insert(v), model.insert(v).second);
    }
    if (step % 251 == 0 || step < 5) copies.emplace_back(live, model);
  }
  auto as_vector = [](const std::set<int>& s) { return std::vector<int>(s.begin(), s.end()); };
  EXPECT_EQ(live.to_vector(), as_vector(model));
  for (const auto& [copy, held] : copies) {
    ASSERT_EQ(copy.to_vector(), as_vector(held));
    ASSERT_EQ(copy.size(), held.size());
    for (int v : held) ASSERT_TRUE(copy.contains(v));
  }
}

}  // namespace
}  // namespace tessarin::live_index
