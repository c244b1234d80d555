/*
 * Checks that references packed into PackedReferences read back equal to the ReferenceRecords they
 * were built from. Hand-picked edge rows and seeded random rows both go through expect_round_trip,
 * which compares the results of the different ways of reading with the source records. Two further
 * tests cover what that leaves open: that a change in one row makes two packs unequal, and that
 * row pointers are told apart by the storage they point into.
 */
#include "live_index/version/packed_references.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>
#include <string>
#include <vector>

namespace tessarin::live_index {
namespace {

using parsing::Name;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;

constexpr std::uint32_t kMax = 0xFFFFFFFFu;

// Leaves kind, qualified name and enclosing symbol at their defaults; tests that need them set
// them on the result.
ReferenceRecord row(Name name, std::uint32_t bs, std::uint32_t be, std::uint32_t ls, std::uint32_t le) {
  ReferenceRecord r;
  r.name = name;
  r.byte_start = bs;
  r.byte_end = be;
  r.line_start = ls;
  r.line_end = le;
  return r;
}

// Every way a row reads back: by index, by iteration, through a pointer,
// field by field, whole, and after a copy and a move.
void expect_round_trip(const std::vector<ReferenceRecord>& records, const std::string& label) {
  const PackedReferences packed(records);
  // Stops this helper on a wrong size, before the loop below could index past the packed rows. The
  // caller still goes on to its next case.
  ASSERT_EQ(packed.size(), records.size()) << label;
  EXPECT_EQ(packed.empty(), records.empty()) << label;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(packed[i], records[i]) << label << " row " << i;
    EXPECT_EQ(*packed.pointer(i), records[i]) << label << " row " << i;
    EXPECT_EQ(packed.pointer(i)->qualified_name, records[i].qualified_name) << label << " row " << i;
    EXPECT_EQ(packed.name(i), records[i].name) << label << " row " << i;
    EXPECT_EQ(packed.kind(i), records[i].kind) << label << " row " << i;
    EXPECT_EQ(packed.has_qualified(i), static_cast<bool>(records[i].qualified_name)) << label << " row " << i;
  }
  std::size_t i = 0;
  for (const ReferenceRecord& r : packed) {
    // Ends the loop if iteration yields too many rows, before records[i] is read out of range; the
    // check of i after the loop catches too few.
    ASSERT_LT(i, records.size()) << label;
    EXPECT_EQ(r, records[i++]) << label;
  }
  EXPECT_EQ(i, records.size()) << label;
  EXPECT_EQ(packed.to_vector(), records) << label;
  const PackedReferences copy = packed;
  EXPECT_EQ(copy, packed) << label;
  EXPECT_EQ(copy.to_vector(), records) << label;
  PackedReferences source = copy;
  PackedReferences moved = std::move(source);
  EXPECT_EQ(moved.to_vector(), records) << label;
  // Assigns into an object that was just moved from, and two lines later does the same by copy, so
  // a moved-from pack must still accept new rows.
  source = std::move(moved);
  EXPECT_EQ(source, packed) << label;
  moved = packed;
  EXPECT_EQ(moved, packed) << label;
}

TEST(PackedReferences, EdgeRowsRoundTrip) {
  std::vector<ReferenceRecord> many_names;
  for (std::uint32_t i = 0; i < 9000; ++i) {
    ReferenceRecord r = row(fmt::format("name_{}", i), i * 7, i * 7 + 3, i / 3, i / 3);
    r.enclosing_symbol = i;  // more than 8K symbols
    if (i % 97 == 0) r.qualified_name = fmt::format("mod::name_{}", i);
    many_names.push_back(r);
  }
  std::vector<ReferenceRecord> kinds;
  // Kinds are cast from plain numbers up to 255, so storing a kind in less than a full byte would
  // fail here.
  for (std::uint32_t k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 200u, 255u}) {
    ReferenceRecord r = row("k", k, k + 1, 0, 0);
    r.kind = static_cast<ReferenceKind>(k);
    kinds.push_back(r);
  }
  // A qualified name that is present but empty must not read back as no qualified name.
  ReferenceRecord empty_qualified = row("", 0, 0, 0, 0);
  empty_qualified.qualified_name = Name("");
  // Symbol 0 is a real enclosing symbol and has to stay distinct from a row that has none.
  ReferenceRecord enclosed_first = row("e", 1, 2, 1, 1);
  enclosed_first.enclosing_symbol = 0;
  ReferenceRecord enclosed_last = row("e", 1, 2, 1, 1);
  enclosed_last.enclosing_symbol = kMax - 1;  // the largest index there can be
  ReferenceRecord absent_name = row(Name::absent_marker(), 5, 6, 0, 0);
  absent_name.qualified_name = Name("q");
  ReferenceRecord all_max = row(Name("m"), kMax, kMax, kMax, kMax);
  all_max.kind = static_cast<ReferenceKind>(255);
  all_max.enclosing_symbol = kMax - 1;
  all_max.qualified_name = Name("a::m");
  ReferenceRecord plain = row("plain", 10, 14, 2, 2);

  struct Case {
    std::string label;
    std::vector<ReferenceRecord> records;
  };
  // Ends are not required to follow starts: bytes 100 to 3 make an unsigned length wrap to
  // 4294967199, and the end must still come back as 3. The plain row beside an extreme one shows
  // that its small values survive next to large ones.
  const std::vector<Case> cases = {
      {"none", {}},
      {"one default row", {ReferenceRecord{}}},
      {"end before start", {row("w", 100, 3, 9, 2), plain}},
      {"starts at the last offset", {row("w", kMax, kMax, kMax, kMax), plain}},
      {"reference of 4 GiB less a byte", {row("w", 0, kMax, 0, kMax), plain}},
      {"long reference and many lines", {plain, row("w", 10, 10 + 5000, 3, 3 + 70000)}},
      {"every field at its largest", {plain, all_max, plain}},
      {"qualified name present but empty", {empty_qualified, plain}},
      {"the absent marker as a name", {absent_name, plain}},
      {"enclosing symbols at both ends", {enclosed_first, plain, enclosed_last}},
      {"every kind byte", kinds},
      {"9000 names and symbols", many_names},
  };
  for (const Case& c : cases) expect_round_trip(c.records, c.label);
}

// Random rows whose fields mix small values with the extremes, so the
// widths a file picks change from round to round.
TEST(PackedReferences, RandomRowsRoundTrip) {
  // The fixed seed gives the same rows on each run, so the round number in a failure label is
  // enough to reproduce it.
  std::mt19937 rng(52);
  // Several values sit in pairs on both sides of a power of two, such as 255 and 256, where the
  // bits needed grow by one.
  const std::vector<std::uint32_t> extremes = {0, 1, 2, 255, 256, 1023, 1024, 4095, 4096, 65535, 1u << 20,
                                               0x7FFFFFFFu, 0x80000000u, kMax - 1, kMax};
  // About one value in eight is an extreme; the rest stay below the given bound.
  auto value = [&](std::uint32_t small) {
    return rng() % 8 == 0 ? extremes[rng() % extremes.size()] : static_cast<std::uint32_t>(rng() % small);
  };
  const std::vector<Name> names = {"a", "b", "std::string", "", "x.y", Name::absent_marker()};
  for (int round = 0; round < 200; ++round) {
    // From 0 to 59 rows, so empty packs come up as well.
    std::vector<ReferenceRecord> records(rng() % 60);
    for (ReferenceRecord& r : records) {
      r.name = names[rng() % names.size()];
      if (rng() % 4 == 0) r.qualified_name = names[rng() % names.size()];
      r.kind = static_cast<ReferenceKind>(rng() % 10 == 0 ? rng() % 256 : rng() % 6);
      r.byte_start = value(100000);
      // Half of the ends are start plus a length, the usual shape of a reference. The sum may
      // wrap: a start of kMax with length 5 ends at 4, which must round-trip too.
      r.byte_end = rng() % 2 ? r.byte_start + value(64) : value(100000);
      r.line_start = value(5000);
      r.line_end = rng() % 2 ? r.line_start : value(5000);
      // About a third of the rows keep no enclosing symbol.
      if (rng() % 3 != 0) r.enclosing_symbol = rng() % 2 ? value(300) : kMax - 1;
    }
    expect_round_trip(records, fmt::format("round {}", round));
  }
}

TEST(PackedReferences, EqualityFollowsTheRecords) {
  std::vector<ReferenceRecord> a = {row("x", 1, 2, 0, 0), row("y", 3, 4, 1, 1)};
  a[1].qualified_name = Name("m.y");
  std::vector<ReferenceRecord> b = a;
  // The two packs are built separately, so equality has to come from the rows and not from shared
  // storage.
  EXPECT_EQ(PackedReferences(a), PackedReferences(b));
  EXPECT_EQ(PackedReferences(), PackedReferences(std::vector<ReferenceRecord>{}));
  const std::vector<void (*)(ReferenceRecord&)> changes = {
      [](ReferenceRecord& r) { r.name = "z"; },
      [](ReferenceRecord& r) { r.qualified_name.reset(); },
      [](ReferenceRecord& r) { r.qualified_name = Name("m.z"); },
      [](ReferenceRecord& r) { r.kind = ReferenceKind::Import; },
      [](ReferenceRecord& r) { ++r.byte_end; },
      [](ReferenceRecord& r) { ++r.line_end; },
      [](ReferenceRecord& r) { r.enclosing_symbol = 0; },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    // Starts from a fresh copy each time, so exactly one field of the second row differs and the
    // changes do not add up.
    std::vector<ReferenceRecord> c = a;
    changes[k](c[1]);
    EXPECT_NE(PackedReferences(a), PackedReferences(c)) << "change " << k;
  }
  // The shorter pack equals the first row of the longer one, so a comparison that ignored the row
  // count would pass it.
  EXPECT_NE(PackedReferences(a), PackedReferences(std::vector<ReferenceRecord>{a[0]}));
}

TEST(PackedReferences, PointersTellRowsApart) {
  const PackedReferences packed = {row("x", 1, 2, 0, 0), row("y", 3, 4, 1, 1)};
  const PackedReferences other = {row("x", 1, 2, 0, 0)};
  EXPECT_EQ(packed.pointer(1), packed.pointer(1));
  EXPECT_NE(packed.pointer(0), packed.pointer(1));
  // Both rows have the same contents; the pointers differ because they point into different packs.
  EXPECT_NE(packed.pointer(0), other.pointer(0));
  EXPECT_LT(packed.pointer(0), packed.pointer(1));
  EXPECT_EQ(packed.pointer(1)->name, "y");
  EXPECT_TRUE(ReferencePointer() == nullptr);
  EXPECT_FALSE(packed.pointer(0) == nullptr);
  EXPECT_TRUE(packed.holds(packed.pointer(1)));
  // Index 2 is one past the last row. The pointer is only tested for membership here, not read
  // through.
  EXPECT_FALSE(packed.holds(packed.pointer(2)));
  EXPECT_FALSE(packed.holds(other.pointer(0)));
  // An empty pack does not claim the null pointer as one of its rows.
  EXPECT_FALSE(PackedReferences().holds(ReferencePointer()));
  // A pointer follows the rows, not the object holding them, as one into
  // a vector's elements does.
  PackedReferences holder = packed;
  // Taken before the move, then used through the new owner: the move must hand over the rows
  // without relocating them.
  const ReferencePointer at = holder.pointer(1);
  const PackedReferences moved = std::move(holder);
  EXPECT_TRUE(moved.holds(at));
  EXPECT_EQ(at->name, "y");
}

}  // namespace
}  // namespace tessarin::live_index
