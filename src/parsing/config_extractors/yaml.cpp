#include "parsing/config_extractors/yaml.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace tessarin::parsing::config_extractors {
namespace {

constexpr std::size_t kMaxSequenceElements = 20;
constexpr std::uint32_t kMaxWalkDepth = 4;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

std::size_t line_start_of(const LineStarts& starts, std::size_t offset) {
  return starts[line_of(starts, static_cast<std::uint32_t>(offset))];
}

enum class KeyForm { None, Plain, SequenceItem };

KeyForm classify_prefix(std::string_view prefix) {
  std::size_t i = 0;
  while (i < prefix.size() && is_blank(prefix[i])) ++i;
  if (i == prefix.size()) return KeyForm::Plain;
  if (prefix[i] != '-') return KeyForm::None;
  ++i;
  while (i < prefix.size() && is_blank(prefix[i])) ++i;
  return i == prefix.size() ? KeyForm::SequenceItem : KeyForm::None;
}

// End of a plain key's range: the start of the first later line indented no
// more than the key, skipping blank and comment lines.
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
    bool pass = c == '\n' || c == '\r' || c == '#' || (j - line) > column;
    if (!pass) return std::min(line, search_end);
    std::size_t next = text.find('\n', j);
    if (next == std::string_view::npos) return search_end;
    line = next + 1;
  }
}

}  // namespace

std::optional<std::string> yaml_scalar_text(const YamlValue& value) {
  switch (value.kind) {
    case YamlValue::Kind::String:
    case YamlValue::Kind::Number:
      return value.text;
    case YamlValue::Kind::Boolean:
      return std::string(value.boolean ? "true" : "false");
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

void walk_yaml_mapping(ExtractionContext& ctx, const YamlValue& mapping, const std::string& path,
                       std::size_t range_start, std::size_t range_end, std::uint32_t depth) {
  std::string_view text = ctx.text;
  std::size_t pos = range_start;
  std::size_t search_end = std::min(text.size(), range_end);
  // A pattern not found from some position is not found from any later one;
  // remembering that keeps repeated keys on one long line from rescanning it.
  std::unordered_map<std::string, std::size_t> missing_from;
  for (const auto& [key, value] : mapping.entries) {
    std::optional<std::string> key_text = yaml_scalar_text(key);
    if (!key_text) continue;
    std::string name = child_key_path(path, *key_text);
    std::string pattern = *key_text + ":";

    std::size_t start = pos, end = search_end;
    bool found = false;
    std::size_t from = pos;
    auto missing = missing_from.find(pattern);
    if (missing != missing_from.end() && missing->second <= pos) from = search_end;
    while (from < search_end) {
      std::size_t occ = text.find(pattern, from);
      if (occ == std::string_view::npos || occ + pattern.size() > search_end) break;
      std::size_t ls = line_start_of(ctx.starts, occ);
      KeyForm form = classify_prefix(text.substr(ls, occ - ls));
      if (form == KeyForm::None) {
        from = occ + 1;
        continue;
      }
      found = true;
      start = occ;
      std::size_t after = occ + pattern.size();
      if (form == KeyForm::SequenceItem) {
        std::size_t nl = text.find('\n', occ);
        end = (nl == std::string_view::npos || nl >= search_end) ? search_end : nl + 1;
      } else {
        end = plain_key_end(text, after, occ - ls, search_end);
      }
      pos = after;
      break;
    }
    if (!found) {
      missing_from[pattern] = pos;
      start = pos;
      end = search_end;
    }
    push_key_symbol(ctx, name, depth, u32(start), u32(end));
    if (depth <= kMaxWalkDepth) {
      if (value.is_mapping()) {
        walk_yaml_mapping(ctx, value, name, start, end, depth + 1);
      } else if (value.is_sequence()) {
        walk_yaml_sequence(ctx, value, name, start, end, depth + 1);
      }
    }
  }
}

void walk_yaml_sequence(ExtractionContext& ctx, const YamlValue& sequence, const std::string& path,
                        std::size_t range_start, std::size_t range_end, std::uint32_t depth) {
  auto ranges = yaml_item_ranges(ctx.text, range_start, range_end);
  for (std::size_t i = 0; i < kMaxSequenceElements && i < sequence.items.size(); ++i) {
    std::string name = element_key_path(path, i);
    auto range = i < ranges.size() ? ranges[i] : std::pair{range_start, range_end};
    push_key_symbol(ctx, name, depth, u32(range.first), u32(range.second));
    if (depth <= kMaxWalkDepth) {
      const YamlValue& element = sequence.items[i];
      if (element.is_mapping()) {
        walk_yaml_mapping(ctx, element, name, range.first, range.second, depth + 1);
      } else if (element.is_sequence()) {
        walk_yaml_sequence(ctx, element, name, range.first, range.second, depth + 1);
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
    if (err->line && *err->line <= kMax) out.diagnostic.line = static_cast<std::uint32_t>(*err->line);
    if (err->column && *err->column <= kMax) out.diagnostic.column = static_cast<std::uint32_t>(*err->column);
    return out;
  }
  const YamlValue& root = std::get<YamlValue>(read);
  ExtractionContext ctx;
  ctx.text = content;
  ctx.starts = line_starts(content);
  ctx.symbols = &out.symbols;
  if (root.is_mapping()) {
    walk_yaml_mapping(ctx, root, "", 0, content.size(), 0);
  } else if (root.is_sequence()) {
    walk_yaml_sequence(ctx, root, "", 0, content.size(), 0);
  }
  extract_ci_workflow_symbols(root, ctx);
  return out;
}

}  // namespace tessarin::parsing::config_extractors
