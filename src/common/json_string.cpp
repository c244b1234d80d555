/*
 * Quotes and escapes a string in one pass, copying stretches of plain bytes in bulk.
 */
#include "common/json_string.h"

#include <iterator>

#include <fmt/format.h>

#include "common/text.h"

namespace tessarin::text {

bool write_json_string(std::string& out, std::string_view s) {
  // Checked before the opening quote, so a refusal leaves out unchanged.
  if (!is_valid_utf8(s)) return false;
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For ab, newline, cd: at i = 2 this copies ab, run becomes 3, and the append after the loop
    // copies cd.
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
  return true;
}

}  // namespace tessarin::text
