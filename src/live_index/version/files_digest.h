// A digest of what a snapshot of a version's file map holds: each path with
// its content hash, size, modification time and parse state. It is the sum
// (mod 2^256) of one SHA-256 per entry with the count beside it, so the order
// of the entries does not count and a change of a few files moves it in
// proportion to them. A version keeps the digest of its file map in a slot
// that names the map's identity: a map changed behind the slot's back no
// longer matches it, so a stale digest is never answered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hash/sha256.h"

namespace tessarin::live_index {

struct IndexedFile;
struct LiveIndex;

struct FilesDigest {
  std::array<std::uint64_t, 4> sum{};
  std::uint64_t count = 0;

  void add(const hash::Sha256Digest& entry);
  void remove(const hash::Sha256Digest& entry);
  void merge(const FilesDigest& other);
  std::string text() const;
  bool operator==(const FilesDigest&) const = default;
};

// The digest of one entry of the map.
hash::Sha256Digest files_digest_entry(std::string_view path, const IndexedFile& file);

// The digest of the file map whose identity is given, when it was kept for
// that map. Copies carry it; the copy's map shares the identity until it changes.
class FilesDigestSlot {
 public:
  FilesDigestSlot() = default;
  FilesDigestSlot(const FilesDigestSlot& o);
  FilesDigestSlot& operator=(const FilesDigestSlot& o);

  // An empty map (no identity) has the empty digest.
  std::optional<FilesDigest> get(const std::shared_ptr<const void>& identity) const;
  void set(const std::shared_ptr<const void>& identity, const FilesDigest& digest) const;

 private:
  mutable std::mutex mu_;
  mutable std::optional<FilesDigest> value_;
  mutable std::weak_ptr<const void> of_;
};

// The digest of the version's files: the kept one, else computed (on the
// indexing pool for a large map) and kept on the version.
FilesDigest files_digest(const LiveIndex& index);

// Puts `record` at `path` in the files of `index` (null: takes the path out),
// moving the kept digest along with the change.
void set_file_record(LiveIndex& index, const std::string& path, std::shared_ptr<const IndexedFile> record);

}  // namespace tessarin::live_index
