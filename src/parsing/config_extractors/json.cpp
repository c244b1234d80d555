/*
 * Finds the byte range of each reported JSON key and array element. The text is copied with
 * comments blanked to spaces, read into a value tree, and then walked: the tree supplies names and
 * values, while JsonWalk supplies offsets taken from the blanked copy. This works only because the
 * copy has the same length and line breaks as the raw text, so an offset in one holds in the
 * other. walk_json_object and walk_json_array call each other for nested containers and push
 * symbols on the way down.
 */
#include "parsing/config_extractors/json.h"

#include <algorithm>
#include <limits>

namespace tessarin::parsing::config_extractors {
namespace {

constexpr std::size_t kMaxArrayElements = 20;
// A container reported at depth 4 is still entered, so the deepest symbols have depth 5.
constexpr std::uint32_t kMaxWalkDepth = 4;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Offset after the string opened at `open`, or npos when it is not closed before `limit`.
std::size_t string_end(std::string_view text, std::size_t open, std::size_t limit) {
  for (std::size_t i = open + 1; i < limit; ++i) {
    if (text[i] == '\\') {
      // A backslash takes the next character with it, so an escaped quote doesn't end the string:
      // `"a\"b"` ends at open + 6.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// A key in quotes, with only '"' and '\\' escaped.
std::string quoted_key(std::string_view key) {
  // This must spell keys as JsonObjectMembers stores them, since the result is looked up there:
  // the key a"b becomes `"a\"b"`.
  std::string out = "\"";
  for (char c : key) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Overwrites comments byte by byte and keeps newlines, so offsets, line numbers and columns
// reported for the copy also fit the original. A block comment that never closes is blanked to the
// end of the text.
std::string blank_json_comments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      // Strings are passed over whole, so the slashes in "a//b" don't start a comment. An escape
      // moves two bytes and may step past the end, which the loop conditions catch.
      while (i < text.size()) {
        if (text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i++] == '"') break;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      out[i] = out[i + 1] = ' ';
      i += 2;
      while (i < text.size()) {
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          out[i] = out[i + 1] = ' ';
          i += 2;
          break;
        }
        if (text[i] != '\n') out[i] = ' ';
        ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') out[i++] = ' ';
      continue;
    }
    ++i;
  }
  return out;
}

// Splits the array in the window [a, b) of the raw text into one range per element. The result is
// empty when no '[' stands where the array should begin; walk_json_array then gives the elements
// the array's own range.
std::vector<JsonRange> json_element_ranges(std::string_view text, std::size_t a, std::size_t b) {
  std::vector<JsonRange> ranges;
  std::size_t e = std::min(b, text.size());
  if (a >= e) return ranges;

  // Where the array begins: after the window's first ':' outside strings, else at its first non-blank.
  std::size_t scan_from = a;
  // A member's window starts at its key, so the colon after the key leads to the value. Skipping
  // strings keeps a colon within the key out of it: in `"a:b": [1]` the colon found is at 5 and
  // the array begins at 7.
  for (std::size_t i = a; i < e; ++i) {
    if (text[i] == '"') {
      std::size_t end = string_end(text, i, text.size());
      if (end == std::string_view::npos) break;
      // One less than the end, because the loop's own ++i follows.
      i = end - 1;
      continue;
    }
    if (text[i] == ':') {
      scan_from = i + 1;
      break;
    }
  }
  std::size_t begin = scan_from;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  if (begin >= e || begin >= text.size() || text[begin] != '[') return ranges;

  // The first character counted is the opening '[', so the count is at least 1 before a ']' can
  // lower it. Once it is back to 0, `e` is cut just past that bracket and later text can't add
  // elements.
  std::size_t count = 0;
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] == '"') {
      std::size_t end = string_end(text, i, text.size());
      if (end == std::string_view::npos) break;
      i = end - 1;
      continue;
    }
    if (text[i] == '[') {
      ++count;
    } else if (text[i] == ']' && --count == 0) {
      e = std::min(e, i + 1);
      break;
    }
  }

  std::size_t pos = begin + 1;
  while (true) {
    while (pos < e && is_blank(text[pos])) ++pos;
    if (pos >= e || text[pos] == ']') break;
    std::size_t start = pos;
    std::size_t end = std::min(e, json_value_end(text, pos));
    ranges.emplace_back(start, end);
    pos = end;
    while (pos < e && is_blank(text[pos])) ++pos;
    if (pos < e && text[pos] == ',') ++pos;
    // A delimiter that is not a value (as in a '}' left in a comment) would never be passed.
    if (pos == start) break;
  }
  return ranges;
}

std::size_t JsonWalk::opening(std::size_t at, char bracket) const {
  // Passing npos through lets the walks chain lookups without testing each one.
  if (at == std::string_view::npos) return at;
  while (at < blanked_.size() && is_blank(blanked_[at])) ++at;
  return at < blanked_.size() && blanked_[at] == bracket ? at : std::string_view::npos;
}

// Works on the blanked copy, so comments between elements can't be mistaken for elements.
std::vector<std::size_t> JsonWalk::element_starts(std::size_t open, std::size_t limit) const {
  std::vector<std::size_t> starts;
  std::string_view b = blanked_;
  std::size_t i = open + 1;
  while (starts.size() < limit) {
    while (i < b.size() && is_blank(b[i])) ++i;
    if (i >= b.size() || b[i] == ']') break;
    starts.push_back(i);
    i = json_value_end(b, i);
    while (i < b.size() && is_blank(b[i])) ++i;
    if (i >= b.size() || b[i] != ',') break;
    ++i;
  }
  return starts;
}

// Entries are created on first use and filled in place. walk_json_object keeps the returned
// reference while nested walks add more objects, which is sound because std::unordered_map doesn't
// move its elements when it grows. Replacing it with a container that does would leave that
// reference dangling.
const JsonObjectMembers& JsonWalk::members_at(std::size_t open) {
  auto [it, fresh] = objects_.try_emplace(open);
  if (!fresh) return it->second;
  JsonObjectMembers& out = it->second;
  // The reader accepted the blanked copy, so it is well-formed JSON here.
  std::string_view b = blanked_;
  std::size_t i = open + 1;
  auto skip = [&] {
    while (i < b.size() && is_blank(b[i])) ++i;
  };
  while (true) {
    skip();
    // This is also the normal way out, on the closing '}'.
    if (i >= b.size() || b[i] != '"') break;
    std::size_t key_start = i;
    std::size_t key_end = string_end(b, i, b.size());
    if (key_end == std::string_view::npos) break;
    i = key_end;
    skip();
    if (i >= b.size() || b[i] != ':') break;
    ++i;
    skip();
    std::size_t value_start = i;
    i = json_value_end(b, i);
    // Strings stand unchanged in the blanked copy, so the key's text is the file's.
    std::string_view written = ctx.text.substr(key_start, key_end - key_start);
    // Offsets are added in ascending order, which the binary search in walk_json_object needs. The
    // map's keys are views into ctx.text, so that text must outlive the walk.
    out.key_starts[written].push_back(key_start);
    std::string decoded(written.substr(1, written.size() - 2));
    if (decoded.find('\\') != std::string::npos) {
      auto read = read_json(written);
      if (auto* v = std::get_if<JsonValue>(&read)) decoded = v->text;
      std::string plain = quoted_key(decoded);
      if (plain != written) out.escaped_key_starts[std::move(plain)].push_back(key_start);
    }
    // Assignment lets a repeated key overwrite the earlier offset, in step with the reader, which
    // also keeps the last value.
    out.value_starts[std::move(decoded)] = value_start;
    skip();
    if (i < b.size() && b[i] == ',') ++i;
  }
  return out;
}

void walk_json_object(JsonWalk& walk, const JsonValue& object, const std::string& path, std::uint32_t depth,
                      std::size_t open) {
  ExtractionContext& ctx = walk.ctx;
  std::string_view text = ctx.text;
  const JsonObjectMembers* members = open == std::string_view::npos ? nullptr : &walk.members_at(open);
  std::size_t cursor = 0;
  for (const auto& [key, value] : object.members) {
    std::string name = child_key_path(path, key);
    const std::string needle = quoted_key(key);
    // A key that can't be located is still reported, with the whole text as its range.
    std::size_t start = 0, end = text.size();
    std::size_t p = std::string_view::npos;
    bool after_cursor = false;
    if (members) {
      const std::vector<std::size_t>* starts = nullptr;
      if (auto written = members->key_starts.find(needle); written != members->key_starts.end()) {
        starts = &written->second;
      } else if (auto escaped = members->escaped_key_starts.find(needle); escaped != members->escaped_key_starts.end()) {
        starts = &escaped->second;
      }
      if (starts) {
        // Takes the first spelling at or after the cursor. In `{"b":1,"a":2}` the key a comes
        // first, is found at 7 and moves the cursor to 12; b then has nothing at or after 12 and
        // falls back to its place at 1.
        auto at = std::lower_bound(starts->begin(), starts->end(), cursor);
        after_cursor = at != starts->end();
        // Keys come sorted, not in document order: one that its object writes
        // before the previous key's value is taken where it is written.
        p = after_cursor ? *at : starts->back();
      }
    }
    if (p != std::string_view::npos) {
      start = p;
      std::size_t q = p + needle.size();
      // Without a colon after it, the key's range covers just the key.
      end = q;
      if (q < text.size()) {
        std::size_t colon = text.find(':', q);
        if (colon != std::string_view::npos) {
          std::size_t v = colon + 1;
          while (v < text.size() && is_blank(text[v])) ++v;
          end = json_value_end(text, v);
        }
      }
      // A key found behind the cursor leaves it alone, so the cursor never moves backwards.
      if (after_cursor) cursor = end;
    }
    push_key_symbol(ctx, name, depth, u32(start), u32(end));
    std::size_t child = std::string_view::npos;
    if (members) {
      auto found = members->value_starts.find(key);
      if (found != members->value_starts.end()) child = found->second;
    }
    if (depth <= kMaxWalkDepth) {
      if (value.is_object()) {
        // If the value's place is unknown, opening() returns npos; the nested walk still reports
        // its keys, but each with the whole text as range.
        walk_json_object(walk, value, name, depth + 1, walk.opening(child, '{'));
      } else if (value.is_array()) {
        walk_json_array(walk, value, name, start, end, depth + 1, walk.opening(child, '['));
      }
    }
  }
}

void walk_json_array(JsonWalk& walk, const JsonValue& array, const std::string& path, std::size_t range_start,
                     std::size_t range_end, std::uint32_t depth, std::size_t open) {
  ExtractionContext& ctx = walk.ctx;
  std::vector<JsonRange> ranges = json_element_ranges(ctx.text, range_start, range_end);
  // The elements' own places, for the walks below them; the ranges above keep their rules.
  std::vector<std::size_t> starts;
  // Starts are needed only to descend into elements, so they aren't computed at depths where the
  // walk stops.
  if (open != std::string_view::npos && depth <= kMaxWalkDepth) starts = walk.element_starts(open, kMaxArrayElements);
  for (std::size_t i = 0; i < kMaxArrayElements && i < array.elements.size(); ++i) {
    std::string name = element_key_path(path, i);
    // Elements without a range of their own share the array's range.
    JsonRange range = i < ranges.size() ? ranges[i] : JsonRange{range_start, range_end};
    push_key_symbol(ctx, name, depth, u32(range.first), u32(range.second));
    if (depth <= kMaxWalkDepth) {
      const JsonValue& element = array.elements[i];
      std::size_t at = i < starts.size() ? starts[i] : std::string_view::npos;
      if (element.is_object()) {
        walk_json_object(walk, element, name, depth + 1, walk.opening(at, '{'));
      } else if (element.is_array()) {
        walk_json_array(walk, element, name, range.first, range.second, depth + 1, walk.opening(at, '['));
      }
    }
  }
}

ConfigExtraction extract_json_symbols(std::string_view content) {
  std::string blanked = blank_json_comments(content);
  auto read = read_json(blanked);
  if (auto* err = std::get_if<JsonReadError>(&read)) {
    std::string message = err->message;
    if (err->line >= 1) {
      message += " at line " + std::to_string(err->line) + " column " + std::to_string(err->column);
    }
    ConfigExtraction out = failed_extraction("json", std::move(message));
    // The reader's positions can exceed 32 bits. One that doesn't fit is left out of the
    // diagnostic fields but still appears in the message.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (err->line >= 1 && err->line <= kMax) out.diagnostic.line = static_cast<std::uint32_t>(err->line);
    if (err->column >= 1 && err->column <= kMax) out.diagnostic.column = static_cast<std::uint32_t>(err->column);
    return out;
  }
  const JsonValue& root = std::get<JsonValue>(read);
  ConfigExtraction out;
  ExtractionContext ctx;
  ctx.text = content;
  ctx.starts = line_starts(content);
  ctx.symbols = &out.symbols;
  // The walk only borrows `blanked` and `ctx`, so both must stay alive until it finishes. A scalar
  // root produces no symbols.
  JsonWalk walk(ctx, blanked);
  if (root.is_object()) {
    walk_json_object(walk, root, "", 0, walk.opening(0, '{'));
  } else if (root.is_array()) {
    walk_json_array(walk, root, "", 0, content.size(), 0, walk.opening(0, '['));
  }
  return out;
}

}  // namespace tessarin::parsing::config_extractors
