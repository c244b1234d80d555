/*
 * Turns one file's bytes into a FileIndexResult: config languages go to their extractor, the
 * others to the parser, and both outcomes are reduced to parsed, partial or failed. Parse trouble
 * is reported in the status rather than by a missing result, so hash, size, path, tags and
 * language are filled in for failed files too.
 */
#include "live_index/build/file_indexing.h"

#include <fmt/format.h>

#include "hash/sha256.h"
#include "parsing/parse.h"

#include "parsing/config_extractors/mod.h"

namespace tessarin::live_index {
std::string format_parse_diagnostic(const parsing::ParseDiagnostic& d) {
  std::string out = fmt::format("{}: {}", d.source, d.message);
  if (d.line && d.column) {
    out += fmt::format(" (line {}, column {})", *d.line, *d.column);
  } else if (d.line) {
    out += fmt::format(" (line {})", *d.line);
  } else if (d.column) {
    out += fmt::format(" (column {})", *d.column);
  }
  if (d.fallback_used) out += " [fallback symbol extraction used]";
  return out;
}

FileIndexResult index_file_content(std::string_view relative_path, std::string_view content,
                                   parsing::LanguageId language, discovery::PathTags path_tags) {
  FileIndexResult r;
  r.content_hash = hash::sha256_hex(content);
  if (parsing::is_config_language(language)) {
    const parsing::config_extractors::ConfigExtractor* extractor = parsing::config_extractors::config_extractor_for(language);
    parsing::config_extractors::ConfigExtraction ex = extractor->extract(content);
    // Taken whatever the outcome, so a partial or failed config file keeps the symbols its
    // extractor did return.
    r.symbols = std::move(ex.symbols);
    if (ex.outcome == parsing::config_extractors::ConfigOutcome::Processed) {
      r.parse_status = ParseStatus::parsed();
    } else {
      // Worded before the diagnostic is moved into the result below.
      std::string message = format_parse_diagnostic(ex.diagnostic);
      r.parse_status = ex.outcome == parsing::config_extractors::ConfigOutcome::Partial ? ParseStatus::partial(std::move(message))
                                                                     : ParseStatus::failed(std::move(message));
      r.diagnostic = std::move(ex.diagnostic);
    }
  } else {
    // Offsets come back mapped onto the raw bytes, so they slice the stored
    // content even where it is not valid UTF-8.
    std::optional<Result<parsing::ParsedFile>> parsed;
    // An exception from the parser costs only this file: parsed stays empty and the status becomes
    // failed, with no symbols.
    try {
      parsed.emplace(parsing::parse_file_bytes(relative_path, content, language));
    } catch (...) {
      parsed.reset();
    }
    if (!parsed) {
      r.parse_status = ParseStatus::failed(std::string(kParserPanicMessage));
    } else if (!parsed->ok()) {
      r.parse_status = ParseStatus::failed(parsed->error().message());
    } else {
      parsing::ParsedFile& pf = parsed->value();
      r.symbols = std::move(pf.symbols);
      r.references = std::move(pf.references);
      r.import_aliases = std::move(pf.import_aliases);
      r.diagnostic = std::move(pf.diagnostic);
      if (pf.has_syntax_errors) {
        // Reads r.diagnostic, as pf's was moved from above; without one a fixed message stands in.
        r.parse_status = ParseStatus::partial(r.diagnostic ? format_parse_diagnostic(*r.diagnostic)
                                                           : std::string(kSyntaxErrorsMessage));
      } else {
        r.parse_status = ParseStatus::parsed();
      }
    }
  }
  r.relative_path = std::string(relative_path);
  r.size = content.size();
  r.path_tags = path_tags;
  r.language = language;
  return r;
}

}  // namespace tessarin::live_index
