// The names a decoding thread met last, by text: a snapshot's records name
// the same symbols and references again and again, and a hit here costs a
// hash and a compare instead of the name table's lock and probe. Names are
// never freed and their texts never move, so an entry never goes stale and
// a thread may keep its cache for its life. Not shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "parsing/name.h"

namespace tessarin::live_index::persist {

class NameCache {
 public:
  parsing::Name get(std::string_view text) {
    Entry& e = entries_[std::hash<std::string_view>{}(text) % kEntries];
    if (e.text.data() != nullptr && e.text == text) return e.name;
    e.name = parsing::Name(text);
    e.text = e.name.view();
    return e.name;
  }

 private:
  struct Entry {
    std::string_view text;  // the table's own copy
    parsing::Name name;
  };
  static constexpr std::size_t kEntries = 4096;
  Entry entries_[kEntries] = {};
};

}  // namespace tessarin::live_index::persist
