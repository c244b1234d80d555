// Per-file indexing: one file's bytes, language and path tags in, the record
// from which its IndexedFile is made out. Never fails: every problem with a
// file becomes a parse status with a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/admission.h"
#include "parsing/model.h"

namespace tessarin::live_index {

enum class ParseState : std::uint8_t { Parsed = 0, Partial = 1, Failed = 2 };

struct ParseStatus {
  ParseState state = ParseState::Parsed;
  std::string message;  // empty for Parsed

  static ParseStatus parsed() { return {}; }
  static ParseStatus partial(std::string m) { return {ParseState::Partial, std::move(m)}; }
  static ParseStatus failed(std::string m) { return {ParseState::Failed, std::move(m)}; }
  bool operator==(const ParseStatus&) const = default;
};

inline constexpr std::string_view kParserPanicMessage = "tree-sitter parser panicked during parsing";
inline constexpr std::string_view kSyntaxErrorsMessage = "tree-sitter reported syntax errors in the parse tree";

struct FileIndexResult {
  ParseStatus parse_status;
  std::string relative_path;
  std::vector<parsing::SymbolRecord> symbols;
  std::string content_hash;
  std::vector<parsing::ReferenceRecord> references;
  std::optional<parsing::ParseDiagnostic> diagnostic;
  parsing::ImportAliases import_aliases;
  std::uint64_t size = 0;
  discovery::PathTags path_tags;
  parsing::LanguageId language = parsing::LanguageId::Rust;
};

FileIndexResult index_file_content(std::string_view relative_path, std::string_view content,
                                   parsing::LanguageId language, discovery::PathTags path_tags);

std::string format_parse_diagnostic(const parsing::ParseDiagnostic& diagnostic);

}  // namespace tessarin::live_index
