/*
 * Turns YAML text into key symbols with byte ranges by pairing a parsed value tree with a separate
 * search of the raw text. extract_yaml_symbols parses the content, builds one YamlKeyIndex and
 * walks the root. The mapping and sequence walkers call each other, passing down a path, a depth
 * and the byte window in which children are looked up. Within a mapping, entries are taken in
 * order and the search position moves past each key found, so later siblings are not matched
 * inside an earlier key's range. Symbols gather through the shared context, and the CI workflow
 * pass runs last.
 */
#include "parsing/config_extractors/yaml.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

namespace tessarin::parsing::config_extractors {
namespace {

// Elements from index 20 on get no symbol, and nothing below them is walked.
constexpr std::size_t kMaxSequenceElements = 20;
// Tested before descending, so a key at depth 4 still has its children pushed at depth 5, but
// those are not entered.
constexpr std::uint32_t kMaxWalkDepth = 4;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

std::size_t line_start_of(const LineStarts& starts, std::size_t offset) {
  return starts[line_of(starts, static_cast<std::uint32_t>(offset))];
}

// Polynomial hashes modulo 2^61 - 1 tell spans of text apart in constant time.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kHashBase = 0x5851F42D4C957F2Dull % kHashModulus;
__extension__ using Wide = unsigned __int128;

// Both factors must be below the modulus. 2^61 leaves remainder 1, so the bits above the low 61
// can simply be added to them; that sum is below twice the modulus, and one subtraction reduces it
// fully.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  Wide p = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kHashModulus) + static_cast<std::uint64_t>(p >> 61);
  return r >= kHashModulus ? r - kHashModulus : r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r >= kHashModulus ? r - kHashModulus : r;
}

std::uint64_t hash_step(std::uint64_t h, char c) {
  // Adding 1 keeps a zero byte at the start of a text from leaving the hash at 0, as if it were
  // not there.
  return add_mod(mul_mod(h, kHashBase), static_cast<unsigned char>(c) + 1u);
}

// Square and multiply: for n = 5 (binary 101) the result takes in the base to the powers 1 and 4,
// so long spans cost only a few steps.
std::uint64_t base_power(std::size_t n) {
  std::uint64_t result = 1, b = kHashBase;
  for (; n > 0; n >>= 1) {
    if (n & 1) result = mul_mod(result, b);
    b = mul_mod(b, b);
  }
  return result;
}

std::uint64_t hash_of(std::string_view s) {
  std::uint64_t h = 0;
  for (char c : s) h = hash_step(h, c);
  return h;
}

// End of a plain key's range: the start of the first later line indented no
// more than the key, skipping blank and comment lines, and the items of a
// block sequence written at the key's own indentation ("steps:\n- run: x").
std::size_t plain_key_end(std::string_view text, std::size_t after_pattern, std::size_t column, std::size_t search_end) {
  std::size_t nl = text.find('\n', after_pattern);
  if (nl == std::string_view::npos) return search_end;
  std::size_t line = nl + 1;
  while (true) {
    if (line >= text.size()) return search_end;
    std::size_t j = line;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size()) return search_end;
    char c = text[j];
    bool item = (j - line) == column && c == '-' &&
                (j + 1 == text.size() || is_blank(text[j + 1]) || text[j + 1] == '\n' || text[j + 1] == '\r');
    bool pass = c == '\n' || c == '\r' || c == '#' || (j - line) > column || item;
    // In "a:\n  b: 1\nc: 2" with column 0, the line of b passes and the range of a ends at 10,
    // where c begins. The scan runs over the whole text, so the result is cut back to the window.
    if (!pass) return std::min(line, search_end);
    std::size_t next = text.find('\n', j);
    if (next == std::string_view::npos) return search_end;
    line = next + 1;
  }
}

// How a key may be written before its ':': plain, double-quoted, single-quoted.
std::array<std::string, 3> key_patterns(std::string_view key) {
  std::string plain(key);
  plain += ':';
  std::string double_quoted = "\"";
  // Only the quote and the backslash are escaped here, while the single-quoted form doubles its
  // quote: the key it's becomes 'it''s':.
  for (char c : key) {
    if (c == '"' || c == '\\') double_quoted += '\\';
    double_quoted += c;
  }
  double_quoted += "\":";
  std::string single_quoted = "'";
  for (char c : key) {
    single_quoted += c;
    if (c == '\'') single_quoted += '\'';
  }
  single_quoted += "':";
  return {std::move(plain), std::move(double_quoted), std::move(single_quoted)};
}

}  // namespace

// The index keeps a view of the text, whose bytes must stay alive as long as it is used.
YamlKeyIndex::YamlKeyIndex(std::string_view text) : text_(text) {
  std::size_t line = byte_order_mark_length(text);
  while (line < text.size()) {
    std::size_t j = line;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j < text.size()) anchors_.push_back({j, line, 0, false});
    if (j < text.size() && text[j] == '-') {
      std::size_t k = j + 1;
      while (k < text.size() && is_blank(text[k])) ++k;
      // The limit lies just after the '-', so a pattern with leading blanks cannot reach back over
      // the dash. In "- run: x" this anchor has position 2 and limit 1.
      if (k < text.size()) anchors_.push_back({k, j + 1, 0, true});
    }
    std::size_t nl = text.find('\n', j);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  std::uint64_t h = 0;
  std::size_t next = 0;
  // Anchors were added in ascending position, so a single pass can give each one the hash of the
  // text before it; the hash must be stored before the anchor's own character is mixed in.
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (next < anchors_.size() && anchors_[next].pos == i) anchors_[next++].hash_before = h;
    h = hash_step(h, text[i]);
    if (text[i] == ':') colons_.push_back({i, h});
  }
}

const YamlKeyIndex::Index& YamlKeyIndex::index_for(std::size_t colons) {
  auto [it, fresh] = by_colons_.try_emplace(colons);
  // Each colon count is indexed once, on first request. Zero gets an empty index, as the
  // subtraction below would wrap around.
  if (!fresh || colons == 0) return it->second;
  std::size_t first = 0;  // the first ':' at or after the anchor
  for (std::size_t t = 0; t < anchors_.size(); ++t) {
    const Anchor& a = anchors_[t];
    while (first < colons_.size() && colons_[first].pos < a.pos) ++first;
    // An anchor's span may run on into later lines to reach its n-th ':'; such a span just never
    // equals a one-line pattern.
    std::size_t last = first + colons - 1;
    if (last >= colons_.size()) continue;
    const Colon& c = colons_[last];
    std::size_t length = c.pos + 1 - a.pos;
    // Hash of the span alone: the prefix hash, shifted by the span's length, is taken away from
    // the hash through the ':'. Adding the modulus minus that product avoids unsigned underflow.
    std::uint64_t hash = add_mod(c.hash_through, kHashModulus - mul_mod(a.hash_before, base_power(length)));
    it->second[SpanKey{hash, length}].push_back(t);
  }
  return it->second;
}

std::optional<YamlKeyIndex::Found> YamlKeyIndex::find(std::string_view pattern, std::size_t from, std::size_t end) {
  std::size_t blanks = 0;
  while (blanks < pattern.size() && is_blank(pattern[blanks])) ++blanks;
  std::string_view rest = pattern.substr(blanks);
  if (rest.empty() || rest.back() != ':') return std::nullopt;
  // Text from an anchor starts with `rest` exactly when it runs through as many ':' as `rest` holds.
  const Index& index = index_for(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ':')));
  auto bucket = index.find(SpanKey{hash_of(rest), rest.size()});
  if (bucket == index.end()) return std::nullopt;
  const std::vector<std::size_t>& at = bucket->second;
  // Buckets hold anchor numbers in text order, so a binary search works. Starting at from + blanks
  // also keeps the subtraction of blanks below from wrapping.
  auto t = std::lower_bound(at.begin(), at.end(), from + blanks,
                            [&](std::size_t k, std::size_t pos) { return anchors_[k].pos < pos; });
  for (; t != at.end(); ++t) {
    const Anchor& a = anchors_[*t];
    std::size_t start = a.pos - blanks;
    // Starts only grow along the bucket, so no later anchor can fit either.
    if (start + pattern.size() > end) break;
    // Comparing the real bytes rules out hash collisions and checks the leading blanks, which the
    // hash left out.
    if (start < a.limit || text_.compare(start, pattern.size(), pattern) != 0) continue;
    return Found{start, a.sequence_item};
  }
  return std::nullopt;
}

std::optional<std::string> yaml_scalar_text(const YamlValue& value) {
  switch (value.kind) {
    case YamlValue::Kind::String:
    case YamlValue::Kind::Number:
      return value.text;
    case YamlValue::Kind::Boolean:
      return std::string(value.boolean ? "true" : "false");
    // Other kinds have no text; walk_yaml_mapping skips an entry with such a key, along with its
    // value.
    default:
      return std::nullopt;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> yaml_item_ranges(std::string_view text, std::size_t range_start,
                                                                  std::size_t range_end) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t limit = std::min(text.size(), range_end);
  std::optional<std::size_t> indent;
  std::optional<std::size_t> open;
  std::size_t line = range_start;
  while (line < limit) {
    std::size_t j = line;
    while (j < text.size() && is_blank(text[j])) ++j;
    bool dash = j + 1 < text.size() && text[j] == '-' &&
                (text[j + 1] == ' ' || text[j + 1] == '\t' || text[j + 1] == '\r' || text[j + 1] == '\n');
    if (dash) {
      std::size_t ind = j - line;
      // The first dash line fixes the indentation, and dashes at any other depth belong to the
      // current item. For "steps:\n- a\n- b\n" the ranges are 7 to 11 and 11 to 15.
      if (!indent) {
        indent = ind;
        open = line;
      } else if (ind == *indent) {
        ranges.emplace_back(*open, line);
        open = line;
      }
    }
    std::size_t nl = text.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  if (open) ranges.emplace_back(*open, limit);
  return ranges;
}

void walk_yaml_mapping(ExtractionContext& ctx, YamlKeyIndex& keys, const YamlValue& mapping, const std::string& path,
                       std::size_t range_start, std::size_t range_end, std::uint32_t depth) {
  std::string_view text = ctx.text;
  std::size_t pos = range_start;
  std::size_t search_end = std::min(text.size(), range_end);
  // A pattern not found from some position is not found from any later one.
  std::unordered_map<std::string, std::size_t> missing_from;
  for (const auto& [key, value] : mapping.entries) {
    std::optional<std::string> key_text = yaml_scalar_text(key);
    if (!key_text) continue;
    std::string name = child_key_path(path, *key_text);

    // The key's first spelling in the window; its range ends where the next
    // key at its indentation (or less) begins, and its siblings are searched
    // from there, past what it holds.
    std::size_t start = pos, end = search_end;
    std::optional<YamlKeyIndex::Found> found;
    std::size_t after = 0;
    for (std::string& pattern : key_patterns(*key_text)) {
      auto missing = missing_from.find(pattern);
      if (missing != missing_from.end() && missing->second <= pos) continue;
      // Once one spelling is found, the others are searched only up to its start, so a later hit
      // replaces it only by standing earlier.
      std::optional<YamlKeyIndex::Found> at = keys.find(pattern, pos, found ? found->start : search_end);
      if (!at) {
        // Recorded only while nothing is found: after a hit the search covers a shortened window,
        // and a miss there says nothing about the rest.
        if (!found) missing_from[std::move(pattern)] = pos;
        continue;
      }
      found = at;
      after = at->start + pattern.size();
    }
    if (found) {
      start = found->start;
      if (found->sequence_item) {
        std::size_t nl = text.find('\n', start);
        // A key on the dash line gets only that line. In "- run: x\n  name: y\n" the range of run
        // ends at 9, and name is searched from there.
        end = (nl == std::string_view::npos || nl >= search_end) ? search_end : nl + 1;
      } else {
        end = plain_key_end(text, after, start - line_start_of(ctx.starts, start), search_end);
      }
      pos = end;
    }
    // A key that was not found still gets a symbol, spanning from the current position to the
    // window's end, and the position stays put for its siblings.
    push_key_symbol(ctx, name, depth, u32(start), u32(end));
    if (depth <= kMaxWalkDepth) {
      // Its keys come after its own ':' (a key of the same name among them is no match for it).
      if (value.is_mapping()) {
        walk_yaml_mapping(ctx, keys, value, name, found ? after : start, end, depth + 1);
      } else if (value.is_sequence()) {
        walk_yaml_sequence(ctx, keys, value, name, start, end, depth + 1);
      }
    }
  }
}

void walk_yaml_sequence(ExtractionContext& ctx, YamlKeyIndex& keys, const YamlValue& sequence, const std::string& path,
                        std::size_t range_start, std::size_t range_end, std::uint32_t depth) {
  auto ranges = yaml_item_ranges(ctx.text, range_start, range_end);
  for (std::size_t i = 0; i < kMaxSequenceElements && i < sequence.items.size(); ++i) {
    std::string name = element_key_path(path, i);
    // Items without a dash line of their own, as in a flow sequence like [a, b], fall back to the
    // whole window.
    auto range = i < ranges.size() ? ranges[i] : std::pair{range_start, range_end};
    push_key_symbol(ctx, name, depth, u32(range.first), u32(range.second));
    if (depth <= kMaxWalkDepth) {
      const YamlValue& element = sequence.items[i];
      if (element.is_mapping()) {
        walk_yaml_mapping(ctx, keys, element, name, range.first, range.second, depth + 1);
      } else if (element.is_sequence()) {
        walk_yaml_sequence(ctx, keys, element, name, range.first, range.second, depth + 1);
      }
    }
  }
}

ConfigExtraction extract_yaml_symbols(std::string_view content) {
  ConfigExtraction out;
  if (content.empty()) return out;
  auto read = read_yaml(content);
  if (auto* err = std::get_if<YamlReadError>(&read)) {
    out = failed_extraction("yaml", err->message);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // A position too large for 32 bits is left unset rather than truncated.
    if (err->line && *err->line <= kMax) out.diagnostic.line = static_cast<std::uint32_t>(*err->line);
    if (err->column && *err->column <= kMax) out.diagnostic.column = static_cast<std::uint32_t>(*err->column);
    return out;
  }
  const YamlValue& root = std::get<YamlValue>(read);
  ExtractionContext ctx;
  ctx.text = content;
  ctx.starts = line_starts(content);
  ctx.symbols = &out.symbols;
  // The reader skips a byte-order mark; keys, columns and items are found
  // after it too.
  const std::size_t mark = byte_order_mark_length(content);
  // Without this the mark's bytes would count as indentation of a key on the first line, and
  // children indented no deeper than that would end its range too early.
  ctx.starts[0] = u32(mark);
  YamlKeyIndex keys(content);
  if (root.is_mapping()) {
    walk_yaml_mapping(ctx, keys, root, "", mark, content.size(), 0);
  } else if (root.is_sequence()) {
    walk_yaml_sequence(ctx, keys, root, "", mark, content.size(), 0);
  }
  // Runs for every root that parsed, even a scalar one that neither walker took.
  extract_ci_workflow_symbols(root, ctx);
  return out;
}

}  // namespace tessarin::parsing::config_extractors
