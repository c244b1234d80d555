// JSON (with comments) configuration extractor: one Key symbol per object key
// and per leading array element, located again in the raw text.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parsing/config_extractors/json_reader.h"
#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {

using JsonRange = std::pair<std::size_t, std::size_t>;

std::string blank_json_comments(std::string_view text);
std::vector<JsonRange> json_element_ranges(std::string_view text, std::size_t range_start, std::size_t range_end);

// The members of one object, read from the text with comments blanked.
struct JsonObjectMembers {
  // Where each key starts, by its text as written (quotes included), in order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> key_starts;
  // Keys written with other escapes than \" and \\ ("\u0041"), by their
  // spelling with only those: how a lookup of the decoded key spells it.
  std::unordered_map<std::string, std::vector<std::size_t>> escaped_key_starts;
  // Where the value that the reader kept (the last) begins, by decoded key.
  std::unordered_map<std::string, std::size_t> value_starts;
};

// What the walk of one file shares: the context, the comment-blanked copy of
// its text (same offsets) and the members of every object read so far. A key
// is searched only among its own object's members, never inside a sibling's
// value or elsewhere in the file.
class JsonWalk {
 public:
  JsonWalk(ExtractionContext& context, std::string_view blanked) : ctx(context), blanked_(blanked) {}

  // The members of the object whose '{' is at `open`; each object is read once.
  const JsonObjectMembers& members_at(std::size_t open);
  // Where the first `limit` elements of the array whose '[' is at `open` begin.
  std::vector<std::size_t> element_starts(std::size_t open, std::size_t limit) const;
  // Where the value at or after `at` begins, past blanks, if it opens with `bracket`; else npos.
  std::size_t opening(std::size_t at, char bracket) const;

  ExtractionContext& ctx;

 private:
  std::string_view blanked_;
  std::unordered_map<std::size_t, JsonObjectMembers> objects_;
};

// `open` is where the object's '{' or the array's '[' stands, or npos when it
// is not located; the nested walks search inside it.
void walk_json_object(JsonWalk& walk, const JsonValue& object, const std::string& path, std::uint32_t depth,
                      std::size_t open);
void walk_json_array(JsonWalk& walk, const JsonValue& array, const std::string& path, std::size_t range_start,
                     std::size_t range_end, std::uint32_t depth, std::size_t open);

}  // namespace tessarin::parsing::config_extractors
