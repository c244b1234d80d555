// TOML extractor: one Key symbol per table, array-of-tables element and key,
// each on its whole line; a line scan recovers symbols when reading fails.
#include <algorithm>

#include "common/text.h"
#include "parsing/config_extractors/mod.h"
#include "parsing/config_extractors/toml_ext.h"
#include "parsing/config_extractors/toml_reader.h"

namespace tessarin::parsing::config_extractors {
namespace {

constexpr std::uint32_t kMaxWalkDepth = 4;
constexpr std::uint32_t kMaxFallbackDepth = 5;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

struct Lines {
  explicit Lines(const ExtractionContext& ctx) : text(ctx.text), starts(ctx.starts) {}
  std::size_t count() const { return starts.size(); }
  std::size_t begin(std::size_t i) const { return starts[i]; }
  // End of the line including its '\n'.
  std::size_t end(std::size_t i) const { return i + 1 < starts.size() ? starts[i + 1] : text.size(); }
  std::string_view content(std::size_t i) const {
    std::string_view s = text.substr(begin(i), end(i) - begin(i));
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  }
  std::string_view text;
  const LineStarts& starts;
};

std::string unescape_for_header(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '~' && i + 1 < path.size() && path[i + 1] == '1') {
      out += '.';
      ++i;
    } else {
      out += path[i];
    }
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      result += '~';
      ++i;
    } else {
      result += out[i];
    }
  }
  return result;
}

bool is_key_delimiter(char c) { return c == ' ' || c == '\t' || c == '='; }
bool is_closer(char c) { return c == ']'; }
bool is_header_line(std::string_view rest) { return !rest.empty() && rest[0] == '['; }
bool may_hold_key(std::string_view rest) {
  return !rest.empty() && rest != "\r" && rest[0] != '#' && rest[0] != '[';
}

struct TomlWalk {
  explicit TomlWalk(ExtractionContext& c) : ctx(c), lines(c), headers(c.text, c.starts), keys(c.text, c.starts) {}
  ExtractionContext& ctx;
  Lines lines;
  TomlHeaderLines headers;
  TomlKeyLines keys;
};

void walk_toml_table(TomlWalk& walk, const TomlTable& table, const std::string& path, std::uint32_t depth);

void push_line(ExtractionContext& ctx, const Lines& lines, std::string name, std::uint32_t depth,
               std::optional<std::size_t> line) {
  std::size_t start = line ? lines.begin(*line) : 0;
  std::size_t end = line ? lines.end(*line) : 0;
  push_key_symbol(ctx, std::move(name), depth, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
}

void toml_item_symbols(TomlWalk& walk, const TomlItem& item, std::string_view raw_key, const std::string& path,
                       std::uint32_t depth, std::size_t& search_pos) {
  ExtractionContext& ctx = walk.ctx;
  const Lines& lines = walk.lines;
  switch (item.kind) {
    case TomlItem::Kind::None:
      return;
    case TomlItem::Kind::Value: {
      auto first_line = std::lower_bound(ctx.starts.begin(), ctx.starts.end(), search_pos) - ctx.starts.begin();
      std::optional<std::size_t> found = walk.keys.find(raw_key, static_cast<std::size_t>(first_line));
      if (found) search_pos = std::max(search_pos, lines.end(*found));
      push_line(ctx, lines, path, depth, found);
      if (item.value.type == TomlValue::Type::InlineTable && depth <= kMaxWalkDepth) {
        for (const TomlEntry& e : item.value.table()->entries()) {
          toml_item_symbols(walk, e.item, e.key, child_key_path(path, e.key), depth + 1, search_pos);
        }
      }
      return;
    }
    case TomlItem::Kind::Table: {
      auto found = walk.headers.find("[" + unescape_for_header(path) + "]", 1);
      push_line(ctx, lines, path, depth, found.empty() ? std::nullopt : std::optional<std::size_t>(found[0]));
      if (depth <= kMaxWalkDepth) walk_toml_table(walk, *item.table(), path, depth + 1);
      return;
    }
    case TomlItem::Kind::ArrayOfTables: {
      const auto tables = item.tables();
      auto found = walk.headers.find("[[" + unescape_for_header(path) + "]]", tables.size());
      for (std::size_t i = 0; i < tables.size(); ++i) {
        std::string name = element_key_path(path, i);
        push_line(ctx, lines, name, depth, i < found.size() ? std::optional<std::size_t>(found[i]) : std::nullopt);
        if (depth <= kMaxWalkDepth) walk_toml_table(walk, *tables[i], name, depth + 1);
      }
      return;
    }
  }
}

void walk_toml_table(TomlWalk& walk, const TomlTable& table, const std::string& path, std::uint32_t depth) {
  std::size_t search_pos = 0;
  for (const TomlEntry& e : table.entries()) {
    if (e.item.kind == TomlItem::Kind::None) continue;
    toml_item_symbols(walk, e.item, e.key, child_key_path(path, e.key), depth, search_pos);
  }
}

std::string_view trim_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::vector<std::size_t>& TomlLinePrefixes::lines(std::string_view prefix, std::size_t n) {
  static const std::vector<std::size_t> kNone;
  auto [it, fresh] = by_count_.try_emplace(n);
  Index& index = it->second;
  if (fresh && n > 0) {
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();  // without the '\n'
      std::string_view rest = skip_blanks(text_.substr(starts_[i], end - starts_[i]));
      if (!rule_.eligible(rest)) continue;
      std::size_t seen = 0;
      for (std::size_t k = 0; k < rest.size(); ++k) {
        if (rule_.stop(rest[k]) && ++seen == n) {
          index[rest.substr(0, rule_.with_stop ? k + 1 : k)].push_back(i);
          break;
        }
      }
    }
  }
  auto found = index.find(prefix);
  return found == index.end() ? kNone : found->second;
}

TomlHeaderLines::TomlHeaderLines(std::string_view text, const LineStarts& starts)
    : prefixes_(text, starts, {is_closer, true, is_header_line}) {}

std::vector<std::size_t> TomlHeaderLines::find(std::string_view header, std::size_t limit) {
  const auto& found = prefixes_.lines(header, static_cast<std::size_t>(std::count(header.begin(), header.end(), ']')));
  return {found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min(limit, found.size()))};
}

TomlKeyLines::TomlKeyLines(std::string_view text, const LineStarts& starts)
    : prefixes_(text, starts, {is_key_delimiter, false, may_hold_key}) {}

std::optional<std::size_t> TomlKeyLines::find(std::string_view key, std::size_t from_line) {
  // The key and then a delimiter, bare or quoted: the prefix before the delimiter after the key's own.
  std::size_t n = static_cast<std::size_t>(std::count_if(key.begin(), key.end(), is_key_delimiter)) + 1;
  std::optional<std::size_t> first;
  std::string quoted = "\"" + std::string(key) + "\"";
  for (std::string_view form : {key, std::string_view(quoted)}) {
    const auto& found = prefixes_.lines(form, n);
    auto at = std::lower_bound(found.begin(), found.end(), from_line);
    if (at != found.end() && (!first || *at < *first)) first = *at;
  }
  return first;
}

std::optional<std::string> toml_header_name(std::string_view rest, bool double_bracket) {
  std::string_view open = double_bracket ? "[[" : "[";
  std::string_view close = double_bracket ? "]]" : "]";
  if (!rest.starts_with(open)) return std::nullopt;
  std::string_view after = rest.substr(open.size());
  std::size_t end = after.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view name = text::trim(after.substr(0, end));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void toml_fallback_scan(std::string_view text, ExtractionContext& ctx) {
  Lines lines(ctx);
  (void)text;
  std::optional<std::string> table;
  std::uint32_t depth = 0;
  for (std::size_t i = 0; i < lines.count(); ++i) {
    std::string_view rest = skip_blanks(lines.content(i));
    if (rest.empty() || rest == "\r" || rest[0] == '#') continue;
    if (rest.starts_with("[[")) {
      auto name = toml_header_name(rest, true);
      if (!name) continue;
      std::uint32_t dots = static_cast<std::uint32_t>(std::count(name->begin(), name->end(), '.'));
      cap_key_path(*name);
      push_line(ctx, lines, *name, dots, i);
      table = std::move(name);
      depth = dots;
      continue;
    }
    if (rest[0] == '[') {
      auto name = toml_header_name(rest, false);
      if (!name) continue;
      std::uint32_t pieces = static_cast<std::uint32_t>(std::count(name->begin(), name->end(), '.')) + 1;
      cap_key_path(*name);
      push_line(ctx, lines, *name, pieces, i);
      table = std::move(name);
      depth = pieces;
      continue;
    }
    std::size_t eq = std::string_view::npos;
    bool in_string = false;
    for (std::size_t k = 0; k < rest.size(); ++k) {
      char c = rest[k];
      if (in_string) {
        if (c == '\\') ++k;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '=') {
        eq = k;
        break;
      }
    }
    if (eq == std::string_view::npos) continue;
    std::string_view key = rest.substr(0, eq);
    while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
    key = trim_chars(trim_chars(text::trim(key), '"'), '\'');
    if (key.empty()) continue;
    if (depth + 1 > kMaxFallbackDepth) continue;
    std::string name = table ? child_key_path(*table, key) : std::string(key);
    cap_key_path(name);
    push_line(ctx, lines, std::move(name), depth + 1, i);
  }
}

ConfigExtraction extract_toml_symbols(std::string_view content) {
  if (!text::is_valid_utf8(content)) return failed_extraction("utf-8", describe_invalid_utf8(content));
  ConfigExtraction out;
  if (text::trim(content).empty()) return out;
  ExtractionContext ctx;
  ctx.text = content;
  ctx.starts = line_starts(content);
  ctx.symbols = &out.symbols;
  auto read = read_toml(content);
  if (auto* doc = std::get_if<TomlDocument>(&read)) {
    TomlWalk walk(ctx);
    walk_toml_table(walk, doc->root(), "", 0);
    return out;
  }
  const TomlReadError& err = std::get<TomlReadError>(read);
  toml_fallback_scan(content, ctx);
  out.outcome = out.symbols.empty() ? ConfigOutcome::Failed : ConfigOutcome::Partial;
  out.diagnostic.source = "toml";
  out.diagnostic.message = err.message;
  out.diagnostic.fallback_used = !out.symbols.empty();
  if (err.span) {
    std::size_t start = std::min<std::size_t>(err.span->start, content.size());
    std::size_t end = std::max(start, std::min<std::size_t>(err.span->end, content.size()));
    std::size_t line_begin = 0;
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < start; ++i) {
      if (content[i] == '\n') ++line, line_begin = i + 1;
    }
    std::uint32_t column = 1;
    for (std::size_t i = line_begin; i < start; ++i) {
      if (content[i] != '\r') ++column;
    }
    out.diagnostic.line = line;
    out.diagnostic.column = column;
    out.diagnostic.span = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
  }
  return out;
}

}  // namespace tessarin::parsing::config_extractors
