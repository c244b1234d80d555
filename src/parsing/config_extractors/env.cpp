// .env extractor: every KEY=value line becomes a Variable named by its key;
// a quoted value that runs past its line is the key's through its closing
// quote, and the lines it holds are no keys.
#include "common/text.h"
#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {
namespace {

std::string_view trim_end(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Where the value that starts at `value` (just after '=') ends when it opens a
// quote its line does not close: just past the closing quote, or npos.
std::size_t multi_line_value_end(std::string_view content, std::size_t value, std::size_t line_stop) {
  while (value < line_stop && (content[value] == ' ' || content[value] == '\t')) ++value;
  if (value >= line_stop || (content[value] != '"' && content[value] != '\'')) return std::string_view::npos;
  const char quote = content[value];
  for (std::size_t i = value + 1; i < content.size(); ++i) {
    if (quote == '"' && content[i] == '\\') {
      ++i;
    } else if (content[i] == quote) {
      return i < line_stop ? std::string_view::npos : i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

ConfigExtraction extract_env_symbols(std::string_view content) {
  if (!text::is_valid_utf8(content)) {
    return failed_extraction("utf-8", "Invalid UTF-8: " + describe_invalid_utf8(content));
  }
  ConfigExtraction out;
  std::size_t start = 0;
  std::uint32_t line_index = 0;
  std::uint32_t order = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t stop = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(start, stop - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim_end(line);
    std::size_t eq = t.find('=');
    if (!t.empty() && t[0] != '#' && eq != std::string_view::npos) {
      std::string_view key = text::trim(t.substr(0, eq));
      if (!key.empty()) {
        std::size_t value_end = multi_line_value_end(content, start + eq + 1, stop);
        std::uint32_t first_line = line_index;
        if (value_end != std::string_view::npos) {
          // The key's lines run through the closing quote's line, without its line break.
          for (std::size_t i = stop; i < value_end; ++i) line_index += content[i] == '\n';
          nl = content.find('\n', value_end);
          stop = nl == std::string_view::npos ? content.size() : nl;
          t = trim_end(content.substr(start, stop - start));
        }
        SymbolRecord rec;
        rec.name = std::string(key);
        rec.kind = SymbolKind::Variable;
        rec.depth = 0;
        rec.sort_order = order++;
        rec.byte_start = static_cast<std::uint32_t>(start);
        rec.byte_end = static_cast<std::uint32_t>(start + t.size());
        rec.line_start = first_line;
        rec.line_end = line_index;
        rec.item_range = {rec.byte_start, rec.byte_end};
        out.symbols.push_back(std::move(rec));
      }
    }
    ++line_index;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace tessarin::parsing::config_extractors
