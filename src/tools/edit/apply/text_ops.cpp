#include "tools/edit/apply/text_ops.h"

#include <vector>

#include "common/text.h"

namespace tessarin::tools::edit {
namespace {

using parsing::SymbolRecord;

std::uint32_t line_start_of(std::string_view content, std::uint32_t offset) {
  if (offset == 0) return 0;
  const std::size_t nl = content.rfind('\n', offset - 1);
  return nl == std::string_view::npos ? 0 : static_cast<std::uint32_t>(nl + 1);
}

std::string_view line_end_text(bool crlf) { return crlf ? "\r\n" : "\n"; }

bool is_indent_byte(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (!is_indent_byte(c)) return false;
  }
  return true;
}

std::string_view trim_start(std::string_view s) { return s.substr(leading_white_space_length(s)); }

bool is_doc_comment_line(std::string_view line) {
  const std::string_view s = trim_start(line);
  return s == "#" || s == "*/" || s.starts_with("///") || s.starts_with("//!") || s.starts_with("/**") ||
         s.starts_with("* ") || s.starts_with("# ");
}

std::string prepared_text(std::string_view content, std::uint32_t symbol_start, std::string_view text, bool crlf,
                          bool indent_first = true);

// indent_lines, optionally leaving the first line as it is (when the text
// goes in after code on the same line).
std::string indent_lines_from(std::string_view text, std::string_view indent, bool crlf, bool indent_first) {
  const std::string_view le = line_end_text(crlf);
  std::string out;
  out.reserve(text.size() + text.size() / 8 * indent.size() + indent.size());
  std::size_t at = 0;
  bool first = true;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    std::string_view piece = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!first) out.append(le);
    if (!piece.empty() && (indent_first || !first)) out.append(indent);
    out.append(piece);
    first = false;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string prepared_text(std::string_view content, std::uint32_t symbol_start, std::string_view text, bool crlf,
                          bool indent_first) {
  return indent_lines_from(normalize_line_endings(text, crlf), line_indent_before(content, symbol_start), crlf,
                           indent_first);
}

// Whether other code shares the anchor's line before it: text that ends a
// statement, a block or a list item. Modifiers such as "export " belong to
// the declaration and go with it.
bool code_before(std::string_view content, std::uint32_t line, std::uint32_t anchor) {
  const std::string_view before = text::trim(content.substr(line, anchor - line));
  return !before.empty() && std::string_view(";{},").find(before.back()) != std::string_view::npos;
}

// Where other code begins after `end` on the same line (past blanks and one
// ";"), or none when only a line end or the content's end follows.
std::optional<std::uint32_t> code_after(std::string_view content, std::uint32_t end, std::uint32_t* past) {
  std::size_t p = end;
  auto skip_blanks = [&] {
    while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
  };
  skip_blanks();
  if (p < content.size() && content[p] == ';') ++p;
  skip_blanks();
  *past = static_cast<std::uint32_t>(p);
  if (p >= content.size() || content[p] == '\n') return std::nullopt;
  if (content[p] == '\r' && (p + 1 == content.size() || content[p + 1] == '\n')) return std::nullopt;
  return static_cast<std::uint32_t>(p);
}

}  // namespace

std::size_t leading_white_space_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    const char32_t cp = text::next_code_point(s, j);
    // A U+FFFD read from invalid bytes is no white space, so invalid input ends the run.
    if (!text::is_unicode_whitespace(cp)) break;
    i = j;
  }
  return i;
}

bool is_white_space_only(std::string_view s) { return leading_white_space_length(s) == s.size(); }

std::string splice_byte_range(std::string_view content, std::uint32_t start, std::uint32_t end,
                              std::string_view replacement) {
  std::string out;
  out.reserve(start + replacement.size() + (content.size() - end));
  out.append(content.substr(0, start));
  out.append(replacement);
  out.append(content.substr(end));
  return out;
}

std::string line_indent_before(std::string_view content, std::uint32_t offset) {
  const std::uint32_t start = line_start_of(content, offset);
  std::size_t p = start;
  while (p < content.size() && is_indent_byte(content[p])) ++p;
  if (p >= content.size()) return {};
  return std::string(content.substr(start, p - start));
}

bool detect_crlf_style(std::string_view text) {
  std::uint64_t crlf = 0, lf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++crlf;
      ++i;
    } else if (text[i] == '\n') {
      ++lf;
    }
  }
  return crlf > lf;
}

std::string normalize_line_endings(std::string_view text, bool crlf) {
  std::string out;
  out.reserve(text.size() + (crlf ? text.size() / 16 : 0));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append(line_end_text(crlf));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string indent_lines(std::string_view text, std::string_view indent, bool crlf) {
  return indent_lines_from(text, indent, crlf, true);
}

std::string insert_after_symbol(std::string_view content, std::uint32_t symbol_start, std::uint32_t symbol_end,
                                std::string_view text, bool crlf) {
  std::string block(line_end_text(crlf));
  block.append(line_end_text(crlf));
  block.append(prepared_text(content, symbol_start, text, crlf));
  std::size_t p = symbol_end;
  while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
  const std::uint32_t point = p < content.size() && content[p] == ';' ? static_cast<std::uint32_t>(p + 1) : symbol_end;
  return splice_byte_range(content, point, point, block);
}

std::string insert_before_symbol(std::string_view content, const SymbolRecord& symbol, std::string_view text,
                                 bool crlf) {
  const std::uint32_t anchor = symbol.doc_range ? symbol.doc_range->first : symbol.byte_start;
  const std::uint32_t point = line_start_of(content, anchor);
  std::string block = prepared_text(content, symbol.byte_start, text, crlf);
  block.append(line_end_text(crlf));
  const std::string_view blank_before = crlf ? "\r\n\r\n" : "\n\n";
  const bool after_blank =
      point >= blank_before.size() && content.substr(point - blank_before.size(), blank_before.size()) == blank_before;
  if (!symbol.doc_range && !after_blank) block.append(line_end_text(crlf));
  return splice_byte_range(content, point, point, block);
}

ByteSpan symbol_cut_span(std::string_view content, const SymbolRecord& symbol, bool crlf) {
  const std::uint32_t anchor = symbol.doc_range ? symbol.doc_range->first : symbol.byte_start;
  const std::uint32_t line = line_start_of(content, anchor);
  const bool shared_start = code_before(content, line, anchor);
  ByteSpan span;
  if (shared_start) {
    span.start = anchor;
  } else {
    std::uint32_t start = line;
    while (start != 0) {
      const std::uint32_t above = line_start_of(content, start - 1);
      const std::string_view text_above = content.substr(above, start - 1 - above);
      if (!text::is_valid_utf8(text_above)) break;
      // Attribute lines, and for a symbol whose doc comments the extractor did
      // not record (an attribute between them, say) the comment lines too.
      const bool attribute = text::trim(text_above).starts_with("#[");
      if (!attribute && (symbol.doc_range || !is_doc_comment_line(text_above))) break;
      start = above;
    }
    span.start = doc_comment_block_start(content, start, symbol.doc_range.has_value());
  }
  std::uint32_t past = 0;
  if (const auto code = code_after(content, symbol.byte_end, &past)) {
    span.end = *code;
  } else if (shared_start) {
    span.end = past;  // the line end stays with the code before
  } else {
    std::size_t end = symbol.byte_end;
    if (end < content.size()) {
      const std::size_t nl = content.find('\n', end);
      end = nl == std::string_view::npos ? content.size() : nl + 1;
    }
    if (!crlf && end < content.size() && content[end] == '\n') {
      end += 1;
    } else if (crlf && end + 2 <= content.size() && content[end] == '\r' && content[end + 1] == '\n') {
      end += 2;
    }
    span.end = static_cast<std::uint32_t>(end);
  }
  return span;
}

std::string cut_symbol_text(std::string_view content, const SymbolRecord& symbol, bool crlf) {
  const ByteSpan span = symbol_cut_span(content, symbol, crlf);
  return splice_byte_range(content, span.start, span.end, {});
}

std::string collapse_blank_line_runs(std::string_view text, bool crlf) {
  const std::string_view le = line_end_text(crlf);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t hit = text.find(le, at);
    if (hit == std::string_view::npos) break;
    std::size_t run_end = hit;
    std::size_t run = 0;
    while (text.substr(run_end, le.size()) == le) {
      run_end += le.size();
      ++run;
    }
    out.append(text.substr(at, hit - at));
    for (std::size_t k = 0; k < std::min<std::size_t>(run, 2); ++k) out.append(le);
    at = run_end;
  }
  out.append(text.substr(at));
  return out;
}

std::string delete_symbol_text(std::string_view content, const SymbolRecord& symbol, bool crlf) {
  return collapse_blank_line_runs(cut_symbol_text(content, symbol, crlf), crlf);
}

SymbolReplacement replace_symbol_text(std::string_view content, const SymbolRecord& symbol, std::string_view new_body,
                                      bool crlf) {
  const bool brings_doc = body_starts_with_doc_comment(new_body);
  const std::uint32_t anchor = brings_doc && symbol.doc_range ? symbol.doc_range->first : symbol.byte_start;
  const std::uint32_t line = line_start_of(content, anchor);
  std::uint32_t start = anchor;
  if (!code_before(content, line, anchor)) {
    start = brings_doc ? doc_comment_block_start(content, line, symbol.doc_range.has_value())
                       : doc_block_in_range(content, line, symbol.byte_start).offset;
  }
  const bool at_line_start = start == line_start_of(content, start);
  std::string replacement = prepared_text(content, symbol.byte_start, new_body, crlf, at_line_start);
  SymbolReplacement out;
  out.range_start = start;
  out.replacement_length = replacement.size();
  out.content = splice_byte_range(content, start, symbol.byte_end, replacement);
  return out;
}

std::uint32_t doc_comment_block_start(std::string_view content, std::uint32_t line_start, bool has_doc_range) {
  if (has_doc_range || line_start == 0) return line_start;
  // Lines of content[..line_start] from the last one up, without the empty
  // piece after a final "\n".
  const std::string_view head = content.substr(0, line_start);
  std::size_t end = head.size();
  if (head.back() == '\n') --end;  // the line above ends at its "\n"
  auto line_before = [&](std::size_t line_end, std::size_t* start) {
    const std::size_t nl = line_end == 0 ? std::string_view::npos : head.rfind('\n', line_end - 1);
    *start = nl == std::string_view::npos ? 0 : nl + 1;
    return head.substr(*start, line_end - *start);
  };
  std::size_t blank_start = 0;
  if (!is_blank_line(line_before(end, &blank_start)) || blank_start == 0) return line_start;
  std::size_t top = 0;
  if (!is_doc_comment_line(line_before(blank_start - 1, &top))) return line_start;
  while (top > 0) {
    std::size_t above = 0;
    if (!is_doc_comment_line(line_before(top - 1, &above))) break;
    top = above;
  }
  return static_cast<std::uint32_t>(top);
}

bool body_starts_with_doc_comment(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) {
      const std::string_view s = trim_start(line);
      if (s.size() < 3) return false;
      if (s.starts_with("///") || s.starts_with("//!") || s.starts_with("/**") || s.starts_with("/*!")) return true;
      return s.size() >= 5 && s.starts_with("#[doc");
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

DocSkip doc_block_in_range(std::string_view content, std::uint32_t start, std::uint32_t end) {
  const DocSkip none{start, 0};
  if (end <= start || end > content.size()) return none;
  const std::string_view range = content.substr(start, end - start);
  if (!text::is_valid_utf8(range)) return none;
  const std::size_t lead = leading_white_space_length(range);
  const std::string_view rest = range.substr(lead);
  if (rest.size() < 3) return none;
  std::size_t through = 0;
  if (rest.starts_with("/**") || rest.starts_with("/*!")) {
    const std::size_t close = rest.find("*/");
    if (close == std::string_view::npos) return none;
    through = close + 2;
  } else if (rest.size() >= 5 && rest.starts_with("#[doc")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return none;
    through = close + 1;
  } else {
    return none;
  }
  const std::size_t trailing = leading_white_space_length(rest.substr(through));
  const auto skipped = static_cast<std::uint32_t>(lead + through + trailing);
  return DocSkip{start + skipped, skipped};
}

std::string signature_line(std::string_view content, std::uint32_t start, std::uint32_t end) {
  std::string_view range = content.substr(start, end - start);
  const std::size_t nl = range.find('\n');
  if (nl != std::string_view::npos) {
    range = range.substr(0, nl);
    if (!range.empty() && range.back() == '\r') range.remove_suffix(1);
  }
  return text::decode_utf8_lossy(range);
}

std::optional<std::string> enclosing_owner_type_name(std::span<const SymbolRecord> symbols,
                                                     const SymbolRecord& symbol) {
  if (symbol.depth == 0 || symbols.empty()) return std::nullopt;
  const SymbolRecord* owner = nullptr;
  for (const auto& s : symbols) {
    if (s.kind == parsing::SymbolKind::Impl && s.byte_start <= symbol.byte_start && symbol.byte_end <= s.byte_end) {
      owner = &s;
      break;
    }
  }
  if (owner == nullptr) return std::nullopt;
  std::string_view name = text::trim(owner->name);
  if (name.size() >= 4 && name.starts_with("impl")) name.remove_prefix(4);
  name = trim_start(name);
  if (name.starts_with("<")) {
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '<') ++depth;
      if (name[i] == '>' && --depth == 0) {
        name = trim_start(name.substr(i + 1));
        break;
      }
    }
  }
  if (const std::size_t f = name.find(" for "); f != std::string_view::npos) name = name.substr(f + 5);
  name = trim_start(name);
  if (const std::size_t lt = name.find('<'); lt != std::string_view::npos) name = name.substr(0, lt);
  name = text::trim(name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string_view language_display_name(parsing::LanguageId language) { return parsing::language_name(language); }

}  // namespace tessarin::tools::edit
