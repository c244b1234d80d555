// Markdown extractor: every ATX heading outside fenced code becomes a Section
// covering its section.
#include <map>
#include <optional>

#include "common/text.h"
#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {
namespace {

std::string_view trim_end(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

struct Heading {
  std::size_t line;
  std::size_t level;
  std::string title;
};

// A code fence: up to three spaces, then three or more '`' or '~' (a '`'
// fence's info string holds no '`').
struct Fence {
  char mark;
  std::size_t length;
  std::string_view rest;
};

std::optional<Fence> fence_of(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char mark = line[i];
  std::size_t n = 0;
  while (i + n < line.size() && line[i + n] == mark) ++n;
  if (n < 3) return std::nullopt;
  std::string_view rest = line.substr(i + n);
  if (mark == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  return Fence{mark, n, rest};
}

// Whether `line` closes `open`: the same mark, at least as long, nothing after.
bool closes(const Fence& open, std::string_view line) {
  const std::optional<Fence> f = fence_of(line);
  return f && f->mark == open.mark && f->length >= open.length && text::trim(f->rest).empty();
}

}  // namespace

ConfigExtraction extract_markdown_symbols(std::string_view content) {
  if (!text::is_valid_utf8(content)) return failed_extraction("utf-8", "Invalid UTF-8");
  ConfigExtraction out;
  if (content.empty()) return out;

  // A byte-order mark is no part of the first line, so a heading or front
  // matter right after it is seen; the first section starts after the mark.
  const std::size_t mark = byte_order_mark_length(content);
  std::vector<std::size_t> starts{mark};
  std::vector<std::string_view> lines;
  for (std::size_t i = mark; i <= content.size(); ++i) {
    if (i == content.size() || content[i] == '\n') {
      lines.push_back(content.substr(starts.back(), i - starts.back()));
      if (i < content.size()) starts.push_back(i + 1);
    }
  }

  std::size_t first = 0;
  if (lines[0] == "---") {
    std::size_t close = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i] == "---") {
        close = i;
        break;
      }
    }
    if (close == 0) return out;
    first = close + 1;
  }

  // A line in a fenced code block is code ('# comment' in a shell example);
  // a fence left open runs to the end.
  std::vector<Heading> headings;
  std::optional<Fence> open;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (open) {
      if (closes(*open, line)) open.reset();
      continue;
    }
    if ((open = fence_of(line))) continue;
    std::size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    if (n < 1 || n > 6 || n >= line.size() || line[n] != ' ') continue;
    headings.push_back({i, n, std::string(trim_end(line.substr(n + 1)))});
  }

  std::vector<std::pair<std::size_t, std::string>> stack;
  std::map<std::string, std::size_t> seen;
  for (std::size_t h = 0; h < headings.size(); ++h) {
    const Heading& head = headings[h];
    while (!stack.empty() && stack.back().first >= head.level) stack.pop_back();
    std::string t = escape_key_segment(head.title);
    cap_key_path(t);
    std::string path;
    for (const auto& entry : stack) {
      path += entry.second;
      path += '.';
    }
    path += t;
    cap_key_path(path);
    stack.emplace_back(head.level, std::move(t));
    // Counted by the capped path, so that names cut to the same text stay apart.
    std::size_t n = ++seen[path];
    std::string name = n == 1 ? path : path + "#" + std::to_string(n);

    std::size_t end_offset = content.size();
    std::size_t end_line = lines.size();
    for (std::size_t k = h + 1; k < headings.size(); ++k) {
      if (headings[k].level <= head.level) {
        end_offset = starts[headings[k].line];
        end_line = headings[k].line;
        break;
      }
    }
    SymbolRecord rec;
    rec.name = std::move(name);
    rec.kind = SymbolKind::Section;
    rec.depth = static_cast<std::uint32_t>(head.level - 1);
    rec.sort_order = static_cast<std::uint32_t>(h);
    rec.byte_start = static_cast<std::uint32_t>(starts[head.line]);
    rec.byte_end = static_cast<std::uint32_t>(end_offset);
    rec.line_start = static_cast<std::uint32_t>(head.line);
    rec.line_end = static_cast<std::uint32_t>(end_line);
    rec.item_range = {rec.byte_start, rec.byte_end};
    out.symbols.push_back(std::move(rec));
  }
  return out;
}

}  // namespace tessarin::parsing::config_extractors
