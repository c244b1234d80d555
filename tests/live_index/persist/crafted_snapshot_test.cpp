// A snapshot is a file in the project folder, so a repository can ship one
// made to pass the checksum. Its body is then all the decoder has to go by:
// changed bytes under a recomputed head must end in a refusal or in records
// every reader can serve, never in a read outside a buffer (the sanitizer
// build is the oracle) or a reader that throws.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "live_index/build/load.h"
#include "live_index/index_maps.h"
#include "live_index/persist/codec.h"
#include "live_index/persist/restore.h"
#include "live_index/search/symbol_search.h"
#include "live_index/search/text_search.h"
#include "support/support.h"

namespace tessarin::live_index::persist {
namespace {

namespace fs = std::filesystem;

// The head a writer would give `body`: version, length, digest of the
// blocks' digests, and from version 15 an empty stamp.
std::string with_head(std::uint8_t version, const std::string& body) {
  std::string digests;
  for (std::size_t at = 0; at < body.size(); at += kSnapshotBlockBytes) {
    const hash::Sha256Digest d = hash::sha256_digest(std::string_view(body).substr(at, kSnapshotBlockBytes));
    digests.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  const hash::Sha256Digest all = hash::sha256_digest(digests);
  std::string out(1, static_cast<char>(version));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  out.append(reinterpret_cast<const char*>(all.data()), all.size());
  if (version >= 15) out.append(16, '\0');
  return out + body;
}

// Every reader a restored index feeds: each symbol's range, a symbol search
// by name grams and by scan, a text search through the trigram prefilter.
void serve_everything(const LiveIndex& index) {
  index.files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) {
    for (const auto& s : f->symbols) {
      ASSERT_LE(s.byte_start, s.byte_end);
      ASSERT_LE(s.byte_end, f->content.size());
      ASSERT_LE(s.line_start, s.line_end);
    }
  });
  for (const char* q : {"alpha", "App", "ga", "run"}) {
    search::SymbolSearchOptions options;
    options.limit = 50;
    const auto fast = search::run_symbol_search(index, q, std::nullopt, options);
    const auto plain =
        search::run_symbol_search(index, q, std::nullopt, options, {.parallel = false, .by_name_grams = false});
    EXPECT_EQ(fast.hits.size() + fast.hidden, plain.hits.size() + plain.hidden) << q;
  }
  search::TextSearchOptions text;
  text.limit = 100;
  text.max_per_file = 100;
  for (const char* q : {"beta", "getcwd", "return x"})
    (void)search::run_text_search(index, std::string(q), std::nullopt, false, text);
  (void)search::run_text_search(index, std::string("b.t+a"), std::nullopt, true, text);
}

TEST(CraftedSnapshot, ChangedBodiesUnderARightHeadAreRefusedOrServeSafely) {
  testkit::TempDir dir;
  dir.write("src/lib.rs", "pub fn alpha() -> u32 { beta() }\nfn beta() -> u32 { 1 }\n");
  dir.write("src/app.py", "import os as o\n\nclass App:\n    def run(self):\n        o.getcwd()\n");
  dir.write("web/main.ts", "export function gamma(x: number): number { return x * 2; }\n");
  dir.write("conf/settings.json", "{\"a\": {\"b\": 1}}\n");
  dir.write("lib/Main.java", "class Main { void run() { gamma(); } int gamma() { return 1; } }\n");
  const fs::path root = fs::canonical(dir.path());
  std::string good;
  {
    auto loaded = load_project(root);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const auto version = load_live_index(**loaded);
    const IndexRefMaps maps = ref_maps_of(*version);
    good = encode_index_snapshot(version->files, kSnapshotVersion, &version->trigrams, &maps);
  }
  ASSERT_EQ(static_cast<std::uint8_t>(good[0]), kSnapshotVersion);
  const std::string body = good.substr(kStreamedHeadBytes);
  ASSERT_TRUE(decode_index_snapshot(with_head(kSnapshotVersion, body)).ok());

  std::mt19937 rng(85);
  std::size_t decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string changed = body;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % changed.size();
      switch (rng() % 5) {
        case 0: changed[at] = static_cast<char>(changed[at] ^ (1 << (rng() % 8))); break;
        case 1: changed[at] = static_cast<char>("\x00\x01\x7f\x80\xff"[rng() % 5]); break;
        case 2: changed[at] = static_cast<char>(changed[at] + 1); break;
        case 3: changed.erase(at, 1); break;
        default: changed.insert(at, 1, static_cast<char>(rng() & 0xff)); break;
      }
    }
    // The checksum's own version and the unchecked old ones alike.
    const std::uint8_t version = round % 4 == 3 ? static_cast<std::uint8_t>(1 + rng() % 4) : kSnapshotVersion;
    auto snapshot = decode_index_snapshot(version == kSnapshotVersion ? with_head(version, changed)
                                                                       : std::string(1, static_cast<char>(version)) + changed);
    if (!snapshot.ok() || snapshot->version != kSnapshotVersion) continue;
    ++decoded;
    RestoredIndex restored = restore_live_index(std::move(*snapshot), root);
    serve_everything(restored.index);
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
  // Changes inside contents and names decode; the rest must be refused.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace tessarin::live_index::persist
