/*
 * Turns a raw query string into the typed record a renderer takes: keys are registered with a
 * reader first, then one read fills them all or yields the reason for refusal.
 */
#include "sidecar/handlers/queries.h"

#include "http/query.h"

namespace tessarin::sidecar {

std::variant<tools::handlers::OutlineQuery, QueryRefusal> deserialize_outline_query(std::string_view query) {
  std::optional<std::string> path;
  std::optional<std::uint64_t> max_tokens;
  bool sections = false;
  http::QueryRecordReader reader;
  reader.take_path("path", &path, true);
  reader.take_sequence("sections", &sections);
  reader.take_u64("max_tokens", &max_tokens);
  if (auto why = reader.read(query)) return QueryRefusal{std::move(*why)};
  tools::handlers::OutlineQuery out;
  // The dereference relies on the path being registered as required, so a read without a refusal
  // has set it.
  out.path = std::move(*path);
  out.max_tokens = max_tokens;
  return out;
}

std::variant<tools::handlers::SymbolContextQuery, QueryRefusal> deserialize_symbol_context_query(
    std::string_view query) {
  std::optional<std::string> name;
  tools::handlers::SymbolContextQuery out;
  http::QueryRecordReader reader;
  reader.take_text("name", &name, true);
  // Optional keys are written straight into the result, which is dropped on refusal.
  reader.take_path("file", &out.file);
  reader.take_path("path", &out.path);
  reader.take_text("symbol_kind", &out.symbol_kind);
  reader.take_u32("symbol_line", &out.symbol_line);
  if (auto why = reader.read(query)) return QueryRefusal{std::move(*why)};
  out.name = std::move(*name);
  return out;
}

}  // namespace tessarin::sidecar
