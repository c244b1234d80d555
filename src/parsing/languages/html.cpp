/*
 * Extracts symbols from HTML, including Angular templates, with an explicit stack in place of
 * recursion. Elements yield symbols for their tags and `#name` attributes, and text nodes are read
 * line by line for control blocks and `@let` declarations. Every symbol is first checked against
 * the caller's set of byte ranges, so a range already in that set is not recorded again. Depth
 * grows by one below each element.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/text.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing {
namespace {

// Ceiling for text offsets: they are added in 64 bits and clamped to this, so a large sum cannot
// wrap round to a small position.
constexpr std::uint32_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

std::vector<TSNode> children_of(TSNode node) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

bool is_tag(TSNode node) {
  std::string_view kind = node_kind(node);
  return kind == "start_tag" || kind == "self_closing_tag";
}

// Both tests and marks: `insert` reports true only when the exact pair was absent. Call it just
// before recording, since a second call for the same range returns false.
bool first_sighting(SeenRanges& seen, std::uint32_t start, std::uint32_t end) {
  return seen.insert({start, end}).second;
}

void push_node_symbol(TSNode node, std::string name, SymbolKind kind, std::uint32_t depth,
                      std::string_view text, std::uint32_t& sort_order,
                      std::vector<SymbolRecord>& symbols, SeenRanges& seen) {
  // The range alone is the key, so a second symbol with the same start and end is dropped even if
  // its name or kind differs.
  if (!first_sighting(seen, ts_node_start_byte(node), ts_node_end_byte(node))) return;
  ExtractContext ctx{text, sort_order, symbols, kNoDocComments};
  push_symbol_with_docs(node, std::move(name), kind, depth, ctx);
}

std::optional<std::string> tag_name(TSNode element, std::string_view text) {
  for (TSNode child : children_of(element)) {
    if (!is_tag(child)) continue;
    for (TSNode part : children_of(child)) {
      // Returns at the first tag name found, so in an element with a start tag the content and the
      // end tag play no part.
      if (node_kind(part) == "tag_name") return node_text_utf8(part, text);
    }
  }
  return std::nullopt;
}

void extract_element(TSNode node, std::string_view text, std::uint32_t depth,
                     std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                     SeenRanges& seen) {
  // Below the top level only custom elements (a '-' in the tag) are symbols.
  auto tag = tag_name(node, text);
  // At depth 0 a `div` is recorded; deeper down it is not, while `app-menu` is recorded at any
  // depth.
  if (tag && (depth == 0 || tag->find('-') != std::string::npos)) {
    push_node_symbol(node, std::move(*tag), SymbolKind::Other, depth, text, sort_order, symbols,
                     seen);
  }
  // Angular template reference variables: '#name' attributes.
  for (TSNode child : children_of(node)) {
    if (!is_tag(child)) continue;
    for (TSNode attribute : children_of(child)) {
      if (node_kind(attribute) != "attribute") continue;
      for (TSNode part : children_of(attribute)) {
        if (node_kind(part) != "attribute_name") continue;
        std::string name = node_text_utf8(part, text);
        // The size test rejects a bare `#`, which would leave an empty name; `#box` is recorded as
        // `box`.
        if (name.size() < 2 || name[0] != '#') continue;
        // The symbol spans the whole attribute, value included, and has the depth of its element,
        // whether or not the element was itself recorded.
        push_node_symbol(attribute, name.substr(1), SymbolKind::Variable, depth, text, sort_order,
                         symbols, seen);
      }
    }
  }
}

bool is_let_name_char(char32_t cp) {
  if (cp == '$' || cp == '_') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_leading(std::string_view s) {
  auto trimmed = text::trim(s);
  // Leaves early because the pointer subtraction below needs a trimmed view that still points into
  // `s`.
  if (trimmed.empty()) return {};
  // Only leading white space is dropped. Trailing space has to stay, since the caller tests the
  // character after a keyword: a line holding just `@if ` matches through its final space.
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// The symbol a line of Angular template text declares, if any.
std::optional<std::pair<std::string, SymbolKind>> classify_template_line(std::string_view line) {
  std::string_view t = trim_leading(line);
  for (std::string_view keyword : {"@if", "@for", "@switch", "@defer"}) {
    // A keyword that ends the line is passed over, which also keeps the index below in range.
    if (t.substr(0, keyword.size()) != keyword || t.size() == keyword.size()) continue;
    char next = t[keyword.size()];
    // The next character must end the keyword, so `@for (` matches but `@format` does not.
    if (next == '{' || next == ' ' || next == '(') {
      return std::make_pair(std::string(keyword), SymbolKind::Module);
    }
  }
  constexpr std::string_view kLet = "@let ";
  if (t.substr(0, kLet.size()) == kLet) {
    std::string_view rest = t.substr(kLet.size());
    std::int32_t i = 0;
    // `U8_NEXT` is given signed 32-bit positions here, so the length is capped to fit.
    std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX));
    std::int32_t name_end = 0;
    while (i < len) {
      UChar32 cp;
      // Moves `i` past one whole code point and sets `cp` negative on malformed UTF-8, which ends
      // the name.
      U8_NEXT(rest.data(), i, len, cp);
      if (cp < 0 || !is_let_name_char(static_cast<char32_t>(cp))) break;
      // Updated only after a character is accepted, so the cut falls between code points. For
      // `@let total = 3;` the loop stops at the space after `total` with `name_end` at 5.
      name_end = i;
    }
    if (name_end > 0) {
      return std::make_pair(std::string(rest.substr(0, static_cast<std::size_t>(name_end))),
                            SymbolKind::Variable);
    }
  }
  return std::nullopt;
}

void extract_text(TSNode node, std::string_view text, std::uint32_t depth,
                  std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                  SeenRanges& seen) {
  std::string_view body = node_text(node, text);
  std::uint64_t node_start = ts_node_start_byte(node);
  std::uint32_t row = ts_node_start_point(node).row;
  std::uint64_t offset = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t newline = body.find('\n', pos);
    std::string_view line = body.substr(pos, newline == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : newline - pos);
    if (auto found = classify_template_line(line)) {
      // With the node at byte 100 and the text `a`, newline, `@if (x) {`, the second line has
      // offset 2 and length 9, so its range is 102 to 111. Indentation counts as part of the
      // range.
      auto start = static_cast<std::uint32_t>(std::min<std::uint64_t>(node_start + offset, kMaxOffset));
      auto end = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{start} + line.size(), kMaxOffset));
      if (first_sighting(seen, start, end)) {
        SymbolRecord rec;
        rec.name = std::move(found->first);
        rec.kind = found->second;
        rec.depth = depth;
        rec.sort_order = sort_order++;
        rec.byte_start = start;
        rec.byte_end = end;
        rec.line_start = row;
        rec.line_end = row;
        rec.item_range = ByteRange{start, end};
        symbols.push_back(std::move(rec));
      }
    }
    // Tested after the line is handled, so a last line without a newline is still read.
    if (newline == std::string_view::npos) break;
    // The extra 1 is the newline, which `line` leaves out; `offset`, `pos` and `row` must advance
    // together.
    offset = std::min<std::uint64_t>(offset + line.size() + 1, kMaxOffset);
    pos = newline + 1;
    ++row;
  }
}

}  // namespace

// Iterative, in the order the recursive reading gives: a node's own
// symbols, then each child's subtree in turn. Every child walk counts as one
// nested walk against the thread's guard, as walk_child_nodes does, but
// holds no stack frame: a sanitizer build's frames overflow a 4 MiB
// indexing thread long before the guard's limit.
void extract_html_symbols(TSNode node, std::string_view text, std::uint32_t depth,
                          std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                          SeenRanges& seen_ranges) {
  struct Pending {
    TSNode node;
    std::uint32_t depth;
    std::uint32_t walks;  // nested walks in progress around this node
  };
  // Starts from the walks already active on this thread, so a call made from inside another walk
  // does not get a fresh allowance.
  std::vector<Pending> pending{{node, depth, WalkGuard::active()}};
  while (!pending.empty()) {
    // Copied out before the pop, because later pushes may reallocate the vector.
    Pending p = pending.back();
    pending.pop_back();
    std::string_view kind = node_kind(p.node);
    std::uint32_t child_depth = p.depth;
    if (kind == "element") {
      extract_element(p.node, text, p.depth, sort_order, symbols, seen_ranges);
      child_depth = p.depth + 1;
    } else if (kind == "text") {
      extract_text(p.node, text, p.depth, sort_order, symbols, seen_ranges);
      // A text node's children are not visited.
      continue;
    }
    // The child walk; at the guard's limit it visits nothing.
    if (p.walks >= WalkGuard::kMaxNestedWalks) continue;
    std::vector<TSNode> children = children_of(p.node);
    // Pushed last to first, so the first child is popped next and its whole subtree is finished
    // before its sibling. `sort_order` depends on this order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      pending.push_back({*it, child_depth, p.walks + 1});
    }
  }
}

}  // namespace tessarin::parsing
