#include "parsing/name.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parsing/name_lookup.h"
#include "platform/memory.h"
#include "support/support.h"

namespace tessarin::parsing {
namespace {

TEST(Name, ReadsAndComparesAsItsText) {
  const Name empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, Name(""));
  EXPECT_EQ(empty.str(), "");

  const Name a("alpha");
  EXPECT_EQ(a, Name(std::string("alpha")));
  EXPECT_EQ(a.id(), Name("alpha").id());
  EXPECT_NE(a, Name("alphb"));
  EXPECT_EQ(a, "alpha");
  EXPECT_EQ(a, std::string_view("alpha"));
  EXPECT_EQ(a.size(), 5u);
  EXPECT_TRUE(a.starts_with("al"));
  EXPECT_EQ(a + "::x", "alpha::x");
  EXPECT_EQ(fmt::format("[{}]", a), "[alpha]");
  EXPECT_EQ(nlohmann::json({{"n", a}}).dump(), R"({"n":"alpha"})");
  // A long text keeps its bytes, an embedded NUL included.
  const std::string long_text = std::string(100, 'x') + std::string(1, '\0') + "tail";
  EXPECT_EQ(Name(long_text).str(), long_text);
  // Larger than a block of the text store, and non-ASCII: whole, NUL-ended.
  const std::string huge = std::string(3 << 20, 'h') + "\xC3\xA9";
  const Name h(huge);
  EXPECT_EQ(h.view(), huge);
  EXPECT_EQ(h.c_str()[huge.size()], '\0');
  EXPECT_EQ(std::string(Name("after-huge").c_str()), "after-huge");
  EXPECT_EQ(empty.c_str()[0], '\0');
}

// A stored length takes one more byte at each power of 128: texts on
// either side of those steps read back whole and NUL-ended.
TEST(Name, TextsAroundEachLengthStepReadBackWhole) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{16383},
                              std::size_t{16384}, std::size_t{2097151}, std::size_t{2097152}}) {
    std::string text(n, 'l');
    text.back() = 'z';
    const Name name(text);
    EXPECT_EQ(name.size(), n);
    EXPECT_EQ(name.view(), text);
    EXPECT_EQ(name.c_str()[n], '\0');
    EXPECT_EQ(Name(text).id(), name.id());
  }
}

// Names live for the process and are made among a project's records: taken
// from the allocator, each block would hold the pages around it after that
// project's records are freed. New texts, their slots and their ids take
// nothing from it.
TEST(Name, NewNamesTakeNothingFromTheAllocator) {
  std::vector<std::string> texts;
  texts.reserve(20000);
  for (int i = 0; i < 20000; ++i) texts.push_back(fmt::format("own_pages_name_{}_{}", i, std::string(i % 40, 'p')));
  std::vector<Name> names;
  names.reserve(texts.size());
  const Name made_first("own_pages_first");  // the table itself is made once, on the first name
  const std::size_t before = platform::allocated_bytes();
  for (const std::string& t : texts) names.emplace_back(t);
  const std::size_t after = platform::allocated_bytes();
  EXPECT_LT(after, before + 64 * 1024) << "interning took " << (after - before) << " bytes from the allocator";
  for (std::size_t i = 0; i < texts.size(); i += 997) EXPECT_EQ(names[i].view(), texts[i]);
}

TEST(Name, SortsByTextNotByIdOrder) {
  // Interned in reverse, so ids run opposite to the text order.
  std::vector<Name> names{Name("zz-sort-3"), Name("mm-sort-2"), Name("aa-sort-1"), Name("")};
  std::sort(names.begin(), names.end());
  std::vector<std::string> texts;
  for (const Name& n : names) texts.push_back(n.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"", "aa-sort-1", "mm-sort-2", "zz-sort-3"}));
}

// A thread that keeps the names it met last: names of every length around
// the kept ones' bound, many more than it keeps (so each place is taken by
// several in turn), and texts that differ in one byte or in length alone,
// met again in another order (the room dropped and taken anew once), keep
// their ids and read back whole.
TEST(Name, NamesMetAgainKeepTheirIdsWhateverTookTheirPlaceMeanwhile) {
  keep_recent_names();
  std::vector<std::string> texts;
  for (int i = 0; i < 12000; ++i) {
    const std::string stem = fmt::format("recent{}", i);
    texts.push_back(stem + std::string(static_cast<std::size_t>(i % 34), 'r'));
  }
  for (std::size_t n = 1; n <= 40; ++n) {
    texts.push_back(std::string(n, 'x'));
    texts.push_back(std::string(n - 1, 'x') + 'y');
  }
  std::vector<std::uint32_t> first;
  for (const std::string& t : texts) first.push_back(Name(t).id());
  EXPECT_EQ(std::set<std::uint32_t>(first.begin(), first.end()).size(), texts.size());
  for (int round = 0; round < 3; ++round) {
    if (round == 2) drop_recent_names();
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::size_t i = (k * 7919 + static_cast<std::size_t>(round) * 31) % texts.size();
      const Name again(texts[i]);
      ASSERT_EQ(again.id(), first[i]) << texts[i];
      ASSERT_EQ(again.view(), texts[i]);
      ASSERT_EQ(find_name_id(texts[i]), first[i]);
    }
  }
  // Another thread meets them fresh and gets the same ids.
  std::vector<std::uint32_t> other;
  std::thread([&] {
    keep_recent_names();
    for (const std::string& t : texts) other.push_back(Name(t).id());
  }).join();
  EXPECT_EQ(other, first);
  drop_recent_names();
}

// Lengths up to a few hundred bytes, so the threads race across blocks of
// the text store.
std::string concurrent_text(int i) { return fmt::format("concurrent_{}_{}", i, std::string(i % 300, 'c')); }

TEST(Name, ThreadsInterningTheSameTextsGetTheSameIds) {
  constexpr int kThreads = 8;
  constexpr int kNames = 5000;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<int> misread(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        const std::string text = concurrent_text((i * 7 + t) % kNames);
        const Name n(text);
        if (n.view() != text) ++misread[t];  // read while the others still intern
        ids[t].push_back(n.id());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misread, std::vector<int>(kThreads, 0));
  for (int i = 0; i < kNames; ++i) {
    const Name n(concurrent_text(i));
    EXPECT_EQ(n.str(), concurrent_text(i));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kNames; ++i) {
      ASSERT_EQ(ids[t][i], Name(concurrent_text((i * 7 + t) % kNames)).id());
    }
  }
}

// Names met again are found without their shard's lock, in whatever table
// the shard had when the look began: readers of known names, looking them
// up and interning them again, race writers whose new names grow every
// shard's table many times over, and a thread that empties the tables the
// growth left (as a pool thread going idle does). A known name never reads
// as unknown, nor gets another id, from a table that grew or was emptied
// under it.
TEST(Name, KnownNamesAreFoundWhileTheirTablesGrow) {
  constexpr int kKnown = 2000;
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kNewPerWriter = 60000;
  std::vector<std::string> known;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kKnown; ++i) {
    known.push_back(fmt::format("grown_under_{}", i));
    ids.push_back(Name(known.back()).id());
  }
  std::atomic<int> writing{kWriters};
  std::vector<int> wrong(kReaders, 0), looks(kReaders, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kNewPerWriter; ++i) (void)Name(fmt::format("grower_{}_{}", w, i));
      writing.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (writing.load() > 0) drop_recent_names();
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = r; writing.load() > 0 || looks[r] < kKnown; i = (i + 7) % kKnown, ++looks[r]) {
        if (find_name_id(known[i]) != ids[i] || Name(known[i]).id() != ids[i]) ++wrong[r];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kReaders, 0));
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(Name(fmt::format("grower_{}_{}", w, kNewPerWriter - 1)).view(),
              fmt::format("grower_{}_{}", w, kNewPerWriter - 1));
}

// The resident anonymous KiB of the pages holding `views`' bytes (present
// and no file page, as /proc/self/pagemap tells). The process's own total
// would count what other threads allocate meanwhile (a sanitizer keeps
// every freed block a while), which under load outgrows what parking gives.
long resident_anon_kib(const std::vector<std::string_view>& views) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::set<std::uintptr_t> pages;
  for (std::string_view v : views) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    for (std::uintptr_t p = at / page; p <= (at + std::max<std::size_t>(v.size(), 1) - 1) / page; ++p) pages.insert(p);
  }
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long resident = 0;
  for (std::uintptr_t p : pages) {
    std::uint64_t entry = 0;
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) != sizeof entry) {
      ::close(fd);
      return -1;
    }
    const bool present = (entry >> 63) & 1;
    const bool file_page = (entry >> 61) & 1;
    if (present && !file_page) ++resident;
  }
  ::close(fd);
  return resident * static_cast<long>(page / 1024);
}

// Parked between projects, the table keeps every id and text where it was
// (views taken before read on), goes on interning, and its pages leave the
// resident size; threads reading and interning meanwhile see no change.
TEST(Name, ParkedNamesKeepTheirIdsAndTextsAndLeaveTheResidentSize) {
  const auto text_of = [](int i) { return fmt::format("parked_name_{}_{}", i, std::string(i % 50, 'q')); };
  constexpr int kNames = 30000;
  std::vector<std::uint32_t> ids;
  std::vector<std::string_view> views;
  for (int i = 0; i < kNames; ++i) {
    const Name n(text_of(i));
    ids.push_back(n.id());
    views.push_back(n.view());
  }
  testkit::TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> misread{0};
  std::vector<std::uint32_t> during;
  std::jthread reader([&] {
    for (int round = 0; !stop.load(); ++round)
      for (int i = round % 7; i < kNames; i += 7)
        if (views[i] != text_of(i)) ++misread;
  });
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) during.push_back(Name(fmt::format("interned_while_parking_{}", i)).id());
  });
  const long before = resident_anon_kib(views);
  const std::size_t parked = park_names(dir.path().string());
  const long after = resident_anon_kib(views);
  writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(misread.load(), 0);
  EXPECT_GT(parked, 30000u * 20);
  EXPECT_LT(after, before - 512) << "parked " << parked << " bytes; resident anonymous KiB of the names' pages "
                                 << before << " -> " << after;
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(views[i], text_of(i)) << i;
    ASSERT_EQ(Name(text_of(i)).id(), ids[i]) << i;
    ASSERT_EQ(find_name_id(text_of(i)), ids[i]) << i;
  }
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Name(fmt::format("interned_while_parking_{}", i)).id(), during[i]);
  // New names after it, and a second park, are as any others.
  const Name fresh("named_after_parking");
  EXPECT_EQ(fresh.view(), "named_after_parking");
  EXPECT_GE(park_names(dir.path().string()), parked);
  EXPECT_EQ(Name("named_after_parking").id(), fresh.id());
  EXPECT_EQ(Name(text_of(kNames - 1)).view(), text_of(kNames - 1));
  // No folder to park in: nothing moves.
  EXPECT_EQ(park_names((dir.path() / "missing").string()), 0u);
  EXPECT_EQ(Name(text_of(7)).id(), ids[7]);
}

}  // namespace
}  // namespace tessarin::parsing
