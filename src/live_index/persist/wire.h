// The primitives of the snapshot's byte form: little-endian base-128
// varints, one-byte booleans and option tags, texts behind their lengths.
// The reader never reads past its input: every fault throws a WireFault
// whose text is one of the decoder's texts (codec.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "live_index/persist/name_cache.h"
#include "parsing/model.h"

namespace tessarin::live_index::persist::wire {

// Counts come from the file: before its elements arrive, a collection
// reserves at most this much.
inline constexpr std::size_t kReserveBytes = 1 << 20;

struct WireFault {
  std::string_view text;
};

// Texts of the faults the primitives meet; codec.h lists them with the rest.
inline constexpr std::string_view kWireEndText = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kWireVarintText =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr std::string_view kWireBoolText = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kWireUtf8Text = "Tried to parse invalid utf-8";
inline constexpr std::string_view kWireOptionText = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view kWireEnumText = "Found an enumeration index out of range";

class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void boolean(bool b) { out_.push_back(b ? '\1' : '\0'); }
  void text(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  void range(std::uint32_t a, std::uint32_t b) {
    varint(a);
    varint(b);
  }
  void opt_range(const std::optional<parsing::ByteRange>& r) {
    boolean(r.has_value());
    if (r) range(r->first, r->second);
  }
  void opt_u32(const std::optional<std::uint32_t>& v) {
    boolean(v.has_value());
    if (v) varint(*v);
  }
  // Eight bytes, low first.
  void fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

 private:
  std::string& out_;
};

class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  // name() looks in `names` first (the caller's thread's own).
  WireReader(std::string_view in, NameCache* names) : in_(in), names_(names) {}

  std::size_t left() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Where the next byte would be read from.
  const char* here() const { return in_.data() + pos_; }

  std::uint8_t byte() {
    if (pos_ >= in_.size()) throw WireFault{kWireEndText};
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  // At most `max_bytes` bytes; the last one may carry only `last_bits` bits.
  std::uint64_t varint(int max_bytes, int last_bits) {
    // Nearly every number the records hold (offsets, rows, counts) takes
    // one to three bytes: those are read with one bound check, no loop.
    if (max_bytes > 3 && left() >= 3) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data()) + pos_;
      std::uint64_t v = p[0] & 0x7Fu;
      if (p[0] < 0x80) {
        pos_ += 1;
        return v;
      }
      v |= std::uint64_t{p[1] & 0x7Fu} << 7;
      if (p[1] < 0x80) {
        pos_ += 2;
        return v;
      }
      v |= std::uint64_t{p[2] & 0x7Fu} << 14;
      if (p[2] < 0x80) {
        pos_ += 3;
        return v;
      }
    }
    return long_varint(max_bytes, last_bits);
  }
  // Byte by byte, each one checked.
  [[gnu::noinline]] std::uint64_t long_varint(int max_bytes, int last_bits) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = byte();
      if (i == max_bytes - 1) {
        if (b >= (1u << last_bits)) throw WireFault{kWireVarintText};
        return v | (static_cast<std::uint64_t>(b) << (7 * i));
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    throw WireFault{kWireVarintText};
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 4)); }
  std::uint64_t u64() { return varint(10, 1); }
  std::uint64_t fixed64() {
    const std::string_view b = raw(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
    return v;
  }
  std::uint32_t enumeration(std::uint32_t count) {
    const std::uint32_t v = u32();
    if (v >= count) throw WireFault{kWireEnumText};
    return v;
  }
  bool boolean() {
    const std::uint8_t b = byte();
    if (b > 1) throw WireFault{kWireBoolText};
    return b == 1;
  }
  bool tag() {
    const std::uint8_t b = byte();
    if (b > 1) throw WireFault{kWireOptionText};
    return b == 1;
  }
  std::string_view raw(std::uint64_t n) {
    if (n > left()) throw WireFault{kWireEndText};
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string text() {
    std::string_view s = raw(u64());
    if (!text::is_valid_utf8(s)) throw WireFault{kWireUtf8Text};
    return std::string(s);
  }
  // The same text interned straight from the input, with no string made.
  parsing::Name name() {
    std::string_view s;
    return name(s);
  }
  // The same, `s` set to the text as read.
  parsing::Name name(std::string_view& s) {
    s = raw(u64());
    const auto check = [](std::string_view t) {
      if (!text::is_valid_utf8(t)) throw WireFault{kWireUtf8Text};
    };
    if (names_ != nullptr) return names_->get(s, check);
    check(s);
    return parsing::Name(s);
  }
  std::pair<std::uint32_t, std::uint32_t> range() {
    const std::uint32_t a = u32();
    return {a, u32()};
  }
  std::optional<parsing::ByteRange> opt_range() {
    if (!tag()) return std::nullopt;
    return range();
  }
  std::optional<std::uint32_t> opt_u32() {
    if (!tag()) return std::nullopt;
    return u32();
  }

  // Elements of type T: at most 1 MiB of them, and none when the count
  // cannot fit in what is left (`bounded`).
  template <typename T>
  static std::size_t reserve_for(std::uint64_t count, std::size_t left, bool bounded) {
    if (bounded && count > left) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveBytes / sizeof(T)));
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  NameCache* names_ = nullptr;
};

}  // namespace tessarin::live_index::persist::wire
