#include "live_index/persist/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live_index/persist/name_cache.h"

namespace tessarin::live_index::persist::wire {
namespace {

std::string varint_bytes(std::uint64_t v) {
  std::string out;
  WireWriter(out).varint(v);
  return out;
}

// Every length a number can take, each at the end of its input (no bytes
// to spare after it) and followed by more, read back as written; a number
// cut short anywhere is refused, never read past its input.
TEST(WireReader, NumbersOfEveryLengthReadBackWhereverTheyEnd) {
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 255, 16383, 16384, 2097151, 2097152};
  for (std::uint64_t v = std::uint64_t{1} << 21; v != 0; v <<= 7) {
    values.push_back(v - 1);
    values.push_back(v);
  }
  values.push_back(UINT32_MAX);
  values.push_back(UINT64_MAX);
  for (const std::uint64_t v : values) {
    SCOPED_TRACE(v);
    const std::string bytes = varint_bytes(v);
    for (const std::string& tail : {std::string(), std::string("\x05\x06\x07", 3)}) {
      const std::string in = bytes + tail;
      WireReader r(in);
      EXPECT_EQ(r.u64(), v);
      EXPECT_EQ(r.left(), tail.size());
      if (v <= UINT32_MAX) {
        WireReader r32(in);
        EXPECT_EQ(r32.u32(), v);
        EXPECT_EQ(r32.left(), tail.size());
      } else if (bytes.size() <= 5) {
        // Above 32 bits in five bytes: the last one carries too much.
        WireReader r32(in);
        EXPECT_THROW((void)r32.u32(), WireFault);
      }
    }
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      WireReader r(std::string_view(bytes).substr(0, cut));
      try {
        (void)r.u64();
        ADD_FAILURE() << "read a number cut to " << cut << " bytes";
      } catch (const WireFault& f) {
        EXPECT_EQ(f.text, kWireEndText);
      }
    }
  }
  // Six bytes for 32 bits, eleven for 64.
  for (const auto& [bytes, wide] : {std::pair{std::string("\x80\x80\x80\x80\x80\x00", 6), false},
                                    std::pair{std::string(10, '\x80') + std::string(1, '\0'), true}}) {
    WireReader r(bytes);
    try {
      if (wide) {
        (void)r.u64();
      } else {
        (void)r.u32();
      }
      ADD_FAILURE() << "read an overlong number";
    } catch (const WireFault& f) {
      EXPECT_EQ(f.text, kWireVarintText);
    }
  }
}

// Names read through a thread's cache are the table's names for their
// texts, and a text that is not UTF-8 is refused whether or not the cache
// already holds names that share its slot or its first bytes.
TEST(WireReader, NamesThroughTheCacheAreCheckedAndInterned) {
  auto cache = std::make_unique<NameCache>();
  std::string in;
  WireWriter w(in);
  const std::vector<std::string> texts = {"get", "getValue", "getValue", "", "get", "\xC3\xA9t\xC3\xA9", "getValue"};
  for (const std::string& t : texts) w.text(t);
  WireReader cached(in, cache.get());
  WireReader plain(in);
  for (const std::string& t : texts) {
    const parsing::Name a = cached.name();
    EXPECT_EQ(a, plain.name());
    EXPECT_EQ(a.view(), t);
  }
  for (const std::string& bad : {std::string("get\xFF"), std::string("getValu\xC3"), std::string("\xFF")}) {
    SCOPED_TRACE(bad);
    std::string bytes;
    WireWriter(bytes).text(bad);
    WireReader r(bytes, cache.get());
    try {
      (void)r.name();
      ADD_FAILURE() << "read a name that is not UTF-8";
    } catch (const WireFault& f) {
      EXPECT_EQ(f.text, kWireUtf8Text);
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index::persist::wire
