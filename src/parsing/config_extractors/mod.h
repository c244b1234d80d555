// The configuration extractors: one stateless extractor per configuration
// language, the table that picks it, and the routines they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/model.h"

namespace tessarin::parsing::config_extractors {

enum class EditSafety : std::uint8_t { IndexOnly = 0, TextEditSafe = 1, StructuralEditSafe = 2, Unrestricted = 3 };

// The label the edit tools show; none for Unrestricted.
std::optional<std::string_view> edit_safety_label(EditSafety safety);

enum class ConfigOutcome : std::uint8_t { Processed = 0, Partial = 1, Failed = 2 };

struct ConfigExtraction {
  ConfigOutcome outcome = ConfigOutcome::Processed;
  ParseDiagnostic diagnostic;  // meaningful for Partial and Failed only
  std::vector<SymbolRecord> symbols;
};

class ConfigExtractor {
 public:
  virtual ~ConfigExtractor() = default;
  virtual ConfigExtraction extract(std::string_view content) const = 0;
  virtual EditSafety edit_support() const = 0;
};

// The extractor for LanguageId 16 to 20; nullptr for every other language.
const ConfigExtractor* config_extractor_for(LanguageId language);

using LineStarts = std::vector<std::uint32_t>;

LineStarts line_starts(std::string_view text);
std::uint32_t line_of(const LineStarts& starts, std::uint32_t offset);

// 3 when the text opens with a UTF-8 byte-order mark, else 0. The mark is no
// part of the first line: a key or heading written right after it stands at
// the line's start.
std::size_t byte_order_mark_length(std::string_view text);

std::string escape_key_segment(std::string_view key);

// The most text a key path or heading keeps: every child repeats its
// ancestors' path, so an unbounded one would multiply a long key's memory.
inline constexpr std::size_t kMaxKeyPathBytes = 4096;

// Cuts a longer text to the whole characters that fit in kMaxKeyPathBytes
// less three, followed by "...".
void cap_key_path(std::string& text);

// "{}.{}" of parent and escaped key; the escaped key alone at the top. Capped.
std::string child_key_path(std::string_view parent, std::string_view key);
// "{}[{}]" of parent and index. Capped.
std::string element_key_path(std::string_view parent, std::size_t index);

struct ExtractionContext {
  std::string_view text;
  LineStarts starts;
  std::vector<SymbolRecord>* symbols = nullptr;
  std::uint32_t next_sort_order = 0;
};

void push_key_symbol(ExtractionContext& ctx, std::string name, std::uint32_t depth, std::uint32_t byte_start,
                     std::uint32_t byte_end);

std::size_t json_value_end(std::string_view text, std::size_t offset);

// A failed extraction with a diagnostic of the given source and message.
ConfigExtraction failed_extraction(std::string source, std::string message);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I" for the first bad sequence.
std::string describe_invalid_utf8(std::string_view text);

// Per-format entry points.
ConfigExtraction extract_json_symbols(std::string_view content);
ConfigExtraction extract_toml_symbols(std::string_view content);
ConfigExtraction extract_yaml_symbols(std::string_view content);
ConfigExtraction extract_markdown_symbols(std::string_view content);
ConfigExtraction extract_env_symbols(std::string_view content);

}  // namespace tessarin::parsing::config_extractors
