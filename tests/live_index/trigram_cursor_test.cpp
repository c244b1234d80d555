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
// both where a leading byte has few (file, key) pairs and where it has many,
// with files too short for any key among them and a count of files that is
// not a multiple of the build's row padding.
TEST(TrigramBuild, AgreesWithAddingFilesInOrder) {
  std::mt19937 rng(5);
  std::vector<std::string> paths, texts;
  for (int f = 0; f < 403; ++f) {
    std::string s;
    // Dense: 'a'..'h' lead most trigrams; sparse: a rare tail of other bytes.
    for (int i = 0; i < 300; ++i) s += static_cast<char>('a' + rng() % 8);
    if (f % 9 == 0) s += "QzX" + std::to_string(f) + "\x01\xff";
    if (f % 50 == 7) s = f % 100 == 7 ? "" : "ab";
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

// Both forms read as the plain lists they hold: the table's shapes are
// written through the writer, which picks the form by size, and each is
// read whole, then by seeks from every few positions (to every id, past it,
// before the first and past the last) and by random runs of seeks and
// steps, against std::vector.
TEST(PostingsCodec, BothFormsReadAsThePlainList) {
  std::mt19937 rng(52);
  const auto spread = [](std::uint32_t first, std::uint32_t last, std::uint32_t n) {
    std::vector<std::uint32_t> l;
    for (std::uint32_t i = 0; i < n; ++i) l.push_back(first + static_cast<std::uint32_t>((std::uint64_t{last - first} * i) / (n - 1)));
    return l;
  };
  const auto random_set = [&](std::uint32_t first, std::uint32_t range, double density) {
    std::vector<std::uint32_t> l;
    std::bernoulli_distribution keep(density);
    for (std::uint32_t i = 0; i < range; ++i)
      if (keep(rng)) l.push_back(first + i);
    if (l.empty()) l.push_back(first);
    return l;
  };
  std::vector<std::uint32_t> all(5000);
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  struct Shape {
    const char* name;
    std::vector<std::uint32_t> ids;
    bool bitmap;
  };
  // Ids 0..127 as a bitmap take 1 + 16 bytes: 17 ids stay gaps, 18 do not.
  ASSERT_EQ(postings_bitmap_size(0, 127), 17u);
  const std::vector<Shape> shapes = {
      {"one id", {7}, false},
      {"one id, the largest", {0xFFFFFFFFu}, false},
      {"all ids", all, true},
      {"all ids but the first", std::vector<std::uint32_t>(all.begin() + 1, all.end()), true},
      {"dense, one word", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 63}, true},
      {"at the threshold", spread(0, 127, 17), false},
      {"one past the threshold", spread(0, 127, 18), true},
      {"dense from a far word", spread(70000 * 64 + 5, 70000 * 64 + 700, 300), true},
      {"dense at the top of the ids", spread(0xFFFFFFFFu - 1000, 0xFFFFFFFFu, 400), true},
      {"random, a third", random_set(0, 20000, 1.0 / 3), true},
      {"random, one in six", random_set(123, 20000, 1.0 / 6), true},
      {"random, one in ten", random_set(5, 20000, 0.1), false},
      {"random, sparse and wide", random_set(0, 200000, 0.002), false},
      {"a dense run inside a sparse list", [&] {
         auto l = random_set(0, 6000, 0.005);
         for (std::uint32_t i = 6000; i < 6400; ++i) l.push_back(i);
         return l;
       }(), false},
  };
  PostingsBase base;
  PostingsWriter writer(base);
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    writer.begin_key(static_cast<std::uint32_t>(k));
    for (std::uint32_t id : shapes[k].ids) writer.add(id);
    writer.end_key();
  }
  writer.begin_key(1000);  // empty: no key
  writer.end_key();
  ASSERT_EQ(base.keys.size(), shapes.size());
  EXPECT_EQ(base.find(1000), base.keys.size());
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    const Shape& shape = shapes[k];
    SCOPED_TRACE(shape.name);
    const std::vector<std::uint32_t>& want = shape.ids;
    EXPECT_EQ(base.is_bitmap(k), shape.bitmap);
    if (base.is_bitmap(k)) EXPECT_EQ(base.skip_starts[k + 1], base.skip_starts[k]);
    EXPECT_EQ(base.counts[k], want.size());
    std::vector<std::uint32_t> got;
    for (PostingsReader r(base, k); !r.done(); r.next()) got.push_back(r.id());
    ASSERT_EQ(got, want);
    const auto first_at_or_after = [&](std::size_t from, std::uint64_t target) {
      return std::lower_bound(want.begin() + static_cast<std::ptrdiff_t>(from), want.end(), target,
                              [](std::uint32_t a, std::uint64_t t) { return a < t; });
    };
    std::vector<std::uint64_t> targets = {0, want.front(), std::uint64_t{want.back()} + 1, std::uint64_t{1} << 32,
                                          UINT64_MAX};
    for (std::size_t i = 0; i < want.size(); i += 1 + want.size() / 40) {
      targets.push_back(want[i]);
      targets.push_back(std::uint64_t{want[i]} + 1);
      if (want[i] > 0) targets.push_back(want[i] - 1);
    }
    for (std::size_t from = 0; from < want.size(); from += 1 + want.size() / 9) {
      for (std::uint64_t target : targets) {
        PostingsReader r(base, k);
        for (std::size_t i = 0; i < from; ++i) r.next();
        r.seek(target);
        auto it = first_at_or_after(from, target);
        ASSERT_EQ(r.done(), it == want.end()) << "from " << from << " to " << target;
        if (it != want.end()) ASSERT_EQ(r.id(), *it) << "from " << from << " to " << target;
      }
    }
    for (int run = 0; run < 20; ++run) {
      PostingsReader r(base, k);
      std::size_t at = 0;
      while (at < want.size()) {
        ASSERT_FALSE(r.done());
        ASSERT_EQ(r.id(), want[at]);
        if (rng() % 3 == 0) {
          r.next();
          ++at;
        } else {
          const std::uint64_t target = want[at] + rng() % (want.size() < 50 ? 1000 : 300);
          r.seek(target);
          at = static_cast<std::size_t>(first_at_or_after(at, target) - want.begin());
        }
      }
      EXPECT_TRUE(r.done());
      r.seek(UINT64_MAX);  // past the end stays there
      r.next();
      EXPECT_TRUE(r.done());
    }
  }
}

// A fold reads both forms of the base and writes each list in the form its
// new ids call for: lists thinned by removals fall back to gaps.
TEST(PostingsCodec, AFoldKeepsEveryListAcrossForms) {
  std::mt19937 rng(7);
  TrigramIndex idx = new_derived_maps();
  std::vector<std::string> texts;
  for (int f = 0; f < 2000; ++f) {
    // "aaa" in every file, "bbb" in one in three, "ccc" in one in 200.
    std::string t = "aaa";
    if (f % 3 == 0) t += " bbb";
    if (f % 200 == 0) t += " ccc";
    texts.push_back(t);
    add_file_trigrams(idx, "f" + std::to_string(f), t);
  }
  finish_bulk_trigrams(idx);
  const auto key = [](const char* t) { return pack_trigram({std::uint8_t(t[0]), std::uint8_t(t[1]), std::uint8_t(t[2])}); };
  ASSERT_TRUE(idx.base->is_bitmap(idx.base->find(key("aaa"))));
  ASSERT_TRUE(idx.base->is_bitmap(idx.base->find(key("bbb"))));
  ASSERT_FALSE(idx.base->is_bitmap(idx.base->find(key("ccc"))));
  // Files without "bbb" lose "aaa" too, most files with it are removed.
  for (int f = 0; f < 2000; ++f) {
    const std::string path = "f" + std::to_string(f);
    if (f % 3 != 0) {
      update_file_trigrams(idx, path, "zzz");
      texts[f] = "zzz";
    } else if (f % 51 != 0) {
      remove_file_postings(idx, path);
      texts[f].clear();
    }
  }
  idx.fold_now();
  std::vector<std::uint64_t> want_aaa, want_zzz;
  for (int f = 0; f < 2000; ++f) {
    if (texts[f].starts_with("aaa")) want_aaa.push_back(static_cast<std::uint64_t>(f));
    if (texts[f] == "zzz") want_zzz.push_back(static_cast<std::uint64_t>(f));
  }
  EXPECT_EQ(idx.posting_list_key(key("aaa")), want_aaa);
  EXPECT_EQ(idx.posting_list_key(key("bbb")), want_aaa);
  EXPECT_EQ(idx.posting_list_key(key("zzz")), want_zzz);
  EXPECT_FALSE(idx.base->is_bitmap(idx.base->find(key("aaa"))));
  EXPECT_TRUE(idx.base->is_bitmap(idx.base->find(key("zzz"))));
  std::vector<std::uint64_t> walked;
  for (PostingCursor c(idx, key("zzz")); !c.done(); c.next()) walked.push_back(c.id());
  EXPECT_EQ(walked, want_zzz);
}

}  // namespace
}  // namespace tessarin::live_index
