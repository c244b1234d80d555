/*
 * Replaces text inside one symbol's bytes and splices the result back into the file's content. The
 * edit entry brings the old and new texts to the file's line end and tries a literal search; only
 * when that finds nothing does it compare whole lines without their leading white space. That
 * second search collects windows of matching lines, then rewrites them from last to first,
 * shifting new lines by the difference between the indentation in the old text and in the file.
 * Nothing is written to disk here: callers get new content with a count and lengths, or an error
 * text showing the body.
 */
#include "tools/edit/apply/within.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "tools/edit/apply/text_ops.h"

namespace tessarin::tools::edit {
namespace {

// Limit in bytes on how much of the body a "not found" answer quotes.
constexpr std::size_t kExcerptBytes = 800;

// The view borrows from the text that was split, so that text must outlive the line.
struct Line {
  std::size_t start = 0;  // offset of the line in its text
  std::string_view text;  // without "\n" or "\r\n"
};

// Split at "\n"; a final line end gives no extra empty line.
std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t nl = s.find('\n', at);
    std::string_view line = s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A "\r" is dropped only when a "\n" follows it; on a last line without a line end it stays
    // part of the text.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(Line{at, line});
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// What the line search compares. White space at the end of a line still counts, and a line of
// white space alone has an empty key, so it matches an empty line.
std::string_view key_of(std::string_view line) { return line.substr(leading_white_space_length(line)); }

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

std::string_view indent_of(std::string_view line) { return line.substr(0, leading_white_space_length(line)); }

// The shortest step by which one line's indentation extends its
// neighbour's among `lines` (none found: empty).
std::string_view indent_unit(const std::vector<std::string_view>& lines) {
  // For indentations of 0, 4, 8 and 0 blanks the steps are 4, 4 and 8, and 4 wins: a drop over
  // several levels at once doesn't hide the unit.
  std::string_view unit;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view a = indent_of(lines[i - 1]), b = indent_of(lines[i]);
    if (a.size() > b.size()) std::swap(a, b);
    // Equal depths give no step, and neither do two indentations where one doesn't begin with the
    // other, such as a tab beside blanks.
    if (b.size() == a.size() || !b.starts_with(a)) continue;
    const std::string_view step = b.substr(a.size());
    if (unit.empty() || step.size() < unit.size()) unit = step;
  }
  return unit;
}

// Indentation the agent wrote in its own unit, written in the file's when
// one indents with tabs and the other with blanks (mixing them breaks
// Python); between blank widths the shift to the file's lines is enough.
std::string in_file_unit(std::string_view extra, std::string_view agent_unit, std::string_view file_unit) {
  const bool agent_tabs = agent_unit.find('\t') != std::string_view::npos;
  const bool file_tabs = file_unit.find('\t') != std::string_view::npos;
  if (agent_unit.empty() || file_unit.empty() || agent_tabs == file_tabs) return std::string(extra);
  std::string out;
  // Whole units are exchanged one by one and a remainder is kept as written: with a unit of 4
  // blanks against a tab, 10 blanks become two tabs and 2 blanks.
  while (extra.starts_with(agent_unit)) {
    out += file_unit;
    extra.remove_prefix(agent_unit.size());
  }
  out += extra;
  return out;
}

// What one line's shift depends on. Only `body_indent` changes from window to window; the other
// three hold for the whole edit.
struct Reindent {
  std::string_view old_indent;
  std::string_view body_indent;
  std::string_view agent_unit;
  std::string_view file_unit;
};

std::string reindent_line(std::string_view line, const Reindent& r) {
  if (is_white_space_only(line)) return {};
  const std::string_view old_indent = r.old_indent, body_indent = r.body_indent;
  // The usual case: the old indentation is swapped for the file's, and only what goes beyond it is
  // converted to the file's unit.
  if (line.starts_with(old_indent)) {
    const std::size_t lead = leading_white_space_length(line);
    return std::string(body_indent) +
           in_file_unit(line.substr(old_indent.size(), lead - old_indent.size()), r.agent_unit, r.file_unit) +
           std::string(line.substr(lead));
  }
  const std::size_t lead = leading_white_space_length(line);
  const std::string_view rest = line.substr(lead);
  // A line left of the old text's first line keeps its distance, counted in bytes: with 8 blanks
  // in the old text, 4 on this line and 12 in the file, the deficit is 4 and the line gets 8. A
  // deficit as large as the file's indentation or larger puts it at column zero.
  if (lead < old_indent.size()) {
    const std::size_t deficit = old_indent.size() - lead;
    if (deficit >= body_indent.size()) return std::string(rest);
    return std::string(body_indent.substr(0, body_indent.size() - deficit)) + std::string(rest);
  }
  // As deep as the old indentation but made of other characters: that many bytes are exchanged by
  // length, and the rest stays unconverted.
  return std::string(body_indent) + std::string(line.substr(old_indent.size(), lead - old_indent.size())) +
         std::string(rest);
}

// Applies `each` at every character boundary of valid UTF-8, start and end included.
template <typename F>
void for_each_boundary(std::string_view body, F&& each) {
  each(std::size_t{0});
  for (std::size_t i = 0; i < body.size();) {
    text::next_code_point(body, i);
    each(i);
  }
}

}  // namespace

std::uint64_t count_literal_matches(std::string_view body, std::string_view old_text) {
  std::uint64_t n = 0;
  if (old_text.empty()) {
    for_each_boundary(body, [&](std::size_t) { ++n; });
    return n;
  }
  // The search resumes behind each match, so "aa" occurs once in "aaa".
  for (std::size_t at = body.find(old_text); at != std::string_view::npos; at = body.find(old_text, at + old_text.size()))
    ++n;
  return n;
}

// An empty old text is found at offset 0, so the new text then goes in front of the body.
std::string replace_first_literal(std::string_view body, std::string_view old_text, std::string_view new_text) {
  const std::size_t at = body.find(old_text);
  if (at == std::string_view::npos) return std::string(body);
  return splice_byte_range(body, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + old_text.size()),
                           new_text);
}

std::string replace_all_literal(std::string_view body, std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (old_text.empty()) {
    std::size_t prev = 0;
    // Each step copies the character just passed, then the new text: "ab" with "-" gives "-a-b-".
    for_each_boundary(body, [&](std::size_t i) {
      out.append(body.substr(prev, i - prev));
      out.append(new_text);
      prev = i;
    });
    return out;
  }
  std::size_t prev = 0;
  // The search runs over the original body and never over inserted text, so replacing "a" with
  // "aa" ends.
  for (std::size_t at = body.find(old_text); at != std::string_view::npos; at = body.find(old_text, prev)) {
    out.append(body.substr(prev, at - prev));
    out.append(new_text);
    prev = at + old_text.size();
  }
  out.append(body.substr(prev));
  return out;
}

std::optional<WithinResult> edit_within_normalized(std::string_view body, std::string_view old_text,
                                                   std::string_view new_text, bool replace_all, bool crlf) {
  const std::vector<Line> body_lines = split_lines(body);
  const std::vector<Line> old_lines = split_lines(old_text);
  std::size_t first_old = old_lines.size();
  for (std::size_t k = 0; k < old_lines.size(); ++k) {
    if (!is_blank(old_lines[k].text)) {
      first_old = k;
      break;
    }
  }
  // An old text of blank lines alone is refused, since its empty keys would match any blank lines
  // in the body. The size test also covers an old text longer than the body.
  if (first_old == old_lines.size() || old_lines.size() > body_lines.size()) return std::nullopt;

  struct Window {
    std::size_t first = 0;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::vector<Window> windows;
  for (std::size_t i = 0; i + old_lines.size() <= body_lines.size();) {
    bool match = true;
    for (std::size_t k = 0; k < old_lines.size() && match; ++k)
      match = key_of(body_lines[i + k].text) == key_of(old_lines[k].text);
    if (!match) {
      ++i;
      continue;
    }
    const std::size_t after = i + old_lines.size();
    // The window runs to the start of the next line, so it includes its last line's end.
    windows.push_back(Window{i, body_lines[i].start, after < body_lines.size() ? body_lines[after].start : body.size()});
    if (!replace_all) break;
    // Going on behind the match keeps the windows apart and in rising order, which the splicing
    // from the back needs.
    i = after;
  }
  if (windows.empty()) return std::nullopt;
  if (old_text == new_text) return WithinResult{std::string(body), windows.size()};

  const std::string_view le = crlf ? "\r\n" : "\n";
  const std::string_view old_line = old_lines[first_old].text;
  const std::vector<Line> new_lines = split_lines(new_text);
  std::vector<std::string_view> agent_texts, body_texts;
  for (const auto* list : {&old_lines, &new_lines}) {
    for (const Line& l : *list) {
      if (!is_blank(l.text)) agent_texts.push_back(l.text);
    }
  }
  for (const Line& l : body_lines) {
    if (!is_blank(l.text)) body_texts.push_back(l.text);
  }
  // Lines the new text shares with the old at its start and at its end, by
  // place: new line k is old line k of the common head, and new line n-i is
  // old line m-i of the common tail.
  std::size_t head = 0;
  while (head < new_lines.size() && head < old_lines.size() && new_lines[head].text == old_lines[head].text) ++head;
  // The tail is counted only in lines the head left over, so no line is claimed by both when lines
  // repeat.
  std::size_t tail = 0;
  while (tail < new_lines.size() - head && tail < old_lines.size() - head &&
         new_lines[new_lines.size() - 1 - tail].text == old_lines[old_lines.size() - 1 - tail].text)
    ++tail;
  auto kept_line = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k < head) return k;
    if (k >= new_lines.size() - tail) return old_lines.size() - (new_lines.size() - k);
    return std::nullopt;
  };
  Reindent how;
  how.old_indent = indent_of(old_line);
  how.agent_unit = indent_unit(agent_texts);
  how.file_unit = indent_unit(body_texts);
  std::string out(body);
  // From last to first: offsets were taken in the unedited body, and a splice moves only what lies
  // behind it.
  for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
    // Found anew for each window, because with `replace_all` the same lines may stand at different
    // depths.
    how.body_indent = {};
    for (std::size_t k = 0; k < old_lines.size(); ++k) {
      const std::string_view line = body_lines[w->first + k].text;
      if (!is_blank(line)) {
        how.body_indent = indent_of(line);
        break;
      }
    }
    std::string replacement;
    for (std::size_t k = 0; k < new_lines.size(); ++k) {
      if (k > 0) replacement.append(le);
      // A line the agent kept as it was in its old text, at the same place
      // counted from the start or from the end, stays as the file has it.
      if (const auto j = kept_line(k)) {
        replacement.append(body_lines[w->first + *j].text);
        continue;
      }
      replacement.append(reindent_line(new_lines[k].text, how));
    }
    // Joining puts no line end after the last new line; without this one, the line after the
    // window would be glued to it. A window at the end of a body without a final line end gets
    // none.
    if (w->end > w->start && body[w->end - 1] == '\n' && !std::string_view(replacement).ends_with(le))
      replacement.append(le);
    out = splice_byte_range(out, static_cast<std::uint32_t>(w->start), static_cast<std::uint32_t>(w->end), replacement);
  }
  return WithinResult{std::move(out), windows.size()};
}

// A literal match always wins, so the search by lines can't alter indentation where the text was
// found exactly. With `replace_all`, an empty old text has at least one match and so never falls
// through.
std::optional<WithinResult> replace_within_body(std::string_view body, std::string_view old_text,
                                                std::string_view new_text, bool replace_all, bool crlf) {
  if (replace_all) {
    const std::uint64_t n = count_literal_matches(body, old_text);
    if (n > 0) return WithinResult{replace_all_literal(body, old_text, new_text), n};
  } else if (old_text.empty() || body.find(old_text) != std::string_view::npos) {
    return WithinResult{replace_first_literal(body, old_text, new_text), 1};
  }
  return edit_within_normalized(body, old_text, new_text, replace_all, crlf);
}

Result<WithinEdit> edit_within_symbol_text(std::string_view content, const parsing::SymbolRecord& symbol,
                                           std::string_view name, std::string_view old_text, std::string_view new_text,
                                           bool replace_all) {
  const std::uint32_t start = symbol.doc_range ? symbol.doc_range->first : symbol.byte_start;
  const std::string_view body = content.substr(start, symbol.byte_end - start);
  // Checked before any search, since stepping through characters relies on valid UTF-8. Only the
  // symbol's bytes are tested, not the rest of the file.
  if (!text::is_valid_utf8(body)) return Error(std::string(kBodyNotUtf8));
  // The style comes from the whole file, not the symbol, so a one-line body still gets the file's
  // line end.
  const bool crlf = detect_crlf_style(content);
  const std::string old_norm = normalize_line_endings(old_text, crlf);
  const std::string new_norm = normalize_line_endings(new_text, crlf);
  auto result = replace_within_body(body, old_norm, new_norm, replace_all, crlf);
  // The answer quotes the old text as the caller gave it, before its line ends were changed.
  if (!result || result->count == 0) return Error(format_within_not_found(old_text, name, body));
  WithinEdit edit;
  edit.content = splice_byte_range(content, start, symbol.byte_end, result->body);
  edit.body_start = start;
  edit.count = result->count;
  edit.old_body_length = body.size();
  edit.new_body_length = result->body.size();
  return edit;
}

std::string format_edit_within_result(std::string_view path, std::string_view name, std::uint64_t count,
                                      std::uint64_t old_length, std::uint64_t new_length) {
  return fmt::format("{} \u2014 edited within `{}` ({} replacement(s), {} \u2192 {} bytes)", path, name, count,
                     old_length, new_length);
}

std::string format_within_not_found(std::string_view old_text, std::string_view name, std::string_view body) {
  std::size_t cut = body.size();
  std::string more;
  if (body.size() > kExcerptBytes) {
    // Steps back while the first byte left out is a UTF-8 continuation byte, so no character is
    // split: a three-byte one starting at 799 moves the cut from 800 to 799.
    cut = kExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    more = fmt::format("\n... ({} more bytes)", body.size() - cut);
  }
  return fmt::format("Error: `{}` not found within symbol `{}`. The symbol body is ({} bytes):\n```\n{}{}\n```",
                     old_text, name, body.size(), body.substr(0, cut), more);
}

}  // namespace tessarin::tools::edit
