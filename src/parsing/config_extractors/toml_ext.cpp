// TOML extractor: one Key symbol per table, array-of-tables element and key,
// each on the whole line where the reader met it (a table's header, else the
// key that made it), through the line its value ends on when the value spans
// lines, and a table with a header through its last entry. A key inside an inline table stands on its own 'key = value' bytes
// alone, as its line holds other keys too. A line scan recovers symbols when
// reading fails.
#include <algorithm>

#include "common/text.h"
#include "parsing/config_extractors/mod.h"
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

void push_lines(ExtractionContext& ctx, const Lines& lines, std::string name, std::uint32_t depth,
                std::size_t first, std::size_t last) {
  push_key_symbol(ctx, std::move(name), depth, static_cast<std::uint32_t>(lines.begin(first)),
                  static_cast<std::uint32_t>(lines.end(std::max(first, last))));
}

void push_line(ExtractionContext& ctx, const Lines& lines, std::string name, std::uint32_t depth,
               std::optional<std::size_t> line) {
  if (!line) {
    push_key_symbol(ctx, std::move(name), depth, 0, 0);
    return;
  }
  push_lines(ctx, lines, std::move(name), depth, *line, *line);
}

// The line a span of the text read starts on.
std::size_t line_at(const ExtractionContext& ctx, TomlSpan span) { return line_of(ctx.starts, span.start); }

// A table's line: its header's, else (a table that dotted keys or a longer
// header made) the line of the key that made it.
std::size_t table_line(const ExtractionContext& ctx, const TomlTable& table, TomlSpan key_span) {
  return line_at(ctx, table.header_span.value_or(key_span));
}

// Where the entries written under a table's header end: its values and the
// tables its dotted keys make, not the tables of headers of their own.
std::uint32_t block_end(const TomlTable& table) {
  std::uint32_t end = 0;
  for (const TomlEntry& e : table.entries()) {
    if (e.item.kind == TomlItem::Kind::Value) {
      end = std::max({end, e.key_span.end, e.item.value.span.end});
    } else if (const TomlTable* t = e.item.table(); t && !t->header_span) {
      end = std::max(end, block_end(*t));
    }
  }
  return end;
}

// A table with a header of its own runs through its last entry: deleting the
// header alone moved its keys into the table above, and inserting after it
// put the new text among them.
void push_table(ExtractionContext& ctx, const Lines& lines, std::string name, std::uint32_t depth,
                const TomlTable& table, TomlSpan key_span) {
  const std::size_t first = table_line(ctx, table, key_span);
  const std::uint32_t end = table.header_span ? block_end(table) : 0;
  const std::size_t last = end > table.header_span.value_or(TomlSpan{}).end ? line_of(ctx.starts, end - 1) : first;
  push_lines(ctx, lines, std::move(name), depth, first, last);
}

void walk_toml_table(ExtractionContext& ctx, const Lines& lines, const TomlTable& table, const std::string& path,
                     std::uint32_t depth, bool in_inline);

void toml_item_symbols(ExtractionContext& ctx, const Lines& lines, const TomlEntry& entry, const std::string& path,
                       std::uint32_t depth, bool in_inline) {
  const TomlItem& item = entry.item;
  switch (item.kind) {
    case TomlItem::Kind::None:
      return;
    case TomlItem::Kind::Value: {
      // A multi-line array or string is the key's too: an edit of its first
      // line alone left the rest of the value behind and broke the file.
      const TomlSpan value = item.value.span;
      if (in_inline) {
        push_key_symbol(ctx, path, depth, entry.key_span.start, std::max(entry.key_span.end, value.end));
      } else {
        const std::size_t last = value.end > value.start ? line_of(ctx.starts, value.end - 1) : 0;
        push_lines(ctx, lines, path, depth, line_at(ctx, entry.key_span), last);
      }
      if (item.value.type == TomlValue::Type::InlineTable && depth <= kMaxWalkDepth) {
        walk_toml_table(ctx, lines, *item.value.table(), path, depth + 1, true);
      }
      return;
    }
    case TomlItem::Kind::Table: {
      push_table(ctx, lines, path, depth, *item.table(), entry.key_span);
      if (depth <= kMaxWalkDepth) walk_toml_table(ctx, lines, *item.table(), path, depth + 1, false);
      return;
    }
    case TomlItem::Kind::ArrayOfTables: {
      const auto tables = item.tables();
      for (std::size_t i = 0; i < tables.size(); ++i) {
        std::string name = element_key_path(path, i);
        push_table(ctx, lines, name, depth, *tables[i], entry.key_span);
        if (depth <= kMaxWalkDepth) walk_toml_table(ctx, lines, *tables[i], name, depth + 1, false);
      }
      return;
    }
  }
}

void walk_toml_table(ExtractionContext& ctx, const Lines& lines, const TomlTable& table, const std::string& path,
                     std::uint32_t depth, bool in_inline) {
  for (const TomlEntry& e : table.entries()) {
    if (e.item.kind == TomlItem::Kind::None) continue;
    toml_item_symbols(ctx, lines, e, child_key_path(path, e.key), depth, in_inline);
  }
}

std::string_view trim_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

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
    walk_toml_table(ctx, Lines(ctx), doc->root(), "", 0, false);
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
