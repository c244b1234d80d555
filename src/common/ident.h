// The bytes of a name as the reference and relation scanners read names out
// of source text: ASCII letters, digits and '_'. A byte of a UTF-8 sequence
// is none of them (scanners that take such names whole test for it apart).
#pragma once

namespace tessarin::text {

constexpr bool is_ascii_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace tessarin::text
