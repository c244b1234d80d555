// SHA-256 of byte strings: the raw digest and its lower-case hex text, the
// form in which every content and identity hash of the system is written;
// and the same digest fed piece by piece, so a hashed stream is never held
// whole. The block function is OpenSSL's, called directly: the generic
// digest interface would bring OpenSSL's providers and configuration, whose
// tables every start of the program would relocate.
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
std::string hex_of(const Sha256Digest& digest);
// The same for any bytes: two lower-case hex digits a byte.
std::string hex_of(std::string_view bytes);

class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  // The digest of everything given; the stream is then spent.
  Sha256Digest finish();

 private:
  // OpenSSL's SHA256_CTX, whose layout is fixed by its public header.
  alignas(8) unsigned char state_[112];
};

}  // namespace tessarin::hash
