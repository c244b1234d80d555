// The byte form of an index snapshot (`.tessarin/index.bin`): little-endian
// base-128 varints, one-byte booleans and option tags, enumerations as their
// index, texts and lists behind their lengths. The version comes first;
// from version 5 on it is followed by the body's length and a digest of the
// body, so that a changed byte anywhere is refused instead of served.
// From version 6 the length is eight fixed bytes and the digest is the
// SHA-256 of the SHA-256s of the body's 1 MiB blocks: a writer streams the
// body and fills the head in last, a reader hashes the blocks in parallel.
// Each entry then sits behind its own length, so entries decode in
// parallel, and the body ends with the trigram index when the writer had
// one to give. From version 7 the five maps over reference and symbol
// indices follow it, when the writer gave them. From version 8 a postings
// list may be a bitmap; an older body is read up to its trigram index.
// From version 15 the head ends with the file's stamp (snapshot.h), which
// the digest leaves out: the writer learns it only once the file exists.
// Entries and import aliases are written in key order, so equal indexes
// give equal bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/phase_log.h"
#include "hash/sha256.h"
#include "live_index/persist/body_stream.h"
#include "live_index/persist/ref_map_section.h"
#include "live_index/persist/wire.h"
#include "live_index/version/store.h"

namespace tessarin::live_index::persist {

// Moves whenever the records a file's parse gives change, not only the
// bytes: a restore keeps an unchanged file's stored records, so an older
// extraction (C typedef names, Python import aliases, Dart and Rust symbol
// ranges before 9; one import of a Rust use list in a macro body before 10;
// no Rust constant, macro or attribute paths before 11; guarded Elixir
// definitions, scoped Ruby classes, Rust impls of other types, headings in
// Markdown code fences and the lines of TOML, YAML and JSON keys before 12;
// YAML keys and Markdown headings after a byte-order mark, and TOML tables
// through their entries, before 13; a Rust `use Trait as _` as an alias
// `_` before 14; a C++ qualified name broken after its `::` cut there
// before 16) would otherwise outlive the upgrade. 15 adds the file's
// stamp, so that no earlier file, which has none, is served.
inline constexpr std::uint32_t kSnapshotVersion = 16;
// Versions before this one carry no checksum; they still decode, so that
// they are refused as another version and rebuilt.
inline constexpr std::uint32_t kFirstCheckedVersion = 5;
// The first version with the streamed head, entry lengths and trigrams.
inline constexpr std::uint32_t kFirstStreamedVersion = 6;
// The first version with the reference maps after the trigram index.
inline constexpr std::uint32_t kFirstRefMapVersion = 7;
// The first version whose postings may hold bitmaps. Before it, the
// trigram section and what follows are left unread: the same bytes mean
// other lists there.
inline constexpr std::uint32_t kFirstBitmapPostingsVersion = 8;
// The first version whose head ends with the file's stamp.
inline constexpr std::uint32_t kFirstStampedVersion = 15;
inline constexpr std::size_t kSnapshotBlockBytes = std::size_t{1} << 20;
// Where the stamp lies in a stamped file, and its size: the inode number
// and the birth time of the file, eight bytes each, little-endian. An
// encode leaves it zero, which no file's stamp is.
inline constexpr std::size_t kSnapshotStampOffset = 1 + 8 + 32;
inline constexpr std::size_t kSnapshotStampBytes = 16;
// Version byte, body length, digest, stamp.
inline constexpr std::size_t kStreamedHeadBytes = kSnapshotStampOffset + kSnapshotStampBytes;

// A decoded snapshot. Files are in the order of the bytes, a repeated key
// keeping the later record in the earlier's place.
struct IndexSnapshot {
  std::uint32_t version = kSnapshotVersion;
  std::vector<std::pair<std::string, IndexedFile>> files;
  // The writer's trigram index, checked; none when it gave none.
  std::optional<TrigramIndex> trigrams;
  // The writer's maps over reference and symbol indices, checked against
  // the records; none when it gave none or a key was repeated.
  std::optional<StoredRefMaps> ref_maps;
  // Instead of ref_maps, when the decode was asked to leave them: the bytes
  // of their section, unread and unchecked, for read_ref_map_section against
  // these records once they are placed.
  std::optional<std::string> ref_map_section;
};

// The decoder's texts, one per fault.
inline constexpr std::string_view kEndOfBufferText = wire::kWireEndText;
inline constexpr std::string_view kVarintText = wire::kWireVarintText;
inline constexpr std::string_view kBoolText = wire::kWireBoolText;
inline constexpr std::string_view kUtf8Text = wire::kWireUtf8Text;
inline constexpr std::string_view kOptionText = wire::kWireOptionText;
inline constexpr std::string_view kEnumText = wire::kWireEnumText;
inline constexpr std::string_view kChecksumText = "Snapshot checksum does not match its contents";
inline constexpr std::string_view kRangeText = "Found an offset, row or depth outside its file's content";
inline constexpr std::string_view kEntryLengthText = "Found an entry that does not fill its stated length";
inline constexpr std::string_view kTrigramText = "Found trigram postings that do not fit their index";
inline constexpr std::string_view kRefMapText = "Found a reference map entry that its records do not give";

// Takes the body's bytes in order, a block at a time; false stops the writer.
using SnapshotSink = std::function<bool(std::string_view)>;

// Streams the body of a current-version snapshot of `files` (and of
// `trigrams`, when given and storable, and of `ref_maps`, the maps of the
// same version, when given) to `sink` as runs of parts (body_stream.h):
// contents and postings as they are held, never copied to fill a block.
// With `parallel` the pieces are encoded and the blocks hashed on the
// indexing pool, and the sink is called on a writer thread; the bytes are
// the same. `atoms`, when given, are the path atoms the maps' lists view
// (a file is then found by the address of its path). Gives the
// kStreamedHeadBytes that go before the body, or none once the sink refused.
std::optional<std::string> stream_index_snapshot_parts(const FileMap& files, const TrigramIndex* trigrams,
                                                       const PartsSink& sink, const IndexRefMaps* ref_maps = nullptr,
                                                       bool parallel = false, const PathAtoms* atoms = nullptr);

// The same body to `sink` a block of kSnapshotBlockBytes at a time, the
// last one shorter.
std::optional<std::string> stream_index_snapshot(const FileMap& files, const TrigramIndex* trigrams,
                                                 const SnapshotSink& sink, const IndexRefMaps* ref_maps = nullptr,
                                                 bool parallel = false);

// Every record of the map, with its own modification time; the trigram
// index and the reference maps only in the current version.
std::string encode_index_snapshot(const FileMap& files, std::uint32_t version = kSnapshotVersion,
                                  const TrigramIndex* trigrams = nullptr, const IndexRefMaps* ref_maps = nullptr);
// The same for records that are not in a map (benchmarks, tests).
std::string encode_index_snapshot(const std::vector<std::pair<std::string, const IndexedFile*>>& files,
                                  std::uint32_t version = kSnapshotVersion);

// Told of stretches of the decoded bytes that the decode will read no more,
// while it runs, so that their memory can go before it ends. Stretches never
// overlap; they may come from any thread, one at a time.
using SpentBytes = std::function<void(std::string_view)>;

// Decodes every byte it needs, strictly; what follows the body is ignored.
// Every offset, row, depth and symbol index is checked against its file's
// content, every trigram list against the ids. The version is not judged
// here. An error's message is one of the texts above. Entries decode on the
// indexing pool. `phases`, when given, gets the checksum, the entries, the
// trigram index and the reference maps as steps; `spent`, when given, the
// stretches of the current version's body behind its entries and its
// trigram index, once they are decoded (never once the decode has failed).
// With `ref_maps_later` the reference-map section is copied out unread
// (IndexSnapshot::ref_map_section) rather than read and checked here.
//
// `block_digests`, when given, are the SHA-256s of the body's blocks as the
// reader took them from these same bytes (block_digests_of tells which):
// the whole is then judged by them instead of hashing the body again. A
// list of another length counts as none.
//
// `await_digests`, when given, is called before `block_digests` is read:
// they are taken beside the decode, which then runs first, and a mismatch
// wins over any fault it met.
Result<IndexSnapshot> decode_index_snapshot(std::string_view bytes, PhaseLog* phases = nullptr,
                                            const SpentBytes& spent = {}, bool ref_maps_later = false,
                                            const std::vector<hash::Sha256Digest>* block_digests = nullptr,
                                            const std::function<void()>& await_digests = {});

// Where the body's blocks lie in a file of `file_bytes` whose first bytes
// are `head` (kStreamedHeadBytes of them, or fewer): the body's offset and
// length, or none when the file is not of a streamed version or its head
// names more than the file holds. Block b is the kSnapshotBlockBytes from
// offset + b * kSnapshotBlockBytes, the last one shorter.
struct StreamedBody {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::size_t blocks() const { return static_cast<std::size_t>((bytes + kSnapshotBlockBytes - 1) / kSnapshotBlockBytes); }
};
std::optional<StreamedBody> streamed_body_of(std::string_view head, std::uint64_t file_bytes);

// The stamp in a file of the current version whose first bytes are
// `head`: none for another version (refused as such once decoded), or a
// head cut short before the stamp's end.
std::optional<std::string_view> snapshot_stamp_of(std::string_view head);

}  // namespace tessarin::live_index::persist
