#include "tools/edit/apply/text_ops.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/text.h"
#include "tools/edit/apply/declarators.h"
#include "tools/edit/apply/string_lines.h"

namespace tessarin::tools::edit {
namespace {

using parsing::SymbolRecord;

// A leading byte order mark is no part of line 1: code inserted at the top
// goes after it, and cuts and replacements keep it.
std::uint32_t bom_length(std::string_view content) { return content.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

std::uint32_t line_start_of(std::string_view content, std::uint32_t offset) {
  const std::uint32_t floor = offset >= bom_length(content) ? bom_length(content) : 0;
  if (offset == 0) return 0;
  const std::size_t nl = content.rfind('\n', offset - 1);
  return nl == std::string_view::npos ? floor : std::max(floor, static_cast<std::uint32_t>(nl + 1));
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

// In C, C++ and C# a line opening with "#" is a preprocessor directive
// ("#  if X", "# endif"), never a comment: taking it along with a symbol
// would leave its conditional unbalanced.
bool has_preprocessor(std::optional<parsing::LanguageId> language) {
  using parsing::LanguageId;
  return language == LanguageId::C || language == LanguageId::Cpp || language == LanguageId::CSharp;
}

bool is_doc_comment_line(std::string_view line, std::optional<parsing::LanguageId> language) {
  const std::string_view s = trim_start(line);
  if (s.starts_with("#")) return !has_preprocessor(language) && (s == "#" || s.starts_with("# "));
  return s == "*/" || s.starts_with("///") || s.starts_with("//!") || s.starts_with("/**") || s.starts_with("* ");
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
// statement, a block, a list item or a label ("public:", not "A::").
// Modifiers such as "export " belong to the declaration and go with it.
bool code_before(std::string_view content, std::uint32_t line, std::uint32_t anchor) {
  const std::string_view before = text::trim(content.substr(line, anchor - line));
  if (before.empty()) return false;
  if (before.back() == ':') return before.size() < 2 || before[before.size() - 2] != ':';
  return std::string_view(";{},").find(before.back()) != std::string_view::npos;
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

// When a comment starting at `at` runs to its line's end, that end (before
// its "\r\n" or "\n", or the content's end): "//", "#" before a blank or
// the line end, or a block comment closed on the line with only blanks
// after it.
std::optional<std::uint32_t> comment_to_line_end(std::string_view content, std::uint32_t at) {
  const std::string_view rest = content.substr(at);
  std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) eol = rest.size();
  std::size_t text_end = eol > 0 && rest[eol - 1] == '\r' ? eol - 1 : eol;
  const std::string_view line = rest.substr(0, text_end);
  bool comment = line.starts_with("//") ||
                 (line.starts_with("#") && (line.size() == 1 || line[1] == ' ' || line[1] == '\t'));
  if (!comment && line.starts_with("/*")) {
    const std::size_t close = line.find("*/", 2);
    comment = close != std::string_view::npos && is_blank_line(line.substr(close + 2));
  }
  if (!comment) return std::nullopt;
  return static_cast<std::uint32_t>(at + text_end);
}

// A C or C++ line that is one call of a macro word and nothing else
// ("NO_SANITIZE(\"alignment\")"): directly above a symbol at the left margin
// it is an attribute the parse could not tie to the symbol. A bare word
// ("__BEGIN_DECLS") may open a region instead, so it is not one.
bool is_attribute_macro_line(std::string_view line) {
  if (line.empty() || std::isspace(static_cast<unsigned char>(line.front())) != 0) return false;
  const std::string_view t = text::trim(line);
  std::size_t i = 0;
  bool lower = false;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) != 0 || t[i] == '_')) {
    lower = lower || std::islower(static_cast<unsigned char>(t[i])) != 0;
    ++i;
  }
  if (i == 0 || std::isdigit(static_cast<unsigned char>(t[0])) != 0) return false;
  if (lower && !t.starts_with("__")) return false;
  if (i == t.size() || t[i] != '(' || t.back() != ')') return false;
  int depth = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] == '(') ++depth;
    if (t[k] == ')' && --depth == 0 && k + 1 != t.size()) return false;
  }
  return depth == 0;
}

// Languages whose symbols may be items of a comma list.
bool has_comma_lists(std::optional<parsing::LanguageId> language) {
  using parsing::LanguageId;
  return language == LanguageId::C || language == LanguageId::Cpp || language == LanguageId::JavaScript ||
         language == LanguageId::TypeScript;
}

// The comma that ends the code before `at`, past blanks and line ends.
std::optional<std::uint32_t> comma_before(std::string_view content, std::uint32_t at) {
  std::size_t p = at;
  while (p > 0 && (content[p - 1] == ' ' || content[p - 1] == '\t' || content[p - 1] == '\n' || content[p - 1] == '\r'))
    --p;
  if (p == 0 || content[p - 1] != ',') return std::nullopt;
  return static_cast<std::uint32_t>(p - 1);
}

// Whether a list closes or its statement ends right after `at`.
bool list_ends_after(std::string_view content, std::uint32_t at) {
  std::size_t p = at;
  while (p < content.size() && std::isspace(static_cast<unsigned char>(content[p])) != 0) ++p;
  return p < content.size() && std::string_view("})];").find(content[p]) != std::string_view::npos;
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
                                std::string_view text, bool crlf, std::optional<parsing::LanguageId> language) {
  std::string block(line_end_text(crlf));
  block.append(line_end_text(crlf));
  block.append(prepared_text(content, symbol_start, text, crlf));
  // A symbol of whole lines (a config key, a table) ends past its line break:
  // that break is what follows it, so it goes after the text, one blank line
  // above it; at the end it made two blank lines and none below.
  if (symbol_end > symbol_start && symbol_end <= content.size() && content[symbol_end - 1] == '\n') {
    symbol_end -= symbol_end - 1 > symbol_start && content[symbol_end - 2] == '\r' ? 2 : 1;
  }
  std::size_t p = symbol_end;
  while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
  // The comma after a list item is the item's, as the ";" after a
  // declaration is: the new item goes after it, not between the two.
  const bool ends_item = p < content.size() && (content[p] == ';' || (content[p] == ',' && has_comma_lists(language)));
  std::uint32_t point = ends_item ? static_cast<std::uint32_t>(p + 1) : symbol_end;
  // What follows on the symbol's last line stays there: a comment that ends
  // the line is the symbol's, so the text goes after it; other code goes on
  // a line of its own, so that the text's last line (a line comment, a
  // preprocessor line) cannot swallow it.
  std::uint32_t past = 0;
  if (const auto rest = code_after(content, point, &past)) {
    if (const auto line_end = comment_to_line_end(content, *rest)) {
      point = *line_end;
    } else {
      block.append(line_end_text(crlf));
    }
  }
  return splice_byte_range(content, point, point, block);
}

namespace {

// From the line `line` up: the attribute lines above it, and for a symbol
// whose doc comments the extractor did not record (an attribute between
// them, say, or a language without doc comments) the lines that look like
// its comment ("/* ...\n * ...", "# ...").
std::uint32_t attached_lines_start(std::string_view content, std::uint32_t line, bool has_doc_range,
                                   std::optional<parsing::LanguageId> language) {
  const bool c_family = language == parsing::LanguageId::C || language == parsing::LanguageId::Cpp;
  // Only directly above a symbol that opens its line at the left margin.
  const bool macro_attributes = c_family && line < content.size() && !is_indent_byte(content[line]);
  std::uint32_t start = line;
  while (start > bom_length(content)) {
    const std::uint32_t above = line_start_of(content, start - 1);
    const std::string_view text_above = content.substr(above, start - 1 - above);
    if (!text::is_valid_utf8(text_above)) break;
    const std::string_view trimmed = text::trim(text_above);
    const bool attribute = trimmed.starts_with("#[") || (macro_attributes && is_attribute_macro_line(text_above));
    // A block comment's opener line ("/* Frees the node. */" whole, or
    // "/* Frees the node and," above its " * " lines) belongs as well.
    const bool comment_opener = trimmed.starts_with("/*");
    if (!attribute && (has_doc_range || !(is_doc_comment_line(text_above, language) || comment_opener))) break;
    start = above;
  }
  return start;
}

// The line walk knows comment lines by their look, so it also takes code
// that looks so: " * 1024;" ending a declaration, the end of a macro
// continued over lines. With the language known, every line taken from
// `start` down to `line` must open inside a comment (or be an attribute
// line, blank or an attribute macro line); the start moves below the lowest
// that does not, and below the blank lines after it.
std::uint32_t below_code_lines(std::string_view content, std::uint32_t start, std::uint32_t line,
                               std::optional<parsing::LanguageId> language) {
  if (!language || start >= line) return start;
  const auto tree = parse_for_edit(content, *language);
  if (!tree) return start;
  const TSNode root = ts_tree_root_node(tree.get());
  const bool c_family = *language == parsing::LanguageId::C || *language == parsing::LanguageId::Cpp;
  auto in_comment = [&](std::uint32_t at) {
    for (TSNode n = ts_node_descendant_for_byte_range(root, at, at + 1); !ts_node_is_null(n); n = ts_node_parent(n)) {
      if (ts_node_start_byte(n) <= at && at < ts_node_end_byte(n) &&
          std::string_view(ts_node_type(n)).find("comment") != std::string_view::npos) {
        return true;
      }
    }
    return false;
  };
  std::uint32_t out = start;
  for (std::uint32_t at = start; at < line;) {
    const std::size_t nl = content.find('\n', at);
    const std::uint32_t next = nl == std::string_view::npos || nl + 1 > line ? line : static_cast<std::uint32_t>(nl + 1);
    const std::string_view text = content.substr(at, next - at);
    const std::size_t lead = leading_white_space_length(text);
    const std::string_view trimmed = text::trim(text);
    const bool attachable = trimmed.empty() || trimmed.starts_with("#[") ||
                            (c_family && is_attribute_macro_line(text.substr(0, text.find_last_not_of("\r\n") + 1))) ||
                            in_comment(static_cast<std::uint32_t>(at + lead));
    if (!attachable) out = next;
    at = next;
  }
  // Blank lines below such code are no part of the symbol either.
  while (out > start && out < line) {
    const std::size_t nl = content.find('\n', out);
    const std::uint32_t next = nl == std::string_view::npos || nl + 1 > line ? line : static_cast<std::uint32_t>(nl + 1);
    if (!is_blank_line(content.substr(out, next - out - (content[next - 1] == '\n' ? 1 : 0)))) break;
    out = next;
  }
  return out;
}

// The line walk knows comment lines by their look ("* ..."), so it may stop
// inside a block comment whose opener it does not know as a doc comment. The
// comment goes whole when it opens its line, else it stays.
std::uint32_t whole_comment_start(std::string_view content, std::uint32_t start, std::uint32_t anchor,
                                  std::uint32_t line, std::optional<parsing::LanguageId> language) {
  if (!language || start >= anchor) return start;
  const auto comment = comment_around(content, start, *language);
  if (!comment) return start;
  const std::uint32_t opener_line = line_start_of(content, comment->first);
  if (is_blank_line(content.substr(opener_line, comment->first - opener_line))) return opener_line;
  const std::size_t nl = content.find('\n', comment->second);
  return nl == std::string_view::npos ? line : std::min<std::uint32_t>(line, nl + 1);
}

}  // namespace

std::string insert_before_symbol(std::string_view content, const SymbolRecord& symbol, std::string_view text,
                                 bool crlf, std::optional<parsing::LanguageId> language) {
  const std::uint32_t anchor = symbol.doc_range ? symbol.doc_range->first : symbol.byte_start;
  const std::uint32_t line = line_start_of(content, anchor);
  // Other code before the symbol on its line ("struct C { int m() ...",
  // "public: int h() ..."): the line's start lies outside the symbol's
  // scope, so the text goes in right before the symbol, on lines of its own,
  // and the symbol starts the next line at the line's indentation.
  if (code_before(content, line, anchor)) {
    const std::string indent = line_indent_before(content, symbol.byte_start);
    std::string block(line_end_text(crlf));
    block.append(prepared_text(content, symbol.byte_start, text, crlf));
    block.append(line_end_text(crlf));
    if (!symbol.doc_range) block.append(line_end_text(crlf));
    block.append(indent);
    return splice_byte_range(content, anchor, anchor, block);
  }
  // Above what a delete would take along: the attributes and the comment
  // block directly above (a plain "/* ... */" in C, "# ..." lines), so that
  // they stay on the symbol instead of documenting the new code.
  const std::uint32_t point =
      whole_comment_start(content,
                          below_code_lines(content,
                                           attached_lines_start(content, line, symbol.doc_range.has_value(), language),
                                           line, language),
                          anchor, line, language);
  std::string block = prepared_text(content, symbol.byte_start, text, crlf);
  block.append(line_end_text(crlf));
  const std::string_view blank_before = crlf ? "\r\n\r\n" : "\n\n";
  const bool after_blank =
      point >= blank_before.size() && content.substr(point - blank_before.size(), blank_before.size()) == blank_before;
  if (!symbol.doc_range && !after_blank) block.append(line_end_text(crlf));
  return splice_byte_range(content, point, point, block);
}

ByteSpan symbol_cut_span(std::string_view content, const SymbolRecord& symbol, bool crlf,
                         std::optional<parsing::LanguageId> language) {
  // One variable of a declaration that names several goes alone: the record's
  // range is the whole declaration, the other variables' too.
  if (language) {
    if (const auto own = own_declarator_cut(content, symbol, *language)) return ByteSpan{own->first, own->second};
  }
  const std::uint32_t anchor = symbol.doc_range ? symbol.doc_range->first : symbol.byte_start;
  const std::uint32_t line = line_start_of(content, anchor);
  const bool shared_start = code_before(content, line, anchor);
  ByteSpan span;
  if (shared_start) {
    span.start = anchor;
  } else {
    const std::uint32_t start = attached_lines_start(content, line, symbol.doc_range.has_value(), language);
    const std::uint32_t block = doc_comment_block_start(content, start, symbol.doc_range.has_value(), language);
    span.start = whole_comment_start(content, below_code_lines(content, block, line, language), anchor, line, language);
  }
  // An item of a comma list (a declarator, an enumerator) takes one comma
  // along: the one after it, or the last item the one before it.
  std::uint32_t end_at = symbol.byte_end;
  if (has_comma_lists(language)) {
    std::size_t p = symbol.byte_end;
    while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
    if (p < content.size() && content[p] == ',') {
      end_at = static_cast<std::uint32_t>(p + 1);
      // After a declaration's keywords ("var ", "export const ") the item
      // goes alone, up to the next one: the keywords are the list's.
      if (!is_blank_line(content.substr(line, anchor - line))) {
        std::size_t next = end_at;
        while (next < content.size() && std::isspace(static_cast<unsigned char>(content[next])) != 0) ++next;
        return ByteSpan{anchor, static_cast<std::uint32_t>(next)};
      }
    } else if (const auto comma = comma_before(content, anchor); comma && list_ends_after(content, symbol.byte_end)) {
      return ByteSpan{*comma, symbol.byte_end};
    }
  }
  std::uint32_t past = 0;
  if (const auto code = code_after(content, end_at, &past)) {
    span.end = *code;
  } else if (shared_start) {
    span.end = past;  // the line end stays with the code before
  } else {
    std::size_t end = end_at;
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

std::string cut_symbol_text(std::string_view content, const SymbolRecord& symbol, bool crlf,
                            std::optional<parsing::LanguageId> language) {
  const ByteSpan span = symbol_cut_span(content, symbol, crlf, language);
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

namespace {

// Line ends in a row ending at `pos`, and starting at it.
std::size_t line_ends_before(std::string_view text, std::size_t pos, std::string_view le) {
  std::size_t n = 0;
  while (pos >= le.size() && text.substr(pos - le.size(), le.size()) == le) {
    pos -= le.size();
    ++n;
  }
  return n;
}
std::size_t line_ends_after(std::string_view text, std::size_t pos, std::string_view le) {
  std::size_t n = 0;
  while (text.substr(pos, le.size()) == le) {
    pos += le.size();
    ++n;
  }
  return n;
}

// The width of the leading blanks and tabs.
std::size_t indent_width(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// The pieces of `text` split at "\n", each without a final "\r".
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    std::string_view piece = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back(piece);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// The smallest indentation of lines 2..n that are neither blank nor inside a
// string literal; none when there is no such line.
std::optional<std::size_t> min_inner_indent(const std::vector<std::string_view>& pieces,
                                            const std::vector<bool>& in_string) {
  std::optional<std::size_t> least;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    if ((k < in_string.size() && in_string[k]) || is_blank_line(pieces[k])) continue;
    const std::size_t w = indent_width(pieces[k]);
    if (!least || w < *least) least = w;
  }
  return least;
}

std::vector<bool> string_lines(std::string_view content, std::uint32_t from, std::uint32_t to,
                               std::optional<parsing::LanguageId> language) {
  if (!language) return {};
  return lines_inside_strings(content, from, to, *language);
}

// Whether the line starting at `at` follows a block opener ("...:") less
// indented than `width` with no statement between, and no statement of at
// least that indentation follows before the block ends.
bool python_block_left_empty(std::string_view text, std::size_t at, std::size_t width) {
  auto code_of = [](std::string_view line) {
    // A trailing comment goes when no quote could hold its "#".
    if (line.find_first_of("'\"") == std::string_view::npos) line = line.substr(0, line.find('#'));
    return text::trim(line);
  };
  auto is_statement = [](std::string_view line) {
    const std::string_view t = text::trim(line);
    return !t.empty() && t.front() != '#';
  };
  // Up: the first statement line.
  std::size_t end = at;
  bool opener = false;
  while (end > 0) {
    const std::size_t start = line_start_of(text, static_cast<std::uint32_t>(end - 1));
    const std::string_view line = text.substr(start, end - 1 - start);
    if (is_statement(line)) {
      opener = indent_width(line) < width && code_of(line).ends_with(':');
      break;
    }
    end = start;
  }
  if (!opener) return false;
  // Down: the next statement line, if any, is outside the block.
  for (std::size_t p = at; p < text.size();) {
    const std::size_t nl = text.find('\n', p);
    const std::string_view line = text.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
    if (is_statement(line)) return indent_width(line) < width;
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return true;
}

// The first line's comment opener: its leading punctuation, with the word
// after a closing "@" or "[" ("@doc", "#[doc").
std::string_view comment_opener(std::string_view text) {
  const std::string_view line = trim_start(text.substr(0, text.find('\n')));
  std::size_t i = 0;
  while (i < line.size() && std::ispunct(static_cast<unsigned char>(line[i])) != 0) ++i;
  if (i > 0 && (line[i - 1] == '@' || line[i - 1] == '[')) {
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) != 0 || line[i] == '_')) ++i;
  }
  return line.substr(0, i);
}

}  // namespace

std::string delete_symbol_text(std::string_view content, const SymbolRecord& symbol, bool crlf,
                               std::optional<parsing::LanguageId> language) {
  const std::string_view le = line_end_text(crlf);
  const ByteSpan span = symbol_cut_span(content, symbol, crlf, language);
  // The cut joins the blank run above the symbol with the one below it; the
  // joined run grows no longer than the longer of the two was. Runs elsewhere
  // stay as they are.
  std::size_t below = 0;
  if (const std::size_t nl = content.find('\n', symbol.byte_end); nl != std::string_view::npos) {
    const std::size_t at = crlf && nl > symbol.byte_end && content[nl - 1] == '\r' ? nl - 1 : nl;
    const std::string_view rest = text::trim(content.substr(symbol.byte_end, at - symbol.byte_end));
    if (rest.empty() || rest == ";") below = line_ends_after(content, at, le);
  }
  const std::size_t limit = std::max(line_ends_before(content, span.start, le), below);
  std::string out = splice_byte_range(content, span.start, span.end, {});
  const std::size_t back = line_ends_before(out, span.start, le);
  const std::size_t forward = line_ends_after(out, span.start, le);
  // Only line ends after the cut go, so offsets before it stay valid.
  if (back + forward > limit) {
    const std::size_t drop = std::min(back + forward - limit, forward);
    out.erase(span.start, drop * le.size());
  }
  // A Python block left without a statement no longer compiles: it gets a
  // "pass" where the symbol was.
  if (language == parsing::LanguageId::Python && span.start == line_start_of(content, span.start)) {
    const std::string indent = line_indent_before(content, symbol.byte_start);
    if (!indent.empty() && python_block_left_empty(out, span.start, indent.size())) {
      out.insert(span.start, indent + "pass" + std::string(le));
    }
  }
  return out;
}

SymbolReplacement replace_symbol_text(std::string_view content, const SymbolRecord& symbol, std::string_view new_body,
                                      bool crlf, std::optional<parsing::LanguageId> language) {
  const std::string_view le = line_end_text(crlf);
  const std::string body = normalize_line_endings(new_body, crlf);
  // The range starts where get_symbol's text starts: at the doc comment when
  // the body brings one in its place, else at the symbol. What precedes it on
  // its line (indentation, modifiers, other statements) stays.
  std::uint32_t start = symbol.byte_start;
  if (symbol.doc_range) {
    const std::uint32_t doc_end = std::min<std::uint32_t>(symbol.doc_range->second, symbol.byte_start);
    const std::string_view doc = content.substr(symbol.doc_range->first, doc_end - symbol.doc_range->first);
    if (body_brings_doc(body, doc)) start = symbol.doc_range->first;
  } else if (body_starts_with_doc_comment(body)) {
    // A doc block one blank line above that the index did not tie to the symbol.
    const std::uint32_t line = line_start_of(content, symbol.byte_start);
    const std::uint32_t block =
        below_code_lines(content, doc_comment_block_start(content, line, false, language), line, language);
    if (block < line) start = block;
  }
  const bool indent_first = start == line_start_of(content, start);
  // The range's own text handed back stays exactly as it is.
  const bool as_it_is = body == content.substr(start, symbol.byte_end - start);
  const std::string base = line_indent_before(content, symbol.byte_start);
  // A range that opens its line (a doc comment at column 0 above an indented
  // method, a note block) starts its first line as that line starts now.
  const std::string first_indent =
      indent_first && !as_it_is ? line_indent_before(content, start) : std::string();
  const std::vector<std::string_view> pieces = split_pieces(body);

  // Lines 2..n as get_symbol prints them already carry the base indentation,
  // except lines the file itself has left of it (a preprocessor line or a
  // doc comment at column 0, a generated closing brace); text written
  // without it as a whole gets it added, never line by line. When both
  // readings fit, the one whose indentation is nearer the symbol's current
  // lines wins.
  bool add_base = !as_it_is && !base.empty() && pieces.size() > 1;
  std::vector<bool> new_in_string;
  if (add_base) {
    const std::string candidate = splice_byte_range(content, start, symbol.byte_end, body);
    new_in_string = string_lines(candidate, start, static_cast<std::uint32_t>(start + body.size()), language);
    const std::vector<std::string_view> old_pieces = split_pieces(content.substr(start, symbol.byte_end - start));
    const auto old_in_string = string_lines(content, start, symbol.byte_end, language);
    // The symbol's own lines that lack the base now.
    std::vector<bool> old_unbased_at(old_pieces.size(), false);
    std::vector<std::string_view> old_unbased;
    for (std::size_t k = 1; k < old_pieces.size(); ++k) {
      if ((k < old_in_string.size() && old_in_string[k]) || is_blank_line(old_pieces[k])) continue;
      if (old_pieces[k].starts_with(base)) continue;
      old_unbased_at[k] = true;
      old_unbased.push_back(old_pieces[k]);
    }
    // Every line without the base is one the symbol has so: at its place,
    // or the same line elsewhere.
    bool all_based = true;
    bool unbased_as_in_file = true;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      if ((k < new_in_string.size() && new_in_string[k]) || is_blank_line(pieces[k])) continue;
      if (pieces[k].starts_with(base)) continue;
      all_based = false;
      const bool in_file = (k < old_unbased_at.size() && old_unbased_at[k]) ||
                           std::find(old_unbased.begin(), old_unbased.end(), pieces[k]) != old_unbased.end();
      if (!in_file) unbased_as_in_file = false;
    }
    if (!all_based && unbased_as_in_file) {
      add_base = false;
    } else if (all_based) {
      const auto now = min_inner_indent(pieces, new_in_string);
      const auto before = min_inner_indent(old_pieces, old_in_string);
      if (!now || !before || *before < base.size()) {
        add_base = false;
      } else {
        auto distance = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
        add_base = distance(*now, *before - base.size()) < distance(*now, *before);
      }
    }
  }

  std::string replacement;
  replacement.reserve(body.size() + (add_base ? pieces.size() * base.size() : 0) + first_indent.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) replacement.append(le);
    const std::string_view piece = pieces[k];
    if (piece.empty()) continue;
    const bool in_string = k < new_in_string.size() && new_in_string[k];
    if (k == 0) {
      replacement.append(first_indent);
    } else if (add_base && !in_string) {
      replacement.append(base);
    }
    replacement.append(piece);
  }
  SymbolReplacement out;
  out.range_start = start;
  // The length reported counts the indentation the first line keeps, as the
  // new code's size on its lines.
  const std::uint32_t line = line_start_of(content, start);
  const bool indent_only = !indent_first && is_blank_line(content.substr(line, start - line));
  out.replacement_length = replacement.size() + (indent_only ? start - line : 0);
  out.content = splice_byte_range(content, start, symbol.byte_end, replacement);
  return out;
}

bool body_brings_doc(std::string_view body, std::string_view doc) {
  const std::string_view text = trim_start(body);
  const std::string_view own = trim_start(doc);
  if (own.empty()) return body_starts_with_doc_comment(body);
  if (text.starts_with(own)) return true;
  const std::string_view opener = comment_opener(own);
  if (!opener.empty() && comment_opener(text) == opener) return true;
  // A body that opens with attributes or decorators ("#[derive(...)]",
  // "@override") brings its own in place of those the symbol has above it.
  for (const std::string_view marker : {std::string_view("#["), std::string_view("@")}) {
    if (!text.starts_with(marker)) continue;
    for (const std::string_view line : split_pieces(own)) {
      if (trim_start(line).starts_with(marker)) return true;
    }
  }
  return body_starts_with_doc_comment(body);
}

std::uint32_t doc_comment_block_start(std::string_view content, std::uint32_t line_start, bool has_doc_range,
                                      std::optional<parsing::LanguageId> language) {
  const std::uint32_t floor = line_start >= bom_length(content) ? bom_length(content) : 0;
  if (has_doc_range || line_start <= floor) return line_start;
  // Lines of content[..line_start] from the last one up, without the empty
  // piece after a final "\n".
  const std::string_view head = content.substr(0, line_start);
  std::size_t end = head.size();
  if (head.back() == '\n') --end;  // the line above ends at its "\n"
  auto line_before = [&](std::size_t line_end, std::size_t* start) {
    const std::size_t nl = line_end == 0 ? std::string_view::npos : head.rfind('\n', line_end - 1);
    *start = nl == std::string_view::npos ? floor : std::max<std::size_t>(floor, nl + 1);
    return head.substr(*start, line_end - *start);
  };
  std::size_t blank_start = 0;
  if (!is_blank_line(line_before(end, &blank_start)) || blank_start <= floor) return line_start;
  std::size_t top = 0;
  if (!is_doc_comment_line(line_before(blank_start - 1, &top), language)) return line_start;
  while (top > floor) {
    std::size_t above = 0;
    if (!is_doc_comment_line(line_before(top - 1, &above), language)) break;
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
