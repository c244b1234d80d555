#include "live_index/persist/codec.h"

#include <gtest/gtest.h>

#include <random>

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
  s.item_range = parsing::ByteRange{0, 300};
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
  f.references.push_back(r);
  f.import_aliases = {{"y", "z"}, {"w", "v"}};
  f.mtime = 1700000000;
  return f;
}

// Named pieces, so that a fault row can replace one of them.
std::vector<std::pair<std::string, std::string>> golden_pieces() {
  return {
      {"version", bytes_of({0x04})},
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
      {"item range", bytes_of({0x01, 0x00, 0xAC, 0x02})},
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

std::string join(const std::vector<std::pair<std::string, std::string>>& pieces) {
  std::string out;
  for (const auto& [name, bytes] : pieces) out += bytes;
  return out;
}

std::string with_piece(const std::string& name, const std::string& replacement) {
  auto pieces = golden_pieces();
  for (auto& [n, bytes] : pieces) {
    if (n == name) bytes = replacement;
  }
  return join(pieces);
}

TEST(SnapshotCodec, GoldenBytes) {
  EXPECT_EQ(encode_index_snapshot(FileMap{}), bytes_of({0x04, 0x00}));
  FileMap files;
  files.set("a.py", std::make_shared<const IndexedFile>(golden_record()));
  const std::string bytes = encode_index_snapshot(files);
  EXPECT_EQ(bytes, join(golden_pieces()));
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
      {"ends inside the content", join(golden_pieces()).substr(0, 25), kEndOfBufferText},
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
      {"version 3 with an undecodable body", with_piece("version", bytes_of({0x03})).substr(0, 30), kEndOfBufferText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = decode_index_snapshot(row.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.text);
  }
}

TEST(SnapshotCodec, AcceptedOddities) {
  // Another version decodes; judging it is the loader's part.
  auto v3 = decode_index_snapshot(with_piece("version", bytes_of({0x03})));
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(v3->version, 3u);
  // Trailing bytes are ignored.
  auto trailing = decode_index_snapshot(join(golden_pieces()) + "garbage");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->files.size(), 1u);
  // A repeated key: the later record wins.
  std::string twice = bytes_of({0x04, 0x02});
  auto pieces = golden_pieces();
  std::string entry;
  for (std::size_t i = 2; i < pieces.size(); ++i) entry += pieces[i].second;
  std::string later = entry;
  later.replace(later.size() - 5, 5, bytes_of({0x07}));
  twice += entry + later;
  auto repeated = decode_index_snapshot(twice);
  ASSERT_TRUE(repeated.ok()) << repeated.error().message();
  ASSERT_EQ(repeated->files.size(), 1u);
  EXPECT_EQ(repeated->files[0].second.mtime, 7u);
  // Non-minimal varints and the largest values still decode.
  auto wide = decode_index_snapshot(bytes_of({0x84, 0x80, 0x80, 0x80, 0x00, 0x80, 0x00}));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->version, 4u);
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
