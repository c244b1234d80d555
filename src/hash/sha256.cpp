/*
 * Hashes byte strings with OpenSSL's block-level SHA-256 and writes bytes as lower-case hex. The
 * one-shot digest is a stream started, fed once and finished, and a digest's hex goes through the
 * same loop as any other bytes. The context lives inside the stream object rather than on the
 * heap.
 */
#include "hash/sha256.h"

#include <new>

// The block-level calls are marked deprecated in OpenSSL 3 in favour of the
// generic interface, which is what they stay clear of.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace tessarin::hash {
namespace {

// The context was made by placement new in a byte array, so the cast pointer must be laundered
// before use.
SHA256_CTX* ctx_of(unsigned char* state) { return std::launder(reinterpret_cast<SHA256_CTX*>(state)); }

}  // namespace

Sha256Stream::Sha256Stream() {
  static_assert(sizeof(SHA256_CTX) <= sizeof state_ && alignof(SHA256_CTX) <= alignof(Sha256Stream));
  SHA256_Init(new (state_) SHA256_CTX);
}

void Sha256Stream::update(std::string_view bytes) {
  if (!bytes.empty()) SHA256_Update(ctx_of(state_), bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), ctx_of(state_));
  return out;
}

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish();
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Made unsigned first: a negative char shifted right would give a negative index. 0xAF writes
    // "a", then "f".
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_of(const Sha256Digest& digest) {
  return hex_of(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex_of(sha256_digest(bytes)); }

}  // namespace tessarin::hash
