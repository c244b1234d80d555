/*
 * Parses the text in the language its extension selects and hashes the raw bytes of each symbol,
 * so an edit inside a nested symbol also changes the hash of the one enclosing it.
 */
#include "parsing/symbol_hashes.h"

#include <exception>

#include "hash/sha256.h"
#include "parsing/model.h"
#include "parsing/parse.h"

namespace tessarin::parsing {

std::optional<std::vector<std::pair<std::string, std::string>>> symbol_content_hashes(
    std::string_view path, std::string_view text) {
  auto dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  auto language = language_from_extension(extension);
  if (!language || is_config_language(*language)) return std::nullopt;

  std::optional<Result<ParsedFile>> parsed;
  try {
    // Offsets come back in the raw bytes even when `text` is not UTF-8.
    parsed.emplace(parse_file_bytes(path, text, *language));
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed->ok()) return std::nullopt;

  std::vector<std::pair<std::string, std::string>> out;
  out.reserve((*parsed)->symbols.size());
  for (const auto& s : (*parsed)->symbols) {
    // Both offsets are clamped to the text and `end` is never below `start`, so `substr` cannot
    // throw and the length cannot wrap: start 10 with end 8 gives an empty slice.
    std::size_t start = std::min<std::size_t>(s.byte_start, text.size());
    std::size_t end = std::min<std::size_t>(std::max(s.byte_start, s.byte_end), text.size());
    out.emplace_back(s.name, hash::sha256_hex(text.substr(start, end - start)));
  }
  return out;
}

}  // namespace tessarin::parsing
