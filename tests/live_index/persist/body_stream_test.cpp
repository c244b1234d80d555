// A body streamed from pieces: whoever encodes, hashes and writes, the sink
// takes the same bytes in order and the digest is that of the bytes' blocks;
// no piece is made far ahead of what the sink has taken; a refusing sink
// stops the stream and a failing piece ends it with its exception.
#include "live_index/persist/body_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "live_index/persist/codec.h"

#include "live_index/persist/persist_support.h"

namespace tessarin::live_index::persist {
namespace {

using testing_support::digest_of_blocks;

// Piece i: some bytes of its own, and views of `lent` spliced in between.
struct Shape {
  std::vector<std::string> own;            // per piece, in runs split by the lent views
  std::vector<std::vector<std::size_t>> lend;  // per piece, lengths taken from `lent`
};

std::string lent_bytes() {
  std::string s(5 * kSnapshotBlockBytes / 2 + 17, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

Shape random_shape(std::mt19937& rng, std::size_t pieces) {
  Shape s;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t runs = rng() % 4;
    std::string own;
    std::vector<std::size_t> lend;
    for (std::size_t r = 0; r < runs; ++r) {
      // Small, around a block, or none at all.
      const std::size_t n = rng() % 3 == 0 ? kSnapshotBlockBytes - 5 + rng() % 10 : rng() % 5000;
      own += std::string(n, static_cast<char>('A' + (i + r) % 26));
      own.push_back('|');
      lend.push_back(rng() % 5 == 0 ? kSnapshotBlockBytes + rng() % 100 : rng() % 300);
    }
    s.own.push_back(std::move(own));
    s.lend.push_back(std::move(lend));
  }
  return s;
}

// What piece i holds, made the way a producer makes it.
void fill(const Shape& s, const std::string& lent, std::size_t i, Piece& out) {
  std::size_t at = 0, from = 0;
  for (std::size_t r = 0; r < s.lend[i].size(); ++r) {
    const std::size_t bar = s.own[i].find('|', at);
    out.bytes() += s.own[i].substr(at, bar + 1 - at);
    at = bar + 1;
    out.lend(std::string_view(lent).substr(from, s.lend[i][r]));
    from = (from + 131) % 1000;
  }
  out.bytes() += s.own[i].substr(at);
  if (i % 5 == 0) out.prepend("<" + std::to_string(i) + ">");
}

// The pieces' bytes in order, each followed by the mark the producer adds.
std::string expected_body(const Shape& s, const std::string& lent) {
  std::string out;
  for (std::size_t i = 0; i < s.own.size(); ++i) {
    Piece p;
    fill(s, lent, i, p);
    p.for_each_part([&](std::string_view v) { out.append(v); });
    out.push_back('\xff');
  }
  return out;
}

TEST(BodyStream, TheSinkTakesTheSameBytesWhoeverRunsTheWork) {
  const std::string lent = lent_bytes();
  std::mt19937 rng(52);
  struct Case {
    const char* what;
    std::size_t pieces;
    std::uint64_t wave_bytes;
    std::size_t wave_pieces;
  };
  const std::vector<Case> cases = {
      {"no piece", 0, 1 << 20, 8},
      {"one piece", 1, 1 << 20, 8},
      {"a piece a wave", 40, 1, 1},
      {"small waves", 120, 3 << 20, 5},
      {"one wave", 60, std::uint64_t{1} << 40, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Shape shape = random_shape(rng, c.pieces);
    const std::string want = expected_body(shape, lent);
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(parallel);
      BodyPlan plan;
      plan.pieces = c.pieces;
      plan.wave_bytes = c.wave_bytes;
      plan.wave_pieces = c.wave_pieces;
      plan.estimate = [&](std::size_t i) { return shape.own[i].size(); };
      // How many pieces' bytes the sink has taken in whole: each piece
      // ends with a byte no other byte of the body holds.
      std::atomic<std::size_t> taken{0};
      std::atomic<std::size_t> made_ahead{0};
      plan.produce = [&](std::size_t i, Piece& out) {
        EXPECT_TRUE(out.bytes().empty());
        const std::size_t ahead = i - std::min(i, taken.load());
        std::size_t most = made_ahead.load();
        while (ahead > most && !made_ahead.compare_exchange_weak(most, ahead)) {
        }
        fill(shape, lent, i, out);
        out.bytes().push_back('\xff');
      };
      std::string got;
      auto end = stream_body(
          plan,
          [&](std::span<const std::string_view> run) {
            for (std::string_view v : run) {
              EXPECT_FALSE(v.empty());
              got.append(v);
              taken += static_cast<std::size_t>(std::count(v.begin(), v.end(), '\xff'));
            }
            return true;
          },
          parallel);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->bytes, want.size());
      EXPECT_TRUE(got == want);
      EXPECT_EQ(end->digest, digest_of_blocks(want));
      // Three waves at most are made before the sink has the first of them.
      EXPECT_LE(made_ahead.load(), 3 * c.wave_pieces + 1);
    }
  }
}

TEST(BodyStream, ARefusingSinkOrAFailingPieceEndsTheStream) {
  const std::string lent = lent_bytes();
  std::mt19937 rng(7);
  const Shape shape = random_shape(rng, 60);
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    BodyPlan plan;
    plan.pieces = shape.own.size();
    plan.wave_bytes = 1;
    plan.wave_pieces = 2;
    plan.estimate = [&](std::size_t i) { return shape.own[i].size(); };
    std::atomic<std::size_t> made{0};
    plan.produce = [&](std::size_t i, Piece& out) {
      ++made;
      fill(shape, lent, i, out);
      out.bytes().push_back('.');
    };
    std::size_t calls = 0;
    auto refused = stream_body(
        plan, [&](std::span<const std::string_view>) { return ++calls < 3; }, parallel);
    EXPECT_FALSE(refused);
    EXPECT_EQ(calls, 3u);
    // The stream stopped soon after: it did not make every piece.
    EXPECT_LT(made.load(), shape.own.size());

    plan.produce = [&](std::size_t i, Piece& out) {
      if (i == 25) throw std::runtime_error("piece 25");
      fill(shape, lent, i, out);
    };
    try {
      (void)stream_body(plan, [](std::span<const std::string_view>) { return true; }, parallel);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "piece 25");
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index::persist
