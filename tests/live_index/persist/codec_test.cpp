#include "live_index/persist/codec.h"

#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "hash/sha256.h"
#include "live_index/persist/ref_map_section.h"
#include "live_index/persist/restore.h"
#include "support/support.h"

#include "live_index/persist/persist_support.h"

namespace tessarin::live_index::persist {
namespace {

using testing_support::bytes_of;
using testing_support::expect_same_file;
using testing_support::random_file;

// The record of golden_record_bytes(), field by field.
IndexedFile golden_record() {
  IndexedFile f;
  f.relative_path = "a.py";
  f.language = parsing::LanguageId::Python;
  f.path_tags.generated = true;
  f.path_tags.config_or_doc = true;
  f.content = "def a(): b()";
  parsing::SymbolRecord s;
  s.name = "a";
  s.kind = parsing::SymbolKind::Function;
  s.byte_end = 12;
  s.item_range = parsing::ByteRange{0, 12};
  f.symbols.push_back(s);
  f.parse_status = ParseStatus::partial("p");
  f.diagnostic = parsing::ParseDiagnostic{"ts", "m", 2, std::nullopt, std::nullopt, true};
  f.size = 12;
  f.content_hash = "ab";
  parsing::ReferenceRecord r;
  r.name = "b";
  r.qualified_name = "x.b";
  r.kind = parsing::ReferenceKind::Call;
  r.byte_start = 9;
  r.byte_end = 10;
  r.enclosing_symbol = 0;
  f.references = {r};
  f.import_aliases = {{"y", "z"}, {"w", "v"}};
  f.mtime = 1700000000;
  return f;
}

// Named pieces of the body, so that a fault row can replace one of them.
std::vector<std::pair<std::string, std::string>> golden_pieces() {
  return {
      {"count", bytes_of({0x01})},
      {"key", bytes_of({0x04}) + "a.py"},
      {"path", bytes_of({0x04}) + "a.py"},
      {"language", bytes_of({0x01})},
      {"class", bytes_of({0x00})},
      {"tags", bytes_of({0x01, 0x00, 0x00, 0x01})},
      {"content", bytes_of({0x0C}) + "def a(): b()"},
      {"symbol count", bytes_of({0x01})},
      {"symbol name", bytes_of({0x01}) + "a"},
      {"symbol kind", bytes_of({0x00})},
      {"depth, order", bytes_of({0x00, 0x00})},
      {"byte range", bytes_of({0x00, 0x0C})},
      {"line range", bytes_of({0x00, 0x00})},
      {"doc range", bytes_of({0x00})},
      {"item range", bytes_of({0x01, 0x00, 0x0C})},
      {"parse status", bytes_of({0x01, 0x01}) + "p"},
      {"diagnostic", bytes_of({0x01, 0x02}) + "ts" + bytes_of({0x01}) + "m" + bytes_of({0x01, 0x02, 0x00, 0x00, 0x01})},
      {"size", bytes_of({0x0C})},
      {"hash", bytes_of({0x02}) + "ab"},
      {"reference count", bytes_of({0x01})},
      {"reference name", bytes_of({0x01}) + "b"},
      {"qualified", bytes_of({0x01, 0x03}) + "x.b"},
      {"reference kind", bytes_of({0x00})},
      {"reference ranges", bytes_of({0x09, 0x0A, 0x00, 0x00})},
      {"enclosing", bytes_of({0x01, 0x00})},
      // Aliases in key order, whatever the map's order.
      {"aliases", bytes_of({0x02, 0x01}) + "w" + bytes_of({0x01}) + "v" + bytes_of({0x01}) + "y" + bytes_of({0x01}) + "z"},
      {"mtime", bytes_of({0x80, 0xE2, 0xCF, 0xAA, 0x06})},
  };
}

std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

std::string fixed64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string digest_of(const std::string& bytes) {
  const hash::Sha256Digest d = hash::sha256_digest(bytes);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// A reference map section with every shard of every map empty.
std::string empty_ref_map_section() {
  std::string out;
  for (std::size_t i = 0; i < kStoredRefMaps * RefMap::kShards; ++i) out += bytes_of({0x01, 0x00});
  return out;
}

// A whole file around `body`: the version, the body's length in eight
// bytes, the SHA-256 of its 1 MiB blocks' SHA-256s, from version 15 an
// empty stamp of sixteen bytes, then the body.
std::string sealed(const std::string& body, std::uint32_t version = kSnapshotVersion) {
  std::string digests;
  for (std::size_t at = 0; at < body.size(); at += kSnapshotBlockBytes)
    digests += digest_of(body.substr(at, kSnapshotBlockBytes));
  return varint(version) + fixed64(body.size()) + digest_of(digests) + std::string(version >= 15 ? 16 : 0, '\0') +
         body;
}

// Version 5: the length as a varint, one SHA-256 over the body.
std::string sealed_v5(const std::string& body) { return varint(5) + varint(body.size()) + digest_of(body) + body; }

// The body of a sealed file.
std::string body_of(const std::string& file) { return file.substr(kStreamedHeadBytes); }

// A file of a version before the checksum: the version, then the body.
std::string unsealed(const std::string& body, std::uint32_t version = 4) { return varint(version) + body; }

// The pieces back to back, as the versions before the entry lengths hold them.
std::string join_flat(const std::vector<std::pair<std::string, std::string>>& pieces) {
  std::string out;
  for (const auto& [name, bytes] : pieces) out += bytes;
  return out;
}

// The entry of the pieces after the count.
std::string entry_of(const std::vector<std::pair<std::string, std::string>>& pieces) {
  std::string entry;
  for (std::size_t i = 1; i < pieces.size(); ++i) entry += pieces[i].second;
  return entry;
}

// A version 6 body: the count, the entry behind its length, no trigram index.
std::string join_v6(const std::vector<std::pair<std::string, std::string>>& pieces) {
  const std::string entry = entry_of(pieces);
  return pieces[0].second + varint(entry.size()) + entry + bytes_of({0x00});
}

// A current body: the same, then no reference maps.
std::string join(const std::vector<std::pair<std::string, std::string>>& pieces) {
  return join_v6(pieces) + bytes_of({0x00});
}

std::string body_with(const std::string& name, const std::string& replacement) {
  auto pieces = golden_pieces();
  for (auto& [n, bytes] : pieces) {
    if (n == name) bytes = replacement;
  }
  return join(pieces);
}

std::string with_piece(const std::string& name, const std::string& replacement) {
  return sealed(body_with(name, replacement));
}

TEST(SnapshotCodec, GoldenBytes) {
  EXPECT_EQ(encode_index_snapshot(FileMap{}), sealed(bytes_of({0x00, 0x00, 0x00})));
  EXPECT_EQ(sealed(bytes_of({0x00, 0x00, 0x00})).substr(0, 9), bytes_of({0x10, 0x03, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sealed(bytes_of({0x00, 0x00, 0x00})).substr(41), std::string(16, '\0') + bytes_of({0x00, 0x00, 0x00}));
  FileMap files;
  files.set("a.py", std::make_shared<const IndexedFile>(golden_record()));
  const std::string bytes = encode_index_snapshot(files);
  EXPECT_EQ(bytes, sealed(join(golden_pieces())));
  // The versions before: the version, then the body, the checksum between
  // them from version 5.
  EXPECT_EQ(encode_index_snapshot(files, 4), unsealed(join_flat(golden_pieces())));
  EXPECT_EQ(encode_index_snapshot(files, 5), sealed_v5(join_flat(golden_pieces())));
  auto decoded = decode_index_snapshot(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_EQ(decoded->files.size(), 1u);
  EXPECT_EQ(decoded->files[0].first, "a.py");
  expect_same_file(decoded->files[0].second, golden_record());
}

TEST(SnapshotCodec, DecoderFaults) {
  std::string millions = bytes_of({0x04, 0x80, 0x89, 0x7A});  // 2,000,000 entries
  millions += std::string(16, '\x01');
  struct Row {
    const char* name;
    std::string bytes;
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {"empty", "", kEndOfBufferText},
      {"ends inside the version", bytes_of({0x84}), kEndOfBufferText},
      {"ends after the count", bytes_of({0x04, 0x01}), kEndOfBufferText},
      {"ends inside the checksum", with_piece("count", bytes_of({0x01})).substr(0, 25), kEndOfBufferText},
      {"ends inside the content", sealed(join(golden_pieces()).substr(0, 16)), kEndOfBufferText},
      {"body longer than the file", sealed(join(golden_pieces())).substr(0, 60), kEndOfBufferText},
      {"old version ends inside the content", unsealed(join_flat(golden_pieces())).substr(0, 16), kEndOfBufferText},
      {"version 5 ends inside the content", sealed_v5(join_flat(golden_pieces()).substr(0, 16)), kEndOfBufferText},
      {"entry longer than its record",
       sealed(bytes_of({0x01}) + varint(entry_of(golden_pieces()).size() + 1) + entry_of(golden_pieces()) +
              bytes_of({0x00, 0x00})),
       kEntryLengthText},
      // The trigram section is read beside the entries: the entry's fault,
      // first in the bytes, still names the refusal.
      {"entry longer than its record, then trigram tag 2",
       sealed(bytes_of({0x01}) + varint(entry_of(golden_pieces()).size() + 1) + entry_of(golden_pieces()) +
              bytes_of({0x00, 0x02})),
       kEntryLengthText},
      {"entry shorter than its record",
       sealed(bytes_of({0x01}) + varint(entry_of(golden_pieces()).size() - 1) + entry_of(golden_pieces())),
       kEndOfBufferText},
      {"no trigram tag", sealed(join(golden_pieces()).substr(0, join(golden_pieces()).size() - 2)), kEndOfBufferText},
      {"trigram tag 2", sealed(join(golden_pieces()).substr(0, join(golden_pieces()).size() - 2) + bytes_of({0x02})),
       kOptionText},
      {"no reference map tag", sealed(join_v6(golden_pieces())), kEndOfBufferText},
      {"reference map tag 2", sealed(join_v6(golden_pieces()) + bytes_of({0x02})), kOptionText},
      {"reference maps cut short", sealed(join_v6(golden_pieces()) + bytes_of({0x01, 0x05})), kEndOfBufferText},
      {"reference maps without the record's entries",
       sealed(join_v6(golden_pieces()) + bytes_of({0x01}) + empty_ref_map_section()), kRefMapText},
      {"32-bit fifth byte above 15", bytes_of({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), kVarintText},
      {"32-bit of six bytes", bytes_of({0x84, 0x80, 0x80, 0x80, 0x80, 0x00}), kVarintText},
      {"64-bit tenth byte 2", bytes_of({0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       kVarintText},
      {"a count of millions in 20 bytes", millions, kEndOfBufferText},
      {"key not UTF-8", with_piece("key", bytes_of({0x02, 0xC3, 0x28})), kUtf8Text},
      {"symbol name not UTF-8", with_piece("symbol name", bytes_of({0x01, 0xFF})), kUtf8Text},
      {"language 24", with_piece("language", bytes_of({0x18})), kEnumText},
      {"language 24 in two bytes", with_piece("language", bytes_of({0x98, 0x00})), kEnumText},
      {"file class 3", with_piece("class", bytes_of({0x03})), kEnumText},
      {"boolean 2", with_piece("tags", bytes_of({0x01, 0x02, 0x00, 0x01})), kBoolText},
      {"fallback_used 2", with_piece("diagnostic", bytes_of({0x01, 0x02}) + "ts" + bytes_of({0x01}) + "m" +
                                                       bytes_of({0x01, 0x02, 0x00, 0x00, 0x02})),
       kBoolText},
      {"symbol kind 15", with_piece("symbol kind", bytes_of({0x0F})), kEnumText},
      {"parse status 3", with_piece("parse status", bytes_of({0x03})), kEnumText},
      {"reference kind 6", with_piece("reference kind", bytes_of({0x06})), kEnumText},
      {"option tag 2", with_piece("doc range", bytes_of({0x02})), kOptionText},
      {"diagnostic tag 2", with_piece("diagnostic", bytes_of({0x02})), kOptionText},
      {"enclosing tag 2", with_piece("enclosing", bytes_of({0x02, 0x00})), kOptionText},
      {"version 3 with an undecodable body", unsealed(join_flat(golden_pieces()), 3).substr(0, 30), kEndOfBufferText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = decode_index_snapshot(row.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.text);
  }
}

// One changed byte anywhere in the body is refused, though the body still
// decodes without the check.
TEST(SnapshotCodec, ChecksumCoversTheBody) {
  const std::string good = sealed(join(golden_pieces()));
  const std::string body = join(golden_pieces());
  const std::size_t content = body.find("def a(): b()");
  ASSERT_NE(content, std::string::npos);
  for (std::size_t at : {std::size_t{0}, content + 4, body.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = good;
    const std::size_t pos = good.size() - body.size() + at;
    changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
    auto r = decode_index_snapshot(changed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kChecksumText);
  }
  std::string wrong_digest = good;
  wrong_digest[10] = static_cast<char>(wrong_digest[10] ^ 0x80);
  auto r = decode_index_snapshot(wrong_digest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kChecksumText);
}

// Offsets, rows, depths and symbol indexes that point outside the file are
// refused even when the checksum holds (the writer is not trusted either).
TEST(SnapshotCodec, RangesOutsideTheContentAreRefused) {
  struct Row {
    const char* name;
    std::function<void(IndexedFile&)> spoil;
  };
  const std::vector<Row> rows = {
      {"symbol end past the content", [](IndexedFile& f) { f.symbols[0].byte_end = 13; }},
      {"symbol start after its end", [](IndexedFile& f) { f.symbols[0].byte_start = 5, f.symbols[0].byte_end = 4; }},
      {"symbol start at the last offset", [](IndexedFile& f) { f.symbols[0].byte_start = 0xFFFFFFFEu; }},
      {"symbol row past the last line", [](IndexedFile& f) { f.symbols[0].line_end = 2; }},
      {"symbol rows reversed", [](IndexedFile& f) { f.symbols[0].line_start = 1; }},
      {"depth deeper than the content", [](IndexedFile& f) { f.symbols[0].depth = 0xFFFFFFFFu; }},
      {"depth one past the content", [](IndexedFile& f) { f.symbols[0].depth = 13; }},
      {"doc range past the content", [](IndexedFile& f) { f.symbols[0].doc_range = parsing::ByteRange{0, 40}; }},
      {"item range past the content", [](IndexedFile& f) { f.symbols[0].item_range = parsing::ByteRange{0, 300}; }},
      {"reference end past the content",
       [](IndexedFile& f) { testkit::edit_references(f, [](auto& rows) { rows[0].byte_end = 99; }); }},
      {"reference row past the last line",
       [](IndexedFile& f) { testkit::edit_references(f, [](auto& rows) { rows[0].line_end = 2; }); }},
      {"enclosing symbol past the symbols",
       [](IndexedFile& f) { testkit::edit_references(f, [](auto& rows) { rows[0].enclosing_symbol = 1; }); }},
      {"diagnostic span past the content",
       [](IndexedFile& f) { f.diagnostic->span = parsing::ByteRange{3, 0x7FFFFFFF}; }},
      {"content emptied under its symbols", [](IndexedFile& f) { f.content.clear(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IndexedFile f = golden_record();
    row.spoil(f);
    FileMap files;
    files.set("a.py", std::make_shared<const IndexedFile>(std::move(f)));
    auto r = decode_index_snapshot(encode_index_snapshot(files));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kRangeText);
  }
  // The ends themselves are inside.
  IndexedFile edge = golden_record();
  edge.symbols[0].depth = 13;
  edge.symbols[0].byte_start = 12;
  edge.content = "def a():\n b()";
  edge.symbols[0].byte_end = 13;
  edge.symbols[0].line_end = 2;  // the row after the last line break
  testkit::edit_references(edge, [](auto& rows) { rows[0].line_start = rows[0].line_end = 1; });
  FileMap files;
  files.set("a.py", std::make_shared<const IndexedFile>(edge));
  auto ok = decode_index_snapshot(encode_index_snapshot(files));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  expect_same_file(ok->files[0].second, edge);
}

// What a decoded record may hold, checked apart from the decoder.
void expect_in_range(const IndexedFile& f) {
  const std::size_t bytes = f.content.size();
  const auto rows = static_cast<std::size_t>(std::count(f.content.begin(), f.content.end(), '\n'));
  for (const auto& s : f.symbols) {
    EXPECT_LE(s.byte_start, s.byte_end);
    EXPECT_LE(s.byte_end, bytes);
    EXPECT_LE(s.line_start, s.line_end);
    EXPECT_LE(s.line_end, rows + 1);
    EXPECT_LE(s.depth, bytes);
    if (s.doc_range) EXPECT_LE(s.doc_range->second, bytes);
    if (s.item_range) EXPECT_LE(s.item_range->second, bytes);
  }
  for (const auto& r : f.references) {
    EXPECT_LE(r.byte_end, bytes);
    EXPECT_LE(r.line_end, rows + 1);
    if (r.enclosing_symbol) EXPECT_LT(*r.enclosing_symbol, f.symbols.size());
  }
}

// A generated corpus of damaged snapshots, resealed so that the body's own
// decoding is what meets the damage: truncations, bit flips, overwritten
// bytes and crafted lengths, offsets and depths. Each one decodes to records
// within range (which then restore) or fails with one of the texts.
TEST(SnapshotCodec, DamagedBodiesNeverCrashOrHang) {
  std::mt19937 rng(23);
  const std::vector<std::string_view> texts = {kEndOfBufferText, kVarintText, kBoolText,        kUtf8Text,
                                               kOptionText,      kEnumText,   kRangeText,       kEntryLengthText,
                                               kTrigramText,     kRefMapText};
  const std::vector<std::string> crafted = {
      varint(0xFFFFFFFFu), varint(0xFFFFFFFEu), varint(std::uint64_t{1} << 40), varint(UINT64_MAX), varint(13),
      varint(0x7FFFFFFF)};
  std::size_t decoded = 0, refused = 0;
  testkit::TempDir root;
  for (int round = 0; round < 60; ++round) {
    FileMap files;
    TrigramIndex trigrams;
    for (int i = static_cast<int>(rng() % 4) + 1; i > 0; --i) {
      IndexedFile f = random_file(rng);
      add_file_trigrams(trigrams, "k" + std::to_string(i), f.content);
      files.set("k" + std::to_string(i), std::make_shared<const IndexedFile>(std::move(f)));
    }
    finish_bulk_trigrams(trigrams);
    // Every other round with the trigram index and every third with the
    // reference maps, so that their sections meet the damage too.
    const FullBuild built = assemble_full_build(files);
    const IndexRefMaps ref_maps = ref_maps_of(built);
    const std::string body = body_of(encode_index_snapshot(files, kSnapshotVersion, round % 2 ? &trigrams : nullptr,
                                                           round % 3 == 0 ? &ref_maps : nullptr));
    for (int m = 0; m < 40; ++m) {
      std::string damaged = body;
      const std::size_t at = rng() % damaged.size();
      switch (m % 4) {
        case 0: damaged.resize(at); break;
        case 1: damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8))); break;
        case 2: damaged[at] = static_cast<char>(rng()); break;
        default: damaged.replace(at, 1 + rng() % 5, crafted[rng() % crafted.size()]); break;
      }
      auto r = decode_index_snapshot(sealed(damaged));
      if (!r.ok()) {
        ++refused;
        EXPECT_NE(std::find(texts.begin(), texts.end(), r.error().message()), texts.end()) << r.error().message();
        continue;
      }
      ++decoded;
      for (const auto& [key, f] : r->files) expect_in_range(f);
      RestoredIndex restored = restore_live_index(std::move(*r), root.path());
      EXPECT_FALSE(restored.index.is_empty);
      if (::testing::Test::HasFailure()) FAIL() << "round " << round << ", mutation " << m;
    }
  }
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(SnapshotCodec, AcceptedOddities) {
  // Another version decodes; judging it is the loader's part.
  auto v3 = decode_index_snapshot(unsealed(join_flat(golden_pieces()), 3));
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(v3->version, 3u);
  auto v5 = decode_index_snapshot(sealed_v5(join_flat(golden_pieces())));
  ASSERT_TRUE(v5.ok()) << v5.error().message();
  EXPECT_EQ(v5->version, 5u);
  EXPECT_EQ(v5->files.size(), 1u);
  // Version 6 ends at the trigram index: no tag of reference maps is read.
  auto v6 = decode_index_snapshot(sealed(join_v6(golden_pieces()), 6));
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ(v6->version, 6u);
  EXPECT_EQ(v6->files.size(), 1u);
  EXPECT_FALSE(v6->ref_maps.has_value());
  auto v9 = decode_index_snapshot(sealed(join(golden_pieces()), 9));
  ASSERT_TRUE(v9.ok());
  EXPECT_EQ(v9->version, 9u);
  // Trailing bytes are ignored.
  auto trailing = decode_index_snapshot(sealed(join(golden_pieces())) + "garbage");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->files.size(), 1u);
  // A repeated key: the later record wins.
  std::string twice = bytes_of({0x02});
  const std::string entry = entry_of(golden_pieces());
  std::string later = entry;
  later.replace(later.size() - 5, 5, bytes_of({0x07}));
  twice += varint(entry.size()) + entry + varint(later.size()) + later + bytes_of({0x00, 0x00});
  auto repeated = decode_index_snapshot(sealed(twice));
  ASSERT_TRUE(repeated.ok()) << repeated.error().message();
  ASSERT_EQ(repeated->files.size(), 1u);
  EXPECT_EQ(repeated->files[0].second.mtime, 7u);
  // Non-minimal varints and the largest values still decode.
  auto wide = decode_index_snapshot(bytes_of({0x84, 0x80, 0x80, 0x80, 0x00, 0x80, 0x00}));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->version, 4u);
}

// The lower-cased names a decode gives a record are those a build gives it
// from its symbols.
void expect_lowered_as_built(const IndexedFile& f) {
  ASSERT_TRUE(f.lowered_names.covers(f.symbols.size())) << f.relative_path;
  const LoweredSymbolNames built = lower_symbol_names(f.symbols);
  EXPECT_EQ(f.lowered_names.text, built.text) << f.relative_path;
  EXPECT_EQ(f.lowered_names.offsets, built.offsets) << f.relative_path;
}

// Names whose lower-cased forms change length or leave ASCII, beside empty
// and ASCII ones, through the streamed decode and the one before it.
TEST(SnapshotCodec, DecodedRecordsCarryTheirLoweredNames) {
  IndexedFile f = golden_record();
  f.symbols.clear();
  for (const char* name : {"\xC3\x89" "COLE", "\xC4\xB0x", "Stra\xC3\x9F" "E", "", "ABC", "\xCE\xA3\xCE\xA3", "a"}) {
    parsing::SymbolRecord s;
    s.name = name;
    s.byte_end = 12;
    f.symbols.push_back(s);
  }
  f.references = PackedReferences{};
  const std::vector<std::pair<std::string, const IndexedFile*>> files = {{"a.py", &f}};
  for (const std::uint32_t version : {kSnapshotVersion, std::uint32_t{5}}) {
    SCOPED_TRACE(version);
    auto decoded = decode_index_snapshot(encode_index_snapshot(files, version));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_EQ(decoded->files.size(), 1u);
    const IndexedFile& got = decoded->files[0].second;
    expect_same_file(got, f);
    expect_lowered_as_built(got);
    EXPECT_EQ(got.lowered_names.name(0), "\xC3\xA9" "cole");
    EXPECT_EQ(got.lowered_names.name(3), "");
  }
}

TEST(SnapshotCodec, RoundTripsRandomIndexes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::string, IndexedFile>> files;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      IndexedFile f = random_file(rng);
      std::string key = "k" + std::to_string(i) + "/" + f.relative_path;
      files.emplace_back(std::move(key), std::move(f));
    }
    // Two maps filled in opposite orders give the same bytes.
    FileMap forward, backward;
    for (const auto& [k, f] : files) forward.set(k, std::make_shared<const IndexedFile>(f));
    for (auto it = files.rbegin(); it != files.rend(); ++it)
      backward.set(it->first, std::make_shared<const IndexedFile>(it->second));
    const std::string bytes = encode_index_snapshot(forward);
    EXPECT_EQ(bytes, encode_index_snapshot(backward));
    auto decoded = decode_index_snapshot(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_EQ(decoded->files.size(), files.size());
    FileMap again;
    for (auto& [k, f] : decoded->files) {
      const auto* original = forward.find(k);
      ASSERT_NE(original, nullptr) << k;
      expect_same_file(f, **original);
      expect_lowered_as_built(f);
      again.set(k, std::make_shared<const IndexedFile>(std::move(f)));
    }
    EXPECT_EQ(encode_index_snapshot(again), bytes);
    // Every strict prefix is refused.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto r = decode_index_snapshot(std::string_view(bytes).substr(0, cut));
      ASSERT_FALSE(r.ok()) << cut;
      EXPECT_EQ(r.error().message(), kEndOfBufferText);
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index::persist

namespace tessarin::live_index::persist {
namespace {

struct Streamed {
  std::optional<std::string> head;
  std::string body;
  std::size_t calls = 0;
  bool whole = true;  // every block but the last kSnapshotBlockBytes long
};

Streamed stream(const DerivedMaps& maps, bool overlap, std::size_t refuse_at = 0) {
  Streamed out;
  const IndexRefMaps ref_maps = ref_maps_of(maps);
  out.head = stream_index_snapshot(
      maps.files, &maps.trigrams,
      [&](std::string_view block) {
        if (++out.calls == refuse_at) return false;
        if (out.body.size() % kSnapshotBlockBytes != 0 || block.size() > kSnapshotBlockBytes) out.whole = false;
        out.body.append(block);
        return true;
      },
      &ref_maps, overlap);
  return out;
}

// The head as a reader checks it, worked out here from the body alone;
// its stamp is empty until a file is written.
std::string head_of(const std::string& body) {
  const hash::Sha256Digest d = testing_support::digest_of_blocks(body);
  std::string head = varint(kSnapshotVersion) + fixed64(body.size());
  head.append(reinterpret_cast<const char*>(d.data()), d.size());
  head.append(16, '\0');
  return head;
}

TEST(SnapshotStream, TheBytesAreTheSameWithTheHashOnASecondThread) {
  std::mt19937 rng(21);
  // Many small contents over several blocks; large ones, one exactly a
  // block long and one across several.
  struct Case {
    const char* what;
    std::vector<std::size_t> content_bytes;
  };
  const std::vector<Case> cases = {
      {"no file", {}},
      {"small files", std::vector<std::size_t>(600, 9000)},
      {"large contents", {70 << 10, 1, kSnapshotBlockBytes, 5 * kSnapshotBlockBytes / 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileMap files;
    for (std::size_t i = 0; i < c.content_bytes.size(); ++i) {
      IndexedFile f = random_file(rng);
      // The random record's ranges stay within the content it starts.
      const std::size_t want = std::max(f.content.size(), c.content_bytes[i]);
      while (f.content.size() < want) f.content += "fn some_name(x: u32) -> u32 { x }\n";
      f.content.resize(want);
      std::string key = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".rs";
      f.relative_path = key;
      files.set(key, std::make_shared<const IndexedFile>(std::move(f)));
    }
    const DerivedMaps maps = assemble_full_build(files);
    const Streamed alone = stream(maps, false);
    ASSERT_TRUE(alone.head);
    EXPECT_TRUE(alone.whole);
    EXPECT_EQ(*alone.head, head_of(alone.body));
    auto decoded = decode_index_snapshot(*alone.head + alone.body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->files.size(), c.content_bytes.size());
    EXPECT_TRUE(decoded->trigrams.has_value());
    EXPECT_TRUE(decoded->ref_maps.has_value());
    const Streamed overlapped = stream(maps, true);
    ASSERT_TRUE(overlapped.head);
    EXPECT_TRUE(overlapped.whole);
    EXPECT_EQ(*overlapped.head, *alone.head);
    EXPECT_TRUE(overlapped.body == alone.body);
    // As runs of parts, contents lent rather than gathered into blocks.
    for (bool parallel : {false, true}) {
      const IndexRefMaps ref_maps = ref_maps_of(maps);
      std::string body;
      const std::optional<std::string> head = stream_index_snapshot_parts(
          maps.files, &maps.trigrams,
          [&](std::span<const std::string_view> run) {
            for (std::string_view v : run) body.append(v);
            return true;
          },
          &ref_maps, parallel);
      EXPECT_EQ(head, alone.head) << parallel;
      EXPECT_TRUE(body == alone.body) << parallel;
    }
    // A sink that refuses ends the stream there, with no head.
    for (bool overlap : {false, true}) {
      if (alone.calls < 3) break;
      const Streamed refused = stream(maps, overlap, 3);
      EXPECT_FALSE(refused.head) << overlap;
      EXPECT_EQ(refused.calls, 3u) << overlap;
    }
  }
}

}  // namespace
}  // namespace tessarin::live_index::persist

namespace tessarin::live_index::persist {
namespace {

// A decode that is told it may drop stretches of its input: it never
// reads them again (here they are overwritten the moment they are told),
// so the result is the same as without; and once an entry fails, nothing
// from that entry on was ever told.
TEST(SnapshotDecode, SpentStretchesAreNeverReadAgain) {
  std::mt19937 rng(52);
  // Past one step of the front, so that stretches go while entries still decode.
  const FileMap files = testing_support::large_files(40, std::size_t{1} << 20, rng);
  const DerivedMaps maps = assemble_full_build(files);
  const IndexRefMaps ref_maps = ref_maps_of(maps);
  std::string bytes;
  const std::optional<std::string> head = stream_index_snapshot(
      maps.files, &maps.trigrams,
      [&](std::string_view block) {
        bytes.append(block);
        return true;
      },
      &ref_maps);
  ASSERT_TRUE(head);
  bytes.insert(0, *head);

  struct Told {
    std::vector<std::pair<std::size_t, std::size_t>> at;  // begin, end in the input
    std::size_t bytes = 0;
    bool while_decoding = false;  // a stretch told from the pool, before the entries all ended
  };
  auto decode_spending = [](std::string& input, Told& told) {
    const std::thread::id caller = std::this_thread::get_id();
    return decode_index_snapshot(input, nullptr, [&, caller](std::string_view s) {
      if (std::this_thread::get_id() != caller) told.while_decoding = true;
      ASSERT_GE(s.data(), input.data());
      ASSERT_LE(s.data() + s.size(), input.data() + input.size());
      const std::size_t from = static_cast<std::size_t>(s.data() - input.data());
      for (const auto& [b, e] : told.at) ASSERT_TRUE(from + s.size() <= b || from >= e) << "told twice";
      told.at.emplace_back(from, from + s.size());
      told.bytes += s.size();
      std::memset(input.data() + from, 0x5A, s.size());
    });
  };

  auto plain = decode_index_snapshot(bytes);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  std::string input = bytes;
  Told told;
  auto spent = decode_spending(input, told);
  ASSERT_TRUE(spent.ok()) << spent.error().message();
  // A step or more mid-decode, then what is left of the entries and the trigram index.
  EXPECT_TRUE(told.while_decoding);
  EXPECT_GE(told.at.size(), 2u);
  EXPECT_GT(told.bytes, 40u << 20);
  ASSERT_EQ(spent->files.size(), plain->files.size());
  for (std::size_t i = 0; i < plain->files.size(); ++i) {
    EXPECT_EQ(spent->files[i].first, plain->files[i].first);
    testing_support::expect_same_file(spent->files[i].second, plain->files[i].second);
  }
  ASSERT_TRUE(spent->trigrams && plain->trigrams);
  EXPECT_TRUE(spent->ref_maps.has_value());
  auto trigram_bytes = [&](const TrigramIndex& t) {
    std::string out;
    (void)stream_index_snapshot(files, &t, [&](std::string_view block) {
      out.append(block);
      return true;
    });
    return out;
  };
  EXPECT_TRUE(trigram_bytes(*spent->trigrams) == trigram_bytes(*plain->trigrams));

  // An entry that fails past the first step: the error is the same, and
  // no stretch reaches into that entry.
  FileMap spoiled = files;
  const IndexedFile* with_symbols = nullptr;
  files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    if (!f->symbols.empty()) with_symbols = f.get();
  });
  ASSERT_NE(with_symbols, nullptr);
  IndexedFile bad = *with_symbols;
  bad.relative_path = "f35x";  // 37th in key order, in the third run of entries
  bad.symbols[0].byte_end = static_cast<std::uint32_t>(bad.content.size() + 1);
  spoiled.set(bad.relative_path, std::make_shared<const IndexedFile>(bad));
  std::string faulty = encode_index_snapshot(spoiled);
  const auto refused = decode_index_snapshot(faulty);
  ASSERT_FALSE(refused.ok());
  Told before_fault;
  auto spent_refused = decode_spending(faulty, before_fault);
  ASSERT_FALSE(spent_refused.ok());
  EXPECT_EQ(spent_refused.error().message(), refused.error().message());
  EXPECT_TRUE(before_fault.while_decoding);
  const std::size_t bad_at = encode_index_snapshot(spoiled).find("f35x");
  for (const auto& [b, e] : before_fault.at) EXPECT_LE(e, bad_at);
}

}  // namespace
}  // namespace tessarin::live_index::persist
