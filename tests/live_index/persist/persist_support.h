// Shared pieces of the snapshot tests: byte strings, record comparison,
// random records and snapshot files as this user's writer leaves them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "hash/sha256.h"
#include "live_index/persist/codec.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist::testing_support {

inline std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The digest a snapshot's head gives its body: the SHA-256 of its blocks'
// SHA-256s, worked out here from the bytes alone.
inline hash::Sha256Digest digest_of_blocks(const std::string& body) {
  std::string digests;
  for (std::size_t at = 0; at < body.size(); at += kSnapshotBlockBytes) {
    const hash::Sha256Digest d = hash::sha256_digest(std::string_view(body).substr(at, kSnapshotBlockBytes));
    digests.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return hash::sha256_digest(digests);
}

// The current version's head in front of `body`: the version, the body's
// length in eight bytes, the digest of its blocks, an empty stamp.
inline std::string sealed_current(const std::string& body) {
  std::string head;
  for (std::uint64_t v = kSnapshotVersion; ; v >>= 7) {
    if (v < 0x80) {
      head.push_back(static_cast<char>(v));
      break;
    }
    head.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xFF));
  const hash::Sha256Digest d = digest_of_blocks(body);
  head.append(reinterpret_cast<const char*>(d.data()), d.size());
  head.append(16, '\0');
  return head + body;
}

// The stamp a file of a stamped version carries at byte 41: the inode
// number and birth time (nanoseconds; zero where the filesystem keeps
// none) of the open file `fd`, each in eight little-endian bytes.
inline std::string own_stamp(int fd) {
  struct statx stx{};
  EXPECT_EQ(::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx), 0);
  const std::uint64_t born =
      (stx.stx_mask & STATX_BTIME) != 0
          ? static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000ULL + stx.stx_btime.tv_nsec
          : 0;
  std::string out;
  for (const std::uint64_t v : {static_cast<std::uint64_t>(stx.stx_ino), born})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// `bytes` put at `path` as a new file of this user, mode 0600, the way
// the writer leaves one: a head of the current version gets the new
// file's own stamp. `alter`, when given, then changes the bytes before
// they are written (a flip inside the stamp stays a flip).
inline void put_as_written(const std::filesystem::path& path, std::string bytes,
                           const std::function<void(std::string&)>& alter = {}) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  if (bytes.size() >= 57 && static_cast<unsigned char>(bytes[0]) == kSnapshotVersion)
    bytes.replace(41, 16, own_stamp(fd));
  if (alter) alter(bytes);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A file's bytes with its stamp emptied again, as an encode gives them.
inline std::string without_stamp(std::string bytes) {
  if (bytes.size() >= 57 && static_cast<unsigned char>(bytes[0]) == kSnapshotVersion) bytes.replace(41, 16, 16, '\0');
  return bytes;
}

inline void expect_same_file(const IndexedFile& a, const IndexedFile& b) {
  EXPECT_EQ(a.relative_path, b.relative_path);
  EXPECT_EQ(a.language, b.language);
  EXPECT_EQ(a.path_tags, b.path_tags);
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.content_hash, b.content_hash);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.symbols, b.symbols);
  EXPECT_EQ(a.references, b.references);
  EXPECT_EQ(a.import_aliases, b.import_aliases);
  EXPECT_EQ(a.parse_status, b.parse_status);
  EXPECT_EQ(a.diagnostic, b.diagnostic);
}

// Texts mix ASCII, multi-byte characters and the empty text; numbers reach
// the ends of their widths where nothing bounds them, and offsets, rows,
// depths and symbol indexes reach the ends of the content they point into.
inline IndexedFile random_file(std::mt19937& rng) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto text = [&]() {
    static const char* const kPieces[] = {"a", "Z", "_", "/", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", " "};
    std::string out;
    for (std::uint32_t i = pick(6); i > 0; --i) out += kPieces[pick(8)];
    return out;
  };
  auto u32 = [&]() -> std::uint32_t {
    switch (pick(3)) {
      case 0: return pick(128);
      case 1: return 0xFFFFFFFFu;
      default: return static_cast<std::uint32_t>(rng());
    }
  };
  IndexedFile f;
  f.relative_path = text() + ".rs";
  f.language = static_cast<parsing::LanguageId>(pick(parsing::kLanguageIdCount));
  f.path_tags = {pick(2) == 1, pick(2) == 1, pick(2) == 1, pick(2) == 1, static_cast<std::uint8_t>(pick(3))};
  for (std::uint32_t i = pick(40); i > 0; --i) f.content.push_back(static_cast<char>(pick(4) == 0 ? '\n' : rng()));
  const auto bytes = static_cast<std::uint32_t>(f.content.size());
  const auto rows = static_cast<std::uint32_t>(std::count(f.content.begin(), f.content.end(), '\n'));
  // An ordered pair within 0..limit, the ends included.
  auto within = [&](std::uint32_t limit) {
    std::uint32_t a = pick(limit + 1), b = pick(limit + 1);
    if (pick(4) == 0) b = limit;
    return parsing::ByteRange{std::min(a, b), std::max(a, b)};
  };
  auto maybe_range = [&]() -> std::optional<parsing::ByteRange> {
    if (pick(2) == 0) return std::nullopt;
    return within(bytes);
  };
  for (std::uint32_t i = pick(4); i > 0; --i) {
    parsing::SymbolRecord s;
    s.name = text();
    s.kind = static_cast<parsing::SymbolKind>(pick(parsing::kSymbolKindCount));
    s.depth = pick(bytes + 1);
    s.sort_order = u32();
    std::tie(s.byte_start, s.byte_end) = within(bytes);
    std::tie(s.line_start, s.line_end) = within(rows);
    s.doc_range = maybe_range();
    s.item_range = maybe_range();
    f.symbols.push_back(s);
  }
  switch (pick(3)) {
    case 0: f.parse_status = ParseStatus::parsed(); break;
    case 1: f.parse_status = ParseStatus::partial(text()); break;
    default: f.parse_status = ParseStatus::failed(text()); break;
  }
  if (pick(2) == 1) {
    parsing::ParseDiagnostic d;
    d.source = text();
    d.message = text();
    if (pick(2) == 1) d.line = u32();
    if (pick(2) == 1) d.column = u32();
    d.span = maybe_range();
    d.fallback_used = pick(2) == 1;
    f.diagnostic = d;
  }
  f.size = pick(2) == 1 ? UINT64_MAX : rng();
  f.content_hash = text();
  std::vector<parsing::ReferenceRecord> refs;
  for (std::uint32_t i = pick(4); i > 0; --i) {
    parsing::ReferenceRecord r;
    r.name = text();
    if (pick(2) == 1) r.qualified_name = text();
    r.kind = static_cast<parsing::ReferenceKind>(pick(parsing::kReferenceKindCount));
    std::tie(r.byte_start, r.byte_end) = within(bytes);
    std::tie(r.line_start, r.line_end) = within(rows);
    if (!f.symbols.empty() && pick(2) == 1) r.enclosing_symbol = pick(static_cast<std::uint32_t>(f.symbols.size()));
    refs.push_back(r);
  }
  f.references = refs;
  for (std::uint32_t i = pick(4); i > 0; --i) f.import_aliases[text()] = text();
  f.mtime = pick(3) == 0 ? UINT64_MAX : rng();
  return f;
}

// `count` files of `bytes` of content each, keyed "f00", "f01" …: a
// snapshot of tens of megabytes without a parse. Each is a random record
// whose ranges stay within the content it started with.
inline FileMap large_files(std::size_t count, std::size_t bytes, std::mt19937& rng) {
  FileMap files;
  for (std::size_t i = 0; i < count; ++i) {
    IndexedFile f = random_file(rng);
    const std::size_t want = std::max(bytes, f.content.size());
    while (f.content.size() < want) f.content += "fn some_name(x: u32) -> u32 { x }\n";
    f.content.resize(want);
    std::string key = (i < 10 ? "f0" : "f") + std::to_string(i);
    f.relative_path = key;
    files.set(key, std::make_shared<const IndexedFile>(std::move(f)));
  }
  return files;
}

}  // namespace tessarin::live_index::persist::testing_support
