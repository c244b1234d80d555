// The names a decoding thread met last, by text: a snapshot's records name
// the same symbols and references again and again, and a hit here costs a
// hash and a compare instead of the name table's lock and probe. Names are
// never freed and their texts never move, so an entry never goes stale and
// a thread may keep its cache for its life. Not shared between threads.
// A hit is a text met before, so a reader that checks texts (valid UTF-8)
// checks only what the cache has not seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "parsing/name.h"

namespace tessarin::live_index::persist {

class NameCache {
 public:
  parsing::Name get(std::string_view text) {
    return get(text, [](std::string_view) {});
  }
  // The same, calling check(text) first when the text is not in the cache
  // (check throws to refuse it).
  template <typename Check>
  parsing::Name get(std::string_view text, const Check& check) {
    Entry& e = entries_[slot_of(text)];
    if (e.text.data() != nullptr && e.text.size() == text.size() &&
        (text.empty() || std::memcmp(e.text.data(), text.data(), text.size()) == 0))
      return e.name;
    check(text);
    // A miss here would miss the thread's recent names too: they hold fewer.
    e.name = parsing::Name::past_recent(text);
    e.text = e.name.view();
    return e.name;
  }

 private:
  // A hash of a few multiplies for the short texts names are: the table's
  // own hash cost more than the rest of a hit.
  static std::size_t slot_of(std::string_view text) {
    std::uint64_t h = text.size() * kMix;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      h = (h ^ w) * kMix;
    }
    std::uint64_t tail = 0;
    for (; i < text.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(text[i]);
    h = (h ^ tail) * kMix;
    return static_cast<std::size_t>(h >> (64 - kBits));
  }
  static constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  static constexpr unsigned kBits = 12;
  struct Entry {
    std::string_view text;  // the table's own copy
    parsing::Name name;
  };
  static constexpr std::size_t kEntries = std::size_t{1} << kBits;
  Entry entries_[kEntries] = {};
};

}  // namespace tessarin::live_index::persist
