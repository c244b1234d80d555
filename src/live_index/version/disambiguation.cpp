#include "live_index/version/disambiguation.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/importers.h"

namespace tessarin::live_index {
namespace {

using parsing::SymbolKind;
using parsing::SymbolRecord;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Length of the white-space code point at s[i], or 0 when there is none
// (invalid bytes count as ordinary text).
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  const std::string_view piece = s.substr(i, n);
  if (n > 1 && !text::is_valid_utf8(piece)) return 0;
  char32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
  return text::is_unicode_whitespace(cp) ? n : 0;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at, std::string::npos);
  return out;
}

bool selector_prefix_matches(std::string_view symbol, std::string_view name) {
  if (!symbol.starts_with(name)) return false;
  if (symbol.size() == name.size()) return true;
  return std::string_view("\t\n (),{").find(symbol[name.size()]) != std::string_view::npos;
}

class Resolver {
 public:
  Resolver(std::span<const SymbolRecord> symbols, std::optional<std::string_view> kind,
           std::optional<std::uint32_t> line)
      : symbols_(symbols), kind_(kind), line_(line) {}

  // Runs one stage; true when it kept at least one candidate (which then decides).
  template <typename NameTest>
  bool stage(NameTest&& test) {
    kept_.clear();
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const SymbolRecord& s = symbols_[i];
      if (kind_ && !ascii_iequal(parsing::symbol_kind_word(s.kind), *kind_)) continue;
      if (line_ && std::uint64_t{s.line_start} + 1 != std::uint64_t{*line_}) continue;
      if (test(i)) kept_.push_back(i);
    }
    return !kept_.empty();
  }

  const std::string& normalized(std::size_t i) {
    if (normalized_.empty()) normalized_.resize(symbols_.size());
    if (!normalized_[i]) normalized_[i] = normalize_symbol_name(symbols_[i].name);
    return *normalized_[i];
  }

  SymbolResolution decide() const {
    SymbolResolution out;
    auto found = [&](std::size_t i) {
      out.outcome = SymbolResolution::Outcome::Found;
      out.symbol = &symbols_[i];
      out.position = i;
      return out;
    };
    if (kept_.size() == 1) return found(kept_.front());
    if (!kind_) {
      int best = std::numeric_limits<int>::max();
      std::size_t count = 0, at = 0;
      for (std::size_t i : kept_) {
        const int p = symbol_kind_priority(symbols_[i].kind);
        if (p < best) {
          best = p;
          count = 1;
          at = i;
        } else if (p == best) {
          ++count;
        }
      }
      if (count == 1) return found(at);
    }
    out.outcome = SymbolResolution::Outcome::Ambiguous;
    for (std::size_t i : kept_) out.candidate_lines.push_back(symbols_[i].line_start);
    return out;
  }

 private:
  std::span<const SymbolRecord> symbols_;
  std::optional<std::string_view> kind_;
  std::optional<std::uint32_t> line_;
  std::vector<std::size_t> kept_;
  std::vector<std::optional<std::string>> normalized_;
};

}  // namespace

int symbol_kind_priority(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Class:
    case SymbolKind::Struct:
    case SymbolKind::Enum:
    case SymbolKind::Interface:
    case SymbolKind::Trait: return 1;
    case SymbolKind::Module: return 2;
    case SymbolKind::Function:
    case SymbolKind::Method:
    case SymbolKind::Impl: return 3;
    default: return 4;
  }
}

std::string normalize_symbol_name(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = whitespace_at(text, i)) {
      pending_space = !joined.empty();
      i += n;
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(text[i++]);
  }
  // " <" too, or "List < T >" would keep a space and never meet "List<T>".
  joined = replace_all(std::move(joined), " <", "<");
  joined = replace_all(std::move(joined), "< ", "<");
  joined = replace_all(std::move(joined), " >", ">");
  joined = replace_all(std::move(joined), " ,", ",");
  return replace_all(std::move(joined), ", ", ",");
}

std::string format_symbol_selector(std::string_view name, std::optional<std::string_view> kind,
                                   std::optional<std::uint32_t> symbol_line) {
  if (kind && symbol_line) return fmt::format("{} {} at line {}", *kind, name, *symbol_line);
  if (symbol_line) return fmt::format("{} at line {}", name, *symbol_line);
  if (kind) return fmt::format("{} {}", *kind, name);
  return std::string(name);
}

SymbolResolution resolve_symbol_selector(std::span<const SymbolRecord> symbols, std::string_view name,
                                         std::optional<std::string_view> kind,
                                         std::optional<std::uint32_t> symbol_line) {
  Resolver r(symbols, kind, symbol_line);
  if (r.stage([&](std::size_t i) { return symbols[i].name == name; })) return r.decide();

  const std::string normal = normalize_symbol_name(name);
  if (normal != name && r.stage([&](std::size_t i) { return r.normalized(i) == normal; })) return r.decide();
  const std::string impl = "impl " + normal;
  if (r.stage([&](std::size_t i) { return r.normalized(i) == impl; })) return r.decide();

  std::optional<std::string_view> last;
  if (std::size_t at = name.rfind("::"); at != std::string_view::npos) {
    last = name.substr(at + 2);
  } else if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    last = name.substr(dot + 1);
  }
  if (last && r.stage([&](std::size_t i) { return symbols[i].name == *last; })) return r.decide();

  if (!name.empty() && (name[0] == '#' || name[0] == '.' || name[0] == '@') &&
      r.stage([&](std::size_t i) { return selector_prefix_matches(symbols[i].name, name); })) {
    return r.decide();
  }

  constexpr std::string_view kExtension = "extension ";
  if (name.size() >= kExtension.size() && name.starts_with(kExtension)) {
    std::string_view extended = name.substr(kExtension.size());
    extended = text::trim(extended.substr(0, extended.find(':')));
    if (r.stage([&](std::size_t i) { return symbols[i].name == extended; })) return r.decide();
  }
  return {};
}

std::variant<std::vector<ReferenceHit>, std::string> resolve_selector_in_file(
    const LiveIndex& index, const std::string& path, std::string_view name, std::optional<std::string_view> kind,
    std::optional<std::uint32_t> symbol_line, ReferenceKindFilter kind_filter, std::uint64_t* ambiguous) {
  const IndexedFile* file = index.file(path);
  if (file == nullptr) return fmt::format("File not found: {}", path);
  const SymbolResolution r = resolve_symbol_selector(file->symbols, name, kind, symbol_line);
  switch (r.outcome) {
    case SymbolResolution::Outcome::Found:
      return collect_definition_references(index, path, *file, *r.symbol, kind_filter,
                                           find_file_importers(index, path), ambiguous);
    case SymbolResolution::Outcome::NotFound:
      return fmt::format("Symbol not found in {}: {}", path, format_symbol_selector(name, kind, symbol_line));
    case SymbolResolution::Outcome::Ambiguous: break;
  }
  std::string lines;
  for (std::uint32_t line : r.candidate_lines) {
    if (!lines.empty()) lines += ", ";
    lines += std::to_string(std::uint64_t{line} + 1);
  }
  return fmt::format("Ambiguous symbol selector for {} in {}; pass `symbol_line` to disambiguate. Candidates: {}", name,
                     path, lines);
}

}  // namespace tessarin::live_index
