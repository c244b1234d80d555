// SHA-256 of byte strings: the raw digest and its lower-case hex text, the
// form in which every content and identity hash of the system is written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::string_view bytes);

// 64 lower-case hex digits, high nibble first.
std::string sha256_hex(std::string_view bytes);

}  // namespace tessarin::hash
