#include "git/index_tree_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessarin::git {
namespace {

constexpr std::size_t kIdSize = 20;
constexpr std::size_t kHeaderSize = 12;
// ctime, mtime, dev, ino, mode, uid, gid, size, id, flags.
constexpr std::size_t kFixedEntrySize = 8 + 8 + 6 * 4 + kIdSize + 2;
constexpr std::uint16_t kStageMask = 0x3000;
constexpr std::uint16_t kExtendedFlag = 0x4000;
constexpr std::uint16_t kNameMask = 0x0fff;
constexpr std::uint16_t kIntentToAdd = 0x2000;  // in the extended flags

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

// Past one entry starting at `at`; none when it runs off the end or holds
// what the cached tree leaves out.
std::optional<std::size_t> skip_entry(std::string_view bytes, std::size_t at, std::uint32_t version) {
  if (bytes.size() - at < kFixedEntrySize) return std::nullopt;
  const std::uint16_t flags = be16(bytes.data() + at + kFixedEntrySize - 2);
  if ((flags & kStageMask) != 0) return std::nullopt;
  std::size_t path_at = at + kFixedEntrySize;
  if ((flags & kExtendedFlag) != 0) {
    if (version < 3 || bytes.size() - path_at < 2) return std::nullopt;
    if ((be16(bytes.data() + path_at) & kIntentToAdd) != 0) return std::nullopt;
    path_at += 2;
  }
  if (version == 4) {
    // A varint of bytes dropped from the previous path, then the rest of
    // this one up to a NUL, unpadded.
    std::size_t p = path_at;
    while (p < bytes.size() && (static_cast<unsigned char>(bytes[p]) & 0x80) != 0) ++p;
    if (p >= bytes.size()) return std::nullopt;
    const std::size_t nul = bytes.find('\0', p + 1);
    if (nul == std::string_view::npos) return std::nullopt;
    return nul + 1;
  }
  std::size_t length = flags & kNameMask;
  if (length == kNameMask) {
    const std::size_t nul = bytes.find('\0', path_at);
    if (nul == std::string_view::npos) return std::nullopt;
    length = nul - path_at;
  }
  // The entry is NUL-padded to a multiple of eight bytes, at least one NUL.
  const std::size_t size = ((path_at - at) + length + 8) & ~std::size_t{7};
  if (bytes.size() - at < size) return std::nullopt;
  return at + size;
}

// The root record of a TREE extension: "" NUL, entry count, " ", subtree
// count, "\n", then the id when the count is not negative.
std::optional<TreeId> root_of_tree_extension(std::string_view data) {
  if (data.empty() || data[0] != '\0') return std::nullopt;
  const std::size_t newline = data.find('\n', 1);
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view counts = data.substr(1, newline - 1);
  if (counts.empty() || counts[0] == '-') return std::nullopt;  // invalidated
  if (data.size() - (newline + 1) < kIdSize) return std::nullopt;
  TreeId id{};
  std::memcpy(id.data(), data.data() + newline + 1, kIdSize);
  return id;
}

}  // namespace

std::optional<TreeId> cached_root_tree(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kIdSize || bytes.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = be32(bytes.data() + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(bytes.data() + 8);
  const std::string_view body = bytes.substr(0, bytes.size() - kIdSize);  // the trailing checksum
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto next = skip_entry(body, at, version);
    if (!next) return std::nullopt;
    at = *next;
  }
  while (body.size() - at >= 8) {
    const std::string_view signature = body.substr(at, 4);
    const std::uint32_t size = be32(body.data() + at + 4);
    at += 8;
    if (body.size() - at < size) return std::nullopt;
    if (signature == "TREE") return root_of_tree_extension(body.substr(at, size));
    at += size;
  }
  return std::nullopt;
}

std::optional<TreeId> cached_root_tree_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return cached_root_tree(bytes);
}

}  // namespace tessarin::git
