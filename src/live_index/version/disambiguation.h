// Symbol selectors: a name, an optional kind word and an optional 1-based
// start line, resolved among the symbols of one file to one definition, or
// to nothing, or to the lines of the candidates that tie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live_index/relations/references.h"

#include "parsing/model.h"

namespace tessarin::live_index {

struct SymbolSelector {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;  // 1-based
};

struct SymbolResolution {
  enum class Outcome : std::uint8_t { Found, NotFound, Ambiguous };
  Outcome outcome = Outcome::NotFound;
  const parsing::SymbolRecord* symbol = nullptr;  // Found; points into the caller's list
  std::size_t position = 0;                       // Found
  std::vector<std::uint32_t> candidate_lines;     // Ambiguous: 0-based start rows, in list order
};

// A qualified address ("A::run", "f.g") picks the definition inside the
// scopes it names; `content`, the file's text, lets a Go or Kotlin receiver
// count as the scope of a top-level method.
SymbolResolution resolve_symbol_selector(std::span<const parsing::SymbolRecord> symbols, std::string_view name,
                                         std::optional<std::string_view> kind,
                                         std::optional<std::uint32_t> symbol_line, std::string_view content = {});

// White space collapsed to single spaces and dropped around "<", ">" and ",".
std::string normalize_symbol_name(std::string_view text);

// "fn parse at line 12", "parse at line 12", "fn parse" or "parse".
std::string format_symbol_selector(std::string_view name, std::optional<std::string_view> kind,
                                   std::optional<std::uint32_t> symbol_line);

// The kind priority that breaks ties when no kind word is given; lower wins.
int symbol_kind_priority(parsing::SymbolKind kind);

// The references of the definition a selector names in the file indexed at
// exactly `path`, or the message that says why it names none; `ambiguous`
// counts the same-name references left out as another definition's.
std::variant<std::vector<ReferenceHit>, std::string> resolve_selector_in_file(
    const LiveIndex& index, const std::string& path, std::string_view name, std::optional<std::string_view> kind,
    std::optional<std::uint32_t> symbol_line, ReferenceKindFilter kind_filter, std::uint64_t* ambiguous = nullptr);

}  // namespace tessarin::live_index
