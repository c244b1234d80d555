// The byte form of an index snapshot (`.tessarin/index.bin`): little-endian
// base-128 varints, one-byte booleans and option tags, enumerations as their
// index, texts and lists behind their lengths. The version comes first;
// from version 5 on it is followed by the body's length and the SHA-256 of
// the body, so that a changed byte anywhere is refused instead of served.
// Entries and import aliases are written in key order, so equal indexes
// give equal bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist {

inline constexpr std::uint32_t kSnapshotVersion = 5;
// Versions before this one carry no checksum; they still decode, so that
// they are refused as another version and rebuilt.
inline constexpr std::uint32_t kFirstCheckedVersion = 5;

// A decoded snapshot. Files are in the order of the bytes, a repeated key
// keeping the later record in the earlier's place.
struct IndexSnapshot {
  std::uint32_t version = kSnapshotVersion;
  std::vector<std::pair<std::string, IndexedFile>> files;
};

// The decoder's texts, one per fault.
inline constexpr std::string_view kEndOfBufferText = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kVarintText =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr std::string_view kBoolText = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kUtf8Text = "Tried to parse invalid utf-8";
inline constexpr std::string_view kOptionText = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view kEnumText = "Found an enumeration index out of range";
inline constexpr std::string_view kChecksumText = "Snapshot checksum does not match its contents";
inline constexpr std::string_view kRangeText = "Found an offset, row or depth outside its file's content";

// Every record of the map, with its own modification time.
std::string encode_index_snapshot(const FileMap& files, std::uint32_t version = kSnapshotVersion);
// The same for records that are not in a map (benchmarks, tests).
std::string encode_index_snapshot(const std::vector<std::pair<std::string, const IndexedFile*>>& files,
                                  std::uint32_t version = kSnapshotVersion);

// Decodes every byte it needs, strictly; what follows the body is ignored.
// Every offset, row, depth and symbol index is checked against its file's
// content. The version is not judged here. An error's message is one of
// the texts above.
Result<IndexSnapshot> decode_index_snapshot(std::string_view bytes);

}  // namespace tessarin::live_index::persist
