// The vocabulary of one file's structure: languages, symbols, cross
// references, parse diagnostics and the result of parsing a source file.
// Plain values; positions are byte offsets (start inclusive, end exclusive)
// and 0-based rows unless a field says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parsing/compact_optional.h"
#include "parsing/name.h"

namespace tessarin::parsing {

// Codes 0-15 and 21-23 are parsed with tree-sitter; 16-20 are configuration
// formats that never reach parse_source.
enum class LanguageId : std::uint8_t {
  Rust = 0,
  Python = 1,
  JavaScript = 2,
  TypeScript = 3,
  Go = 4,
  Java = 5,
  C = 6,
  Cpp = 7,
  CSharp = 8,
  Ruby = 9,
  Php = 10,
  Swift = 11,
  Kotlin = 12,
  Dart = 13,
  Perl = 14,
  Elixir = 15,
  Json = 16,
  Toml = 17,
  Yaml = 18,
  Markdown = 19,
  Env = 20,
  Html = 21,
  Css = 22,
  Scss = 23,
};
inline constexpr std::uint8_t kLanguageIdCount = 24;
// Byte code of an absent optional LanguageId when packed into one byte.
inline constexpr std::uint8_t kLanguageIdAbsent = 24;

enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Class = 2,
  Struct = 3,
  Enum = 4,
  Interface = 5,
  Module = 6,
  Constant = 7,
  Variable = 8,
  Type = 9,
  Trait = 10,
  Impl = 11,
  Other = 12,
  Key = 13,
  Section = 14,
};
inline constexpr std::uint8_t kSymbolKindCount = 15;
inline constexpr std::uint8_t kSymbolKindAbsent = 15;

enum class ReferenceKind : std::uint8_t {
  Call = 0,
  Import = 1,
  TypeUsage = 2,
  MacroUse = 3,
  Implements = 4,
  ValueUse = 5,
};
inline constexpr std::uint8_t kReferenceKindCount = 6;
inline constexpr std::uint8_t kReferenceKindAbsent = 6;

using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

// No range ends at the last 32-bit offset and no file has 2^32 symbols, so
// those values mark absence in the records.
struct AbsentRange {
  static constexpr ByteRange none() { return {0xFFFFFFFFu, 0xFFFFFFFFu}; }
  static constexpr bool is_none(const ByteRange& r) { return r == none(); }
};
struct AbsentIndex {
  static constexpr std::uint32_t none() { return 0xFFFFFFFFu; }
  static constexpr bool is_none(std::uint32_t v) { return v == none(); }
};
struct AbsentName {
  static constexpr Name none() { return Name::absent_marker(); }
  static constexpr bool is_none(const Name& n) { return n.is_absent_marker(); }
};
using OptionalRange = CompactOptional<ByteRange, AbsentRange>;
using OptionalIndex = CompactOptional<std::uint32_t, AbsentIndex>;
using OptionalName = CompactOptional<Name, AbsentName>;

struct SymbolRecord {
  Name name;  // empty when the name's bytes were not valid UTF-8
  SymbolKind kind = SymbolKind::Other;
  std::uint32_t depth = 0;
  std::uint32_t sort_order = 0;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  OptionalRange doc_range;   // attached doc comments, before byte_start
  OptionalRange item_range;  // the whole item

  bool operator==(const SymbolRecord&) const = default;
};

struct ReferenceRecord {
  Name name;
  OptionalName qualified_name;
  ReferenceKind kind = ReferenceKind::Call;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  // Index into the same file's symbols; filled by the index, never by extraction.
  OptionalIndex enclosing_symbol;

  bool operator==(const ReferenceRecord&) const = default;
};

struct ParseDiagnostic {
  std::string source;  // "tree-sitter", or a configuration extractor's label
  std::string message;
  std::optional<std::uint32_t> line;    // 1-based
  std::optional<std::uint32_t> column;  // 1-based, in bytes
  std::optional<ByteRange> span;
  bool fallback_used = false;

  bool operator==(const ParseDiagnostic&) const = default;
};

// Alias as written -> last "::" segment of the aliased path.
using ImportAliases = std::unordered_map<std::string, std::string>;

struct ParsedFile {
  std::vector<SymbolRecord> symbols;  // in sort_order
  std::vector<ReferenceRecord> references;
  ImportAliases import_aliases;
  std::optional<ParseDiagnostic> diagnostic;  // only with has_syntax_errors
  bool has_syntax_errors = false;
};

// Exact, case-sensitive lookup of an extension without its dot.
std::optional<LanguageId> language_from_extension(std::string_view extension);

// True for the configuration formats (codes 16 to 20).
constexpr bool is_config_language(LanguageId language) {
  auto code = static_cast<std::uint8_t>(language);
  return code >= 16 && code <= 20;
}

std::string_view language_name(LanguageId language);
// The identifier-like name of the value ("Cpp", "CSharp", "Json", ...), as
// messages that name the language itself show it.
std::string_view language_variant_name(LanguageId language);
std::string_view symbol_kind_word(SymbolKind kind);
std::string_view symbol_kind_key_label(SymbolKind kind);
std::string_view reference_kind_word(ReferenceKind kind);

}  // namespace tessarin::parsing
