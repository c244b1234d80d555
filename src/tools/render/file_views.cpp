/*
 * Renders parts of an indexed file as text: line ranges, windows around a line, match or symbol,
 * and numbered chunks. The file entry point picks one view from the options, the view works out a
 * 1-based inclusive line range, and a shared renderer walks those lines. Text is stored only up to
 * `keep` bytes while the full length goes on being counted, which lets the capping step report the
 * true size of an answer it never held whole. Problems such as an out-of-range request come back
 * as ordinary view text. The rest answers for missing files and symbols.
 */
#include "tools/render/file_views.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/search/path_lookup.h"
#include "tools/render/budget.h"
#include "tools/render/chars.h"
#include "tools/render/missing_symbol.h"

namespace tessarin::tools::render {
namespace {

// Lines are cut from the raw bytes and each is decoded only when it is
// shown: a line feed never lies inside a replaced sequence, so they are the
// lines of the decoded text.

// Takes the lines of a text as split_lines cuts them, one at a time, keeping
// none: a line feed ends a line and a carriage return before it is dropped.
struct LineCursor {
  std::string_view text;
  // Byte offset of the next line's start; it equals the text's size once the last line is taken.
  std::size_t pos = 0;

  // The next line; past the end of the text an empty one.
  std::string_view take() {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return goes only when a line feed follows it; a last line without a line feed
    // keeps its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return line;
  }
};

// The number of lines split_lines finds in the text.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A final line feed ends the last line and opens no new one: "a\nb" and "a\nb\n" both have 2
  // lines.
  return feeds + (text.back() != '\n' ? 1 : 0);
}

// The text from the start of line `line` (1-based, inside the text) on.
std::string_view from_line(std::string_view text, std::uint64_t line) {
  // The line must exist. For a line past the end, find would return npos, and npos + 1 wraps to 0,
  // which sends the search back to the start of the text.
  std::size_t pos = 0;
  for (std::uint64_t n = 1; n < line; ++n) pos = text.find('\n', pos) + 1;
  return text.substr(pos);
}

// `size` grows by the whole piece even when little or none of it is stored, so it stays the true
// length of the view. The cut is by bytes and may fall inside a UTF-8 sequence.
void append_within(BoundedView& view, std::string_view piece, std::size_t keep) {
  view.size += piece.size();
  if (view.text.size() < keep) view.text.append(piece.substr(0, keep - view.text.size()));
}

// Lines first..last (1-based) joined with "\n"; `from` starts at line first
// and holds them all. A line is decoded only while it is kept, and counted
// otherwise, so a view past `keep` costs no memory per line.
BoundedView render_span(std::string_view from, std::uint64_t first, std::uint64_t last, bool numbered, std::size_t keep) {
  BoundedView view;
  // A reservation estimate only: 12 bytes a line for number, ": " and line feed, never above
  // `keep`. The subtraction is unsigned, so callers have to pass first <= last.
  view.text.reserve(std::min<std::uint64_t>(keep, from.size() + (last - first + 1) * (numbered ? 12 : 1)));
  LineCursor lines{from};
  for (std::uint64_t n = first; n <= last; ++n) {
    std::string_view line = lines.take();
    if (n > first) append_within(view, "\n", keep);
    if (numbered) {
      // Room enough for the 20 digits of the largest 64-bit number.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, n);
      append_within(view, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), keep);
      append_within(view, ": ", keep);
    }
    if (text::is_valid_utf8(line)) {
      append_within(view, line, keep);
    } else {
      // Replacing invalid bytes can change the line's length, so it is the decoded text that is
      // counted, not the raw bytes.
      append_within(view, text::decode_utf8_lossy(line), keep);
    }
  }
  return view;
}

BoundedView whole(std::string text) {
  BoundedView view;
  // Measured before the move, after which `text` no longer holds a dependable length.
  view.size = text.size();
  view.text = std::move(text);
  return view;
}

// Lines center-context..center+context inside the text, numbered; `total`
// is the text's line count.
BoundedView text_line_window(std::string_view text, std::uint64_t total, std::uint64_t center, std::uint64_t context,
                             std::size_t keep) {
  if (total == 0) return {};
  center = std::max<std::uint64_t>(center, 1);
  std::uint64_t first = center > context ? std::max<std::uint64_t>(1, center - context) : 1;
  std::uint64_t last = std::min<std::uint64_t>(total, center + context);
  // Happens when the center lies so far past the end that even its context misses the text.
  if (last < first) return {};
  return render_span(from_line(text, first), first, last, true, keep);
}

// Needs `chunk_index` to be set, which the caller has checked; a missing `max_lines` is answered
// with an error text.
BoundedView chunk_view(std::string_view path, std::string_view text, const FileViewOptions& o, std::size_t keep) {
  if (!o.max_lines) return whole(fmt::format("{} [error: chunked read requires max_lines parameter]", path));
  // Both values are widened from 32 to 64 bits, so the product i * m below cannot overflow.
  std::uint64_t i = *o.chunk_index, m = *o.max_lines, total = count_lines(text);
  std::uint64_t chunks = (i == 0 || m == 0) ? 0 : (total + m - 1) / m;
  if (chunks == 0 || i > chunks) return whole(fmt::format("Chunk {} out of range for {} ({} chunks)", i, path, chunks));
  std::uint64_t first = (i - 1) * m + 1;
  std::uint64_t last = std::min(total, i * m);
  BoundedView out = whole(fmt::format("{} [chunk {}/{}, lines {}-{}]\n", path, i, chunks, first, last));
  BoundedView body = render_span(from_line(text, first), first, last, true, keep);
  // The header is not counted against `keep`, so the joined text may exceed it by the header's
  // length; the two sizes still add up to the full view.
  out.text += body.text;
  out.size += body.size;
  return out;
}

// Collects the 1-based numbers of all matching lines, then shows a window around the chosen one.
// All lines are scanned even when the first match is wanted, because the failure text lists each
// hit.
BoundedView match_view(std::string_view path, std::string_view text, const FileViewOptions& o, std::size_t keep) {
  const std::string& needle = *o.around_match;
  std::string lowered = text::to_lower(needle);
  bool ascii_needle = is_ascii(lowered);
  std::vector<std::uint64_t> hits;
  const std::uint64_t total = count_lines(text);
  LineCursor lines{text};
  for (std::uint64_t i = 0; i < total; ++i) {
    std::string_view line = lines.take();
    // The folded ASCII search is used only when needle and line are both ASCII; otherwise the
    // whole line is lowercased and searched.
    bool found = ascii_needle && is_ascii(line) ? ascii_contains_folded(line, lowered)
                                                : text::to_lower(line).find(lowered) != std::string::npos;
    if (found) hits.push_back(i + 1);
  }
  if (hits.empty()) return whole(fmt::format("No matches for '{}' in {}", needle, path));
  std::uint64_t k = o.match_occurrence.value_or(1);
  // Occurrence 0 is taken as 1, which keeps the index pick - 1 inside the list. Several matches on
  // one line count as one occurrence.
  std::uint64_t pick = std::max<std::uint64_t>(k, 1);
  if (pick <= hits.size()) return text_line_window(text, total, hits[pick - 1], o.context_lines.value_or(2), keep);
  return whole(fmt::format("Match occurrence {} for '{}' not found in {}; {} match(es) available at lines {}", k, needle,
                           path, hits.size(), fmt::join(hits, ", ")));
}

std::string ambiguity_text(std::string_view name, std::string_view path,
                           const std::vector<const parsing::SymbolRecord*>& candidates) {
  return fmt::format("Ambiguous symbol selector for {} in {}; pass `symbol_line` to disambiguate. Candidates: {}", name,
                     path, fmt::join(collect_candidate_lines(candidates), ", "));
}

// Narrows the file's symbols by exact name, then by start line if one is given, and renders only
// when a single candidate is left. Otherwise the answer explains what is missing or lists the
// candidate lines.
BoundedView symbol_view(std::string_view path, const live_index::IndexedFile& file, const FileViewOptions& o,
                        std::size_t keep) {
  const std::string& name = *o.around_symbol;
  std::vector<const parsing::SymbolRecord*> candidates;
  for (const auto& s : file.symbols)
    if (s.name == name) candidates.push_back(&s);
  if (candidates.empty()) return whole(explain_missing_symbol_in_file(path, file.symbols, name));
  if (o.symbol_line) {
    std::erase_if(candidates, [&](const parsing::SymbolRecord* s) {
      // Stored lines are 0-based and the option is 1-based; widening first keeps the + 1 from
      // wrapping.
      return std::uint64_t{s->line_start} + 1 != std::uint64_t{*o.symbol_line};
    });
    if (candidates.empty()) return whole(fmt::format("Symbol not found in {}: {} at line {}", path, name, *o.symbol_line));
  }
  if (candidates.size() > 1) return whole(ambiguity_text(name, path, candidates));
  const parsing::SymbolRecord& target = *candidates.front();
  const std::uint64_t total = count_lines(file.content);
  if (total == 0) return {};
  // The largest 32-bit value is left as it is instead of growing past the 32-bit range.
  auto plus_one = [](std::uint32_t v) -> std::uint64_t { return v == UINT32_MAX ? v : std::uint64_t{v} + 1; };
  std::uint64_t s = plus_one(target.line_start), e = plus_one(target.line_end);
  std::uint64_t c = o.context_lines.value_or(0);
  std::uint64_t first = s > c ? std::max<std::uint64_t>(1, s - c) : 1;
  std::uint64_t last = std::min<std::uint64_t>(total, e + c);
  if (last < first) return {};
  std::uint64_t n = last - first + 1;
  if (o.max_lines && *o.max_lines != 0 && n > *o.max_lines) {
    std::uint64_t span = e < s ? 1 : e - s + 1;
    BoundedView out = render_span(from_line(file.content, first), first, first + *o.max_lines - 1, true, keep);
    std::string tail = fmt::format("\n[truncated] Truncated at ~{} lines. Range is {} lines (symbol {} + {} ctx/side), showing first {}.",
                       *o.max_lines, n, span, c, *o.max_lines);
    // Goes through the bounded append so that its length is counted even when `keep` is already
    // used up.
    append_within(out, tail, keep);
    return out;
  }
  return render_span(from_line(file.content, first), first, last, true, keep);
}

// The file name of a path: its last component, when it has one.
std::optional<std::string_view> file_name_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" gives "b", while "/" leaves nothing and gives
  // none.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string_view stem_of(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  // A leading dot is no extension mark: ".gitignore" stays whole, and "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

}  // namespace

std::vector<std::uint64_t> collect_candidate_lines(const std::vector<const parsing::SymbolRecord*>& symbols) {
  std::vector<std::uint64_t> out;
  for (const auto* s : symbols) out.push_back(std::uint64_t{s->line_start} + 1);
  // Sorting has to come first, since std::unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// `start_line` is checked against the file's length even when `around_line` is set, and after that
// `around_line` takes precedence over the range. A range that is merely too long is cut at the
// last line, while one that starts past the end is an error.
BoundedView render_line_range_within(std::string_view path, std::string_view text, const FileViewOptions& o,
                                     std::size_t keep) {
  std::uint64_t total = count_lines(text);
  if (o.start_line) {
    std::uint64_t start = std::max<std::uint32_t>(*o.start_line, 1);
    if (start > total) {
      return whole(fmt::format("{} [error: requested range (lines {}-{}) exceeds file length ({} lines)]", path, start,
                               o.end_line ? std::uint64_t{*o.end_line} : start, total));
    }
  }
  if (o.around_line) {
    std::uint64_t around = std::max<std::uint32_t>(*o.around_line, 1);
    if (around > total) {
      return whole(fmt::format("{} [error: around_line={} exceeds file length ({} lines)]", path, around, total));
    }
    return text_line_window(text, total, around, o.context_lines.value_or(2), keep);
  }
  bool ranged = o.start_line || o.end_line;
  // With no numbers, header or range the text is passed on without line splitting, so carriage
  // returns and the final line feed survive. The line renderer drops both.
  if (!o.show_line_numbers && !o.header && !ranged) {
    if (!text::is_valid_utf8(text)) {
      BoundedView view = whole(text::decode_utf8_lossy(text));
      if (view.text.size() > keep) view.text.resize(keep);
      return view;
    }
    BoundedView view;
    view.text.assign(text.substr(0, keep));
    view.size = text.size();
    return view;
  }
  std::uint64_t first = std::max<std::uint32_t>(o.start_line.value_or(1), 1);
  std::uint64_t last = std::min<std::uint64_t>(o.end_line ? std::uint64_t{*o.end_line} : total, total);
  // False for an end before the start, such as 5 to 3, and for an empty file, where last is 0. The
  // test also guards from_line and render_span, which need an existing, ordered range.
  bool selected = first <= last;
  BoundedView body = selected ? render_span(from_line(text, first), first, last, o.show_line_numbers, keep) : BoundedView{};
  if (!o.header) return body;
  BoundedView out = whole(std::string(path));
  if (ranged) out.text += selected ? fmt::format(" [lines {}-{}]", first, last) : std::string(" [lines empty]");
  // Set again because the range suffix was added after whole() had measured the path.
  out.size = out.text.size();
  // An empty body adds no line feed after the header.
  if (body.size == 0) return out;
  out.text += '\n';
  out.text += body.text;
  out.size += 1 + body.size;
  return out;
}

std::string render_line_range(std::string_view path, std::string_view text, const FileViewOptions& options) {
  return render_line_range_within(path, text, options, SIZE_MAX).text;
}

// When several selectors are set, the chunk wins, then the symbol, then the match, and the line
// options come last. A null file gives an empty view.
BoundedView render_file_content_within(const std::shared_ptr<const live_index::IndexedFile>& file,
                                       const FileViewOptions& options, std::size_t keep) {
  if (!file) return {};
  const std::string& path = file->relative_path;
  if (options.chunk_index) return chunk_view(path, file->content, options, keep);
  if (options.around_symbol) return symbol_view(path, *file, options, keep);
  if (options.around_match) return match_view(path, file->content, options, keep);
  return render_line_range_within(path, file->content, options, keep);
}

std::string render_file_content(const std::shared_ptr<const live_index::IndexedFile>& file, FileViewOptions options) {
  return render_file_content_within(file, options, SIZE_MAX).text;
}

std::string cap_file_content_output(std::string text) {
  return cap_file_content_output({}, whole(std::move(text)));
}

std::string cap_file_content_output(std::string_view head, BoundedView view) {
  // Uses the view's full length, not the stored text's. If the sum fits the cap, the view is
  // shorter than the bytes callers must keep, so `text` is complete and can be returned as it is.
  std::uint64_t n = head.size() + view.size;
  std::string text(head);
  text += view.text;
  if (n <= kFileContentCapBytes) return text;
  std::string notice = format_truncation_notice(
      15000, fmt::format("Original output is ~{} tokens ({} bytes), exceeding 60000-byte cap. Use chunk_index + "
                         "max_lines, around_line, around_match, or around_symbol to read a smaller window.",
                         estimate_tokens(n), n));
  // The notice's length is taken off the cap before cutting, so that body and notice together stay
  // within it.
  text.resize(line_boundary_cut_length(text, kFileContentCapBytes - notice.size()));
  text += notice;
  return text;
}

// Looks the file name up first and returns up to five hits. Only when there are none does it
// search for the requested stem inside the stems of all indexed paths, ignoring ASCII case:
// "src/Loader.cpp" can then suggest "io/file_loader.cpp".
std::vector<std::string> suggest_similar_paths(const live_index::LiveIndex& index, std::string_view requested) {
  auto file_name = file_name_of(requested);
  std::string_view name = file_name && text::is_valid_utf8(*file_name) ? *file_name : requested;
  std::vector<std::string> out;
  for (std::string_view p : live_index::search::lookup_paths_by_name(index, name)) {
    if (out.size() == 5) break;
    out.emplace_back(p);
  }
  if (!out.empty()) return out;
  std::string_view query = name;
  if (file_name) {
    std::string_view stem = stem_of(*file_name);
    if (text::is_valid_utf8(stem)) query = stem;
  }
  // One or two bytes would occur in a great many stems, so such a query gets no suggestions.
  if (query.size() < 3) return out;
  std::string lowered = ascii_lowered(query);
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>&) {
    // The callback cannot end the walk, so once five paths are found the remaining calls return at
    // once.
    if (out.size() == 5) return;
    auto fname = file_name_of(path);
    if (!fname) return;
    std::string_view stem = stem_of(*fname);
    if (!text::is_valid_utf8(stem)) return;
    if (ascii_lowered(stem).find(lowered) != std::string::npos) out.push_back(path);
  });
  return out;
}

std::string format_file_not_found(std::string_view requested, const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return fmt::format("File not found: {}. Use search_files to find the correct path.", requested);
  // Views into the caller's strings, used only within this call; the min keeps the end iterator
  // inside a shorter list.
  std::vector<std::string_view> first(suggestions.begin(), suggestions.begin() + std::min<std::size_t>(5, suggestions.size()));
  return fmt::format("File not found: {}. Did you mean: {}?", requested, fmt::join(first, ", "));
}

std::string explain_missing_symbol_in_file(std::string_view path, const std::vector<parsing::SymbolRecord>& symbols,
                                           std::string_view name) {
  std::vector<std::string> names;
  names.reserve(symbols.size());
  for (const auto& s : symbols) names.push_back(s.name);
  return format_symbol_not_in_file(path, names, name);
}

void record_file_body_served(SessionInventory& inventory, std::string_view path, std::uint32_t tokens) {
  inventory.record_file_body_served(path, tokens);
}

}  // namespace tessarin::tools::render
