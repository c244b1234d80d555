// One hexadecimal digit's value, for the decoders of percent-escapes and
// \u escapes: -1 for anything that is not 0-9, a-f or A-F.
#pragma once

namespace tessarin::common {

constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessarin::common
