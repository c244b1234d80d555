/*
 * Maps a language to a shared extractor object and gives the extractors common tools for lines,
 * key paths, symbols and failures. An extractor fills an ExtractionContext with its text, the
 * result of line_starts and a target vector, then builds names with child_key_path and
 * element_key_path and hands each to push_key_symbol. That call turns byte offsets into lines
 * through line_of, so the line starts must be in place before the first symbol is pushed.
 */
#include "parsing/config_extractors/mod.h"

#include <algorithm>

#include "common/text.h"

namespace tessarin::parsing::config_extractors {
namespace {

// The function is a template argument, so each format gets its own stateless type, and one const
// object can serve every caller.
template <ConfigExtraction (*Extract)(std::string_view), EditSafety Safety>
class Extractor final : public ConfigExtractor {
 public:
  ConfigExtraction extract(std::string_view content) const override { return Extract(content); }
  EditSafety edit_support() const override { return Safety; }
};

const Extractor<extract_json_symbols, EditSafety::TextEditSafe> kJson;
const Extractor<extract_toml_symbols, EditSafety::StructuralEditSafe> kToml;
const Extractor<extract_yaml_symbols, EditSafety::TextEditSafe> kYaml;
const Extractor<extract_markdown_symbols, EditSafety::TextEditSafe> kMarkdown;
const Extractor<extract_env_symbols, EditSafety::StructuralEditSafe> kEnv;

}  // namespace

std::optional<std::string_view> edit_safety_label(EditSafety safety) {
  switch (safety) {
    case EditSafety::IndexOnly: return "index-only";
    case EditSafety::TextEditSafe: return "text-edit-safe";
    case EditSafety::StructuralEditSafe: return "structural-edit-safe";
    case EditSafety::Unrestricted: return std::nullopt;
  }
  // Reached only by a value cast from outside the four enumerators.
  return std::nullopt;
}

// The cases are raw LanguageId values and must stay in step with that enum. The result points to a
// static object, so callers must not delete it.
const ConfigExtractor* config_extractor_for(LanguageId language) {
  switch (static_cast<std::uint8_t>(language)) {
    case 16: return &kJson;
    case 17: return &kToml;
    case 18: return &kYaml;
    case 19: return &kMarkdown;
    case 20: return &kEnv;
    default: return nullptr;
  }
}

// Offset 0 is always present, so empty text still has one line. A final '\n' adds a start equal to
// the text's size: "a\n" gives {0, 2}.
LineStarts line_starts(std::string_view text) {
  LineStarts starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return starts;
}

std::size_t byte_order_mark_length(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

std::uint32_t line_of(const LineStarts& starts, std::uint32_t offset) {
  if (starts.empty()) return 0;
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  std::size_t index = static_cast<std::size_t>(it - starts.begin());
  return index == 0 ? 0 : static_cast<std::uint32_t>(index - 1);
}

// Keeps a key's own dots and brackets apart from the path's separators. '~' is escaped too, so
// "a.b" becomes "a~1b" while a literal "a~1b" becomes "a~01b".
std::string escape_key_segment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    switch (c) {
      case '~': out += "~0"; break;
      case '.': out += "~1"; break;
      case '[': out += "~2"; break;
      case ']': out += "~3"; break;
      default: out += c;
    }
  }
  return out;
}

void cap_key_path(std::string& text) {
  if (text.size() <= kMaxKeyPathBytes) return;
  // If the first byte dropped is a UTF-8 continuation byte, the cut moves back to its lead byte,
  // so no character is split.
  std::size_t cut = kMaxKeyPathBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
}

// The parent must already be escaped, as only the key is escaped here.
std::string child_key_path(std::string_view parent, std::string_view key) {
  std::string out(parent);
  if (!parent.empty()) out += '.';
  out += escape_key_segment(key);
  cap_key_path(out);
  return out;
}

std::string element_key_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  out += '[';
  out += std::to_string(index);
  out += ']';
  cap_key_path(out);
  return out;
}

void push_key_symbol(ExtractionContext& ctx, std::string name, std::uint32_t depth, std::uint32_t byte_start,
                     std::uint32_t byte_end) {
  SymbolRecord rec;
  rec.name = std::move(name);
  rec.kind = SymbolKind::Key;
  rec.depth = depth;
  rec.sort_order = ctx.next_sort_order++;
  rec.byte_start = byte_start;
  rec.byte_end = byte_end;
  rec.line_start = line_of(ctx.starts, byte_start);
  std::uint32_t last = std::max(byte_start, byte_end == 0 ? 0u : byte_end - 1);
  rec.line_end = line_of(ctx.starts, last);
  rec.item_range = {byte_start, byte_end};
  ctx.symbols->push_back(std::move(rec));
}

namespace {

// Offset just after the string whose opening quote is at `open`, or the text's length.
std::size_t skip_json_string(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so \" does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

// Expects the offset of the value's first byte and returns the offset just past the value, or the
// text's length if it is unclosed.
std::size_t json_value_end(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  char c = text[offset];
  if (c == '"') return skip_json_string(text, offset);
  if (c == '[' || c == '{') {
    char close = c == '[' ? ']' : '}';
    std::size_t depth = 0;
    std::size_t i = offset;
    while (i < text.size()) {
      char b = text[i];
      if (b == '"') {
        i = skip_json_string(text, i);
        continue;
      }
      // Counting only the opening bracket's own kind is enough to find its partner: "[1,[2]]"
      // reaches depth 2, then returns 7. The first pass counts the opener itself, so depth cannot
      // underflow.
      if (b == c) {
        ++depth;
      } else if (b == close) {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  for (std::size_t i = offset; i < text.size(); ++i) {
    switch (text[i]) {
      case '\t': case '\n': case '\r': case ' ': case ',': case ']': case '}':
        return i;
      default:
        break;
    }
  }
  return text.size();
}

ConfigExtraction failed_extraction(std::string source, std::string message) {
  ConfigExtraction out;
  out.outcome = ConfigOutcome::Failed;
  out.diagnostic.source = std::move(source);
  out.diagnostic.message = std::move(message);
  out.diagnostic.fallback_used = false;
  return out;
}

std::string describe_invalid_utf8(std::string_view text) {
  std::size_t i = text::valid_utf8_prefix(text);
  if (i >= text.size()) return "valid utf-8";
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    // E0 and F0 raise the lower bound to reject overlong forms; ED excludes surrogates and F4
    // excludes values above U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  // Counts the lead byte plus the continuations accepted before the break: E2 82 41 reports 2
  // bytes, whereas text ending after E2 82 is reported as incomplete. A byte that cannot lead a
  // sequence counts as 1.
  std::size_t bad = 1;
  if (width != 0) {
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= text.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      auto c = static_cast<unsigned char>(text[i + k]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      bad = k + 1;
    }
  }
  return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
}

}  // namespace tessarin::parsing::config_extractors
