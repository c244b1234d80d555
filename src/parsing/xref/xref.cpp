#include "parsing/xref/xref.h"

namespace tessarin::parsing {

// Not written yet: finds no references.
ReferenceExtraction extract_references(TSNode /*root*/, std::string_view /*text*/,
                                       LanguageId /*language*/) {
  return {};
}

}  // namespace tessarin::parsing
